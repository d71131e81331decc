// Owners for yyjson documents and writing one as compact text.
#pragma once

#include <yyjson.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace orva3http {

struct json_doc_free {
  void operator()(yyjson_doc *d) const { yyjson_doc_free(d); }
};
struct json_mut_doc_free {
  void operator()(yyjson_mut_doc *d) const { yyjson_mut_doc_free(d); }
};
using json_doc = std::unique_ptr<yyjson_doc, json_doc_free>;
using json_mut_doc = std::unique_ptr<yyjson_mut_doc, json_mut_doc_free>;

inline std::string json_write(yyjson_mut_doc *d, const char *fallback) {
  std::unique_ptr<char, decltype(&free)> text(yyjson_mut_write(d, 0, nullptr), &free);
  return text ? text.get() : fallback;
}

// Adds the text member key: value to the object o, copying both.
inline void json_add(yyjson_mut_doc *d, yyjson_mut_val *o, const char *key, const std::string &value) {
  yyjson_mut_obj_add_strncpy(d, o, key, value.data(), value.size());
}

}  // namespace orva3http
