// The header values a file response depends on: byte ranges, HTTP dates
// and entity tags, and the conditional-request rules built on them. Pure
// functions over header texts, so that each rule is tested on its own.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orva3http {

struct byte_range {
  long long first = 0, last = 0;  // inclusive
  long long length() const { return last - first + 1; }
};

enum class range_kind {
  whole,          // no Range header, or one this server ignores: 200 with the whole file
  single,         // one satisfiable range: 206
  unsatisfiable,  // 416 with "bytes */SIZE"
  several,        // more than one satisfiable range: answered as the whole file (200)
};

struct range_answer {
  range_kind kind = range_kind::whole;
  byte_range range;  // for single
};

// Reads a Range header for a representation of `size` bytes: "bytes="
// followed by comma-separated "a-b", "a-" or "-n". A header that does not
// parse, or names another unit, is ignored (whole).
range_answer parse_range(std::string_view header, long long size);

// "Sun, 06 Nov 1994 08:49:37 GMT" for seconds since 1970.
std::string http_date(long long t);
// Reads the preferred form and the two obsolete ones (RFC 850 and
// asctime); nullopt for anything else.
std::optional<long long> parse_http_date(std::string_view text);

// The validators of one file.
struct validators {
  std::string etag;    // strong tag with quotes; "" when unknown
  long long mtime = -1;
};
// From size and modification time; no tag without a time.
validators validators_for(long long size, long long mtime);

// GET/HEAD: true when If-None-Match (weak comparison, "*" included) or, in
// its absence, If-Modified-Since says the client's copy is current.
// Either pointer may be null (header absent).
bool not_modified(const validators &v, const char *if_none_match, const char *if_modified_since);
// True when a Range may be honoured: no If-Range, or one that names the
// current strong tag or exactly the modification time.
bool if_range_holds(const validators &v, const char *if_range);

}  // namespace orva3http
