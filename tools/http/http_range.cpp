// Byte ranges, HTTP dates, entity tags and conditionals.
#include "http_range.h"

#include <cstdio>
#include <cstring>
#include <strings.h>
#include <ctime>
#include <vector>

namespace orva3http {
namespace {

// Turns the header texts of a file request into decisions: which bytes to send, and whether the
// client's copy is still current. parse_range splits the set and lets one_range judge each part,
// while validators_for makes the tag and time that not_modified and if_range_holds compare with
// what the client sent. Dates pass through parse_http_date and to_epoch, so comparisons are
// between seconds since 1970. Text that does not parse yields nullopt or a default answer, never
// an exception of its own. The name tables are fixed English, whatever the locale.
constexpr const char *k_days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char *k_months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Digits only, no sign, at most 18 of them.
std::optional<long long> number(std::string_view s) {
  // Eighteen digits stay below 10^18, so neither the loop nor later sums with such a value
  // overflow a long long.
  if (s.empty() || s.size() > 18) return std::nullopt;
  long long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// One range spec; nullopt when it does not parse. *ok tells whether it is
// satisfiable for `size`.
std::optional<byte_range> one_range(std::string_view spec, long long size, bool *ok) {
  const size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view a = trim(spec.substr(0, dash)), b = trim(spec.substr(dash + 1));
  byte_range r;
  if (a.empty()) {  // suffix: the last n bytes
    auto n = number(b);
    if (!n) return std::nullopt;
    *ok = *n > 0 && size > 0;
    // For size 1000, "-300" gives 700-999, and "-5000" gives the whole file, 0-999.
    r.first = *n >= size ? 0 : size - *n;
    r.last = size - 1;
    return r;
  }
  auto first = number(a);
  if (!first) return std::nullopt;
  auto last = b.empty() ? std::optional<long long>(size - 1) : number(b);
  // "5-2" is malformed, which voids the whole header. An open end is exempt: "1000-" on 1000 bytes
  // has last 999 below first, yet must count as unsatisfiable (416), not as malformed.
  if (!last || (!b.empty() && *last < *first)) return std::nullopt;
  *ok = *first < size;
  r.first = *first;
  // An end past the file is clamped: "900-5000" on 1000 bytes becomes 900-999.
  r.last = *last >= size ? size - 1 : *last;
  return r;
}

int month_of(const char *name) {
  for (int i = 0; i < 12; ++i)
    if (!std::strncmp(name, k_months[i], 3)) return i;
  return -1;
}

std::optional<long long> to_epoch(int year, int mon, int day, int h, int m, int s) {
  // month_of's -1 for an unknown name is caught here. Second 60 is let through for leap seconds.
  if (mon < 0 || day < 1 || day > 31 || h > 23 || m > 59 || s > 60 || year < 1970) return std::nullopt;
  tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = mon;
  t.tm_mday = day;
  t.tm_hour = h;
  t.tm_min = m;
  t.tm_sec = s;
  // timegm reads the fields as UTC; mktime would shift them by the local zone.
  return static_cast<long long>(timegm(&t));
}

// Each entity tag of a comma-separated list, as written (W/ prefix kept).
std::vector<std::string_view> tags_of(std::string_view list) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < list.size()) {
    while (i < list.size() && (list[i] == ' ' || list[i] == '\t' || list[i] == ',')) ++i;
    size_t start = i;
    if (list.compare(i, 2, "W/") == 0) i += 2;
    if (i < list.size() && list[i] == '"') {
      // A quoted tag runs to its closing quote, since a comma may stand inside it. Without a
      // closing quote it takes the rest of the list.
      size_t close = list.find('"', i + 1);
      i = close == std::string_view::npos ? list.size() : close + 1;
    } else {
      while (i < list.size() && list[i] != ',') ++i;
    }
    if (i > start) out.push_back(trim(list.substr(start, i - start)));
  }
  return out;
}

// Drops the weak mark, so that W/"3e8-10" and "3e8-10" compare equal.
std::string_view opaque(std::string_view tag) { return tag.compare(0, 2, "W/") == 0 ? tag.substr(2) : tag; }

}  // namespace

