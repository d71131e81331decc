// Escaping and decoding of names.
#include "text_escape.h"

#include <cstdio>
#include <ctime>

namespace orva3http {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

}  // namespace

std::string html_escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string url_path(std::string_view path) {
  static constexpr char k_hex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : path) {
    auto c = static_cast<unsigned char>(ch);
    if (unreserved(c) || c == '/') {
      out += ch;
    } else {
      out += '%';
      out += k_hex[c >> 4];
      out += k_hex[c & 15];
    }
  }
  return out;
}

std::optional<std::string> percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
    if (hi < 0 || lo < 0 || (hi == 0 && lo == 0)) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

std::optional<std::string> remote_name(std::string_view decoded) {
  std::string out;
  size_t i = 0;
  while (i < decoded.size()) {
    while (i < decoded.size() && decoded[i] == '/') ++i;
    size_t end = decoded.find('/', i);
    if (end == std::string_view::npos) end = decoded.size();
    if (end > i) {
      if (decoded[i] == '.') return std::nullopt;
      if (!out.empty()) out += '/';
      out.append(decoded.substr(i, end - i));
    }
    i = end;
  }
  return out;
}

std::string human_size(long long bytes) {
  if (bytes < 0) return "";
  static constexpr const char *k_units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
  double v = static_cast<double>(bytes);
  int u = 0;
  while (v >= 1024 && u < 5) {
    v /= 1024;
    ++u;
  }
  char b[32];
  if (u == 0)
    std::snprintf(b, sizeof b, "%lld B", bytes);
  else
    std::snprintf(b, sizeof b, v < 10 ? "%.1f %s" : "%.0f %s", v, k_units[u]);
  return b;
}

std::string human_time(long long t) {
  if (t < 0) return "";
  const time_t tt = static_cast<time_t>(t);
  tm g{};
  char b[32];
  if (!gmtime_r(&tt, &g) || !std::strftime(b, sizeof b, "%Y-%m-%d %H:%M", &g)) return "";
  return b;
}

}  // namespace orva3http
