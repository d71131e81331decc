// Log lines of the reference server, made safe for a terminal on the way out.
#include "server_log.h"

#include <cstdio>

#include "utf8.h"

namespace orva3srv {
namespace {

// Appends text with every byte a terminal could act on (C0 and C1
// controls, DEL, bytes that are not UTF-8) written as \xNN; with `quote`
// also '"' and '\'.
void append_safe(std::string &out, std::string_view text, bool quote) {
  for (size_t i = 0; i < text.size();) {
    uint32_t cp = 0;
    const size_t n = utf8_char(text, i, &cp);
    const bool plain = n > 0 && cp >= 0x20 && cp != 0x7F && !(cp >= 0x80 && cp < 0xA0) &&
                       !(quote && (cp == '"' || cp == '\\'));
    if (plain) {
      out.append(text.substr(i, n));
      i += n;
      continue;
    }
    for (size_t end = i + (n > 0 ? n : 1); i < end; ++i) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\x%02x", static_cast<unsigned char>(text[i]));
      out += esc;
    }
  }
}

}  // namespace

void server_log::line(std::string_view text) const {
  std::string safe;
  append_safe(safe, text, false);
  std::lock_guard<std::mutex> g(mu_);
  if (sink_) {
    sink_(safe);
  } else {
    std::fprintf(stderr, "orva3 serve: %s\n", safe.c_str());
    std::fflush(stderr);
  }
}

std::string quoted(std::string_view name) {
  std::string out = "\"";
  append_safe(out, name, true);
  return out + "\"";
}

}  // namespace orva3srv
