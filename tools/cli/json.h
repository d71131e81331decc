// Owners for the tool's yyjson documents, and reading a text member.
#pragma once

#include <yyjson.h>

#include <memory>
#include <string>

namespace orva3cli {

struct json_doc_free {
  void operator()(yyjson_doc *d) const { yyjson_doc_free(d); }
};
struct json_mut_doc_free {
  void operator()(yyjson_mut_doc *d) const { yyjson_mut_doc_free(d); }
};
using json_doc = std::unique_ptr<yyjson_doc, json_doc_free>;
using json_mut_doc = std::unique_ptr<yyjson_mut_doc, json_mut_doc_free>;

// The text member `key` of the object o; "" when o is no object or the
// member is missing or not a string.
inline std::string json_str(yyjson_val *o, const char *key) {
  yyjson_val *v = yyjson_obj_get(o, key);
  return yyjson_is_str(v) ? std::string(yyjson_get_str(v), yyjson_get_len(v)) : std::string();
}

}  // namespace orva3cli
