// The server's log: whole lines to the configured sink (stderr by default),
// one writer at a time. Every line the server writes passes through here
// and leaves with its control bytes escaped, so no name can forge a line
// or reach a terminal as a command.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace orva3srv {

class server_log {
 public:
  using sink = std::function<void(const std::string &)>;
  void set_sink(sink s) { sink_ = std::move(s); }
  // Writes one line (no newline in `text`); safe from any thread.
  void line(std::string_view text) const;

 private:
  mutable std::mutex mu_;
  sink sink_;
};

// A name for a log line: quoted, with control bytes, bytes that are not
// UTF-8, quotes and backslashes escaped.
std::string quoted(std::string_view name);

}  // namespace orva3srv
