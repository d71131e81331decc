// The server's log: whole lines to the configured sink (stderr by default),
// one writer at a time.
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
  void line(const std::string &text) const;

 private:
  mutable std::mutex mu_;
  sink sink_;
};

// A client-supplied name made safe for a log line: quoted, with control
// bytes, quotes and backslashes escaped.
std::string quoted(std::string_view name);

}  // namespace orva3srv
