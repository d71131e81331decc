// SubRip to WebVTT.
#include "webvtt.h"

#include <cctype>
#include <cstdio>
#include <optional>
#include <vector>

namespace orva3http {
namespace {

// Length of the UTF-8 sequence at s[i], 0 when it is not a valid one.
size_t utf8_len(std::string_view s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  const size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k)
    if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return 0;
  return n;
}

std::string as_utf8(std::string_view s) {
  bool valid = true;
  for (size_t i = 0; i < s.size() && valid;) {
    const size_t n = utf8_len(s, i);
    valid = n > 0;
    i += n;
  }
  if (valid) return std::string(s);
  std::string out;  // Latin-1: each byte is its own code point
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out += ch;
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::vector<std::string> lines_of(std::string_view s) {
  std::vector<std::string> out(1);
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' || s[i] == '\n') {
      if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ++i;
      out.emplace_back();
    } else {
      out.back() += s[i];
    }
  }
  return out;
}

bool blank(const std::string &line) { return line.find_first_not_of(" \t") == std::string::npos; }

// "H:MM:SS,mmm" (any number of hour digits, ',' or '.', 1 to 3 digits of
// milliseconds) as "HH:MM:SS.mmm".
std::optional<std::string> timestamp(std::string_view t) {
  const std::string s(t);
  unsigned long h = 0;
  unsigned m = 0, sec = 0;
  char sep = 0, frac[4] = {};
  int used = 0;
  if (std::sscanf(s.c_str(), "%lu:%2u:%2u%c%3[0-9]%n", &h, &m, &sec, &sep, frac, &used) != 5 ||
      used != static_cast<int>(s.size()) || (sep != ',' && sep != '.') || m > 59 || sec > 59)
    return std::nullopt;
  unsigned ms = 0;
  for (int i = 0; i < 3; ++i) ms = ms * 10 + (frac[i] ? static_cast<unsigned>(frac[i] - '0') : 0);
  char b[48];
  std::snprintf(b, sizeof b, "%02lu:%02u:%02u.%03u", h, m, sec, ms);
  return std::string(b);
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// "start --> end [position settings]" as a WebVTT timing line.
std::optional<std::string> timing(const std::string &line) {
  const size_t arrow = line.find("-->");
  if (arrow == std::string::npos) return std::nullopt;
  std::string_view rest = trim(std::string_view(line).substr(arrow + 3));
  auto start = timestamp(trim(std::string_view(line).substr(0, arrow)));
  auto end = timestamp(rest.substr(0, rest.find_first_of(" \t")));
  if (!start || !end) return std::nullopt;
  return *start + " --> " + *end;
}

bool kept_tag(std::string_view tag) {
  std::string t(tag);
  for (char &c : t) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  for (const char *k : {"b", "/b", "i", "/i", "u", "/u"})
    if (t == k) return true;
  return false;
}

// One line of cue text: kept tags in lower case, other tags and {\...}
// overrides dropped, the rest escaped.
std::string cue_text(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    size_t close = std::string_view::npos;
    if (c == '<' && i + 1 < s.size() && (std::isalpha(static_cast<unsigned char>(s[i + 1])) || s[i + 1] == '/'))
      close = s.find('>', i);
    else if (c == '{' && s.compare(i, 2, "{\\") == 0)
      close = s.find('}', i);
    if (close != std::string_view::npos) {
      std::string_view tag = s.substr(i + 1, close - i - 1);
      if (c == '<' && kept_tag(tag)) {
        out += '<';
        for (char t : tag) out += static_cast<char>(t >= 'A' && t <= 'Z' ? t + 32 : t);
        out += '>';
      }
      i = close;
    } else if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string srt_to_vtt(std::string_view srt) {
  if (srt.substr(0, 3) == "\xEF\xBB\xBF") srt.remove_prefix(3);
  const std::vector<std::string> lines = lines_of(as_utf8(srt));
  std::string out = "WEBVTT\n";
  size_t i = 0;
  while (i < lines.size()) {
    while (i < lines.size() && blank(lines[i])) ++i;
    size_t end = i;
    while (end < lines.size() && !blank(lines[end])) ++end;
    // The timing line is the block's first or, after a cue number, second.
    std::optional<std::string> t;
    size_t text = i;
    for (size_t k = i; k < end && k < i + 2 && !t; ++k)
      if ((t = timing(lines[k]))) text = k + 1;
    if (t) {
      out += "\n" + *t + "\n";
      for (size_t k = text; k < end; ++k) out += cue_text(lines[k]) + "\n";
    }
    i = end;
  }
  return out;
}

}  // namespace orva3http