range_answer parse_range(std::string_view header, long long size) {
  range_answer out;
  header = trim(header);
  // The length test comes first because a string_view has no terminating zero to stop strncasecmp.
  if (header.size() < 6 || strncasecmp(header.data(), "bytes=", 6) != 0) return out;
  std::string_view specs = header.substr(6);
  int satisfiable = 0;
  bool any = false;
  while (true) {
    const size_t comma = specs.find(',');
    std::string_view spec = trim(specs.substr(0, comma));
    if (!spec.empty()) {
      bool ok = false;
      auto r = one_range(spec, size, &ok);
      if (!r) return range_answer{};  // a malformed set is ignored whole
      any = true;
      // Only the first satisfiable range is kept. "bytes=0-9,5000-" on 1000 bytes counts one, so
      // the answer is single with 0-9.
      if (ok && satisfiable++ == 0) out.range = *r;
    }
    if (comma == std::string_view::npos) break;
    specs.remove_prefix(comma + 1);
  }
  // "bytes=" or a set of bare commas names no range and is treated like an absent header.
  if (!any) return range_answer{};
  out.kind = satisfiable == 0 ? range_kind::unsatisfiable
             : satisfiable == 1 ? range_kind::single
                                : range_kind::several;
  return out;
}

std::string http_date(long long t) {
  const time_t tt = static_cast<time_t>(t);
  tm g{};
  gmtime_r(&tt, &g);
  char b[40];
  std::snprintf(b, sizeof b, "%s, %02d %s %04d %02d:%02d:%02d GMT", k_days[g.tm_wday % 7], g.tm_mday,
                k_months[g.tm_mon % 12], g.tm_year + 1900, g.tm_hour, g.tm_min, g.tm_sec);
  return b;
}

// Tries the three forms in turn. %n is stored only once everything before it has matched and is
// not counted in sscanf's result; comparing it with the length rejects trailing text.
std::optional<long long> parse_http_date(std::string_view text) {
  const std::string s(trim(text));
  char wday[16] = {}, mon[4] = {}, zone[4] = {};
  int day = 0, year = 0, h = 0, m = 0, sec = 0, used = 0;
  // Sun, 06 Nov 1994 08:49:37 GMT
  if (std::sscanf(s.c_str(), "%3[A-Za-z], %2d %3s %4d %2d:%2d:%2d %3s%n", wday, &day, mon, &year, &h, &m, &sec,
                  zone, &used) == 8 &&
      used == static_cast<int>(s.size()) && !std::strcmp(zone, "GMT"))
    return to_epoch(year, month_of(mon), day, h, m, sec);
  // Sunday, 06-Nov-94 08:49:37 GMT
  if (std::sscanf(s.c_str(), "%15[A-Za-z], %2d-%3s-%2d %2d:%2d:%2d %3s%n", wday, &day, mon, &year, &h, &m, &sec,
                  zone, &used) == 8 &&
      used == static_cast<int>(s.size()) && !std::strcmp(zone, "GMT")) {
    mon[3] = 0;
    // Two-digit years pivot at 70: 94 becomes 1994, 70 becomes 1970 and 69 becomes 2069.
    return to_epoch(year + (year < 70 ? 2000 : 1900), month_of(mon), day, h, m, sec);
  }
  // Sun Nov  6 08:49:37 1994
  if (std::sscanf(s.c_str(), "%3s %3s %d %2d:%2d:%2d %4d%n", wday, mon, &day, &h, &m, &sec, &year, &used) == 7 &&
      used == static_cast<int>(s.size()))
    return to_epoch(year, month_of(mon), day, h, m, sec);
  return std::nullopt;
}

validators validators_for(long long size, long long mtime) {
  validators v;
  v.mtime = mtime;
  if (mtime >= 0) {
    char b[48];
    // Both numbers are in hex: size 1000 and mtime 16 give "3e8-10". A change of either makes a
    // new tag.
    std::snprintf(b, sizeof b, "\"%llx-%llx\"", static_cast<unsigned long long>(size),
                  static_cast<unsigned long long>(mtime));
    v.etag = b;
  }
  return v;
}

bool not_modified(const validators &v, const char *if_none_match, const char *if_modified_since) {
  if (if_none_match) {
    for (std::string_view tag : tags_of(if_none_match))
      if (tag == "*" || (!v.etag.empty() && opaque(tag) == v.etag)) return true;
    return false;  // a present If-None-Match decides alone
  }
  if (!if_modified_since || v.mtime < 0) return false;
  auto since = parse_http_date(if_modified_since);
  // A date later than mtime also counts as current, unlike in if_range_holds, where it must be
  // equal.
  return since && v.mtime <= *since;
}

bool if_range_holds(const validators &v, const char *if_range) {
  if (!if_range) return true;
  std::string_view s = trim(if_range);
  if (s.compare(0, 2, "W/") == 0) return false;  // weak tags never match here
  // Compared with the quotes on, as etag is stored with them.
  if (!s.empty() && s.front() == '"') return !v.etag.empty() && s == v.etag;
  auto when = parse_http_date(s);
  return when && v.mtime >= 0 && *when == v.mtime;
}

}  // namespace orva3http
