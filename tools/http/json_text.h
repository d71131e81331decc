// Writing JSON for the gateway, over the library's document owners.
#pragma once

#include <string>
#include <vector>

#include "owners.h"

namespace orva3http {

// The document as compact text; fallback when it cannot be written.
inline std::string json_write(const json_mut_doc &d, const char *fallback) {
  heap_text text(yyjson_mut_write(d.get(), 0, nullptr));
  return text.get() ? text.get() : fallback;
}

// Adds the text member key: value to the object o, copying both.
inline void json_add(const json_mut_doc &d, yyjson_mut_val *o, const char *key, const std::string &value) {
  yyjson_mut_obj_add_strncpy(d.get(), o, key, value.data(), value.size());
}

// A JSON array of one object per element, each filled by
// fill(doc, object, element).
template <class T, class F>
std::string json_objects(const std::vector<T> &elements, F fill) {
  json_mut_doc d;
  yyjson_mut_val *arr = yyjson_mut_arr(d.get());
  yyjson_mut_doc_set_root(d.get(), arr);
  for (const T &e : elements) fill(d, yyjson_mut_arr_add_obj(d.get(), arr), e);
  return json_write(d, "[]");
}

}  // namespace orva3http
