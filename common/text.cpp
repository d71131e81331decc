// Text copies and a probe for integers too large for the JSON reader.
#include "text.h"

#include <yyjson.h>

#include <cstring>
#include <string_view>

#include "alloc.h"
#include "owners.h"

char *x_strdup(const char *s) { return mem_strdup(s ? s : ""); }

int json_member_is_huge_integer(const char *text, const char *key) {
  if (!text || !key) return 0;
  // With this flag yyjson leaves numbers it cannot represent as raw text: 18446744073709551616
  // stays raw, 42 does not.
  json_doc doc(mem_json_read(text, strlen(text), YYJSON_READ_BIGNUM_AS_RAW));
  if (!doc.get()) return 0;
  yyjson_val *v = yyjson_obj_get(doc.root(), key);
  // A missing key or a root that is no object gives a null v, which also answers 0 here.
  if (!yyjson_is_raw(v)) return 0;
  std::string_view s(yyjson_get_raw(v), yyjson_get_len(v));
  if (!s.empty() && s.front() == '-') s.remove_prefix(1);
  // Reals beyond double's range are raw too, so only digits may remain: 1e999 fails on its 'e'.
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}
