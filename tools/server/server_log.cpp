// Log lines of the reference server.
#include "server_log.h"

#include <cstdio>

namespace orva3srv {

// Writes each log line under a mutex so that lines from several threads do not mix, and escapes
// names before they are logged.
void server_log::line(const std::string &text) const {
  std::lock_guard<std::mutex> g(mu_);
  if (sink_) {
    sink_(text);
  } else {
    std::fprintf(stderr, "orva3 serve: %s\n", text.c_str());
    std::fflush(stderr);
  }
}

std::string quoted(std::string_view name) {
  std::string out = "\"";
  for (char ch : name) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F || c == '"' || c == '\\') {
      // A newline becomes \x0a, so a name cannot begin a log line of its own.
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\x%02x", c);
      out += esc;
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

}  // namespace orva3srv
