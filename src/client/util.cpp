// Byte order, text copies, a growable buffer and two small JSON probes.
#include <yyjson.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "internal.h"

// Shifts give the same bytes on any host: 0x01020304 is stored as 01 02 03 04.
void be32_put(unsigned char *p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

void be64_put(unsigned char *p, uint64_t v) {
  be32_put(p, static_cast<uint32_t>(v >> 32));
  be32_put(p + 4, static_cast<uint32_t>(v));
}

uint32_t be32_get(const unsigned char *p) {
  // Each byte is widened before its shift; as a promoted int, a first byte of 0x80 or more would
  // reach the sign bit.
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

uint64_t be64_get(const unsigned char *p) {
  return (static_cast<uint64_t>(be32_get(p)) << 32) | be32_get(p + 4);
}

char *x_strdup(const char *s) { return mem_strdup(s ? s : ""); }

heap_text::~heap_text() { free(p); }

int json_member_is_huge_integer(const char *text, const char *key) {
  if (!text || !key) return 0;
  // With this flag a number that fits neither a 64-bit integer nor a finite double stays raw text
  // instead of failing or losing digits.
  yyjson_doc *doc = mem_json_read(text, strlen(text), YYJSON_READ_BIGNUM_AS_RAW);
  if (!doc) return 0;
  yyjson_val *v = yyjson_obj_get(yyjson_doc_get_root(doc), key);
  int huge = 0;
  if (yyjson_is_raw(v)) {
    std::string_view s(yyjson_get_raw(v), yyjson_get_len(v));
    if (!s.empty() && s.front() == '-') s.remove_prefix(1);
    // Only digits may remain after the sign: 18446744073709551616 counts as huge, while 1e999, raw
    // as well, does not.
    huge = !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
  }
  // The view s points into the document, so it is freed only after the test.
  yyjson_doc_free(doc);
  return huge;
}
