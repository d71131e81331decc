// JSON writing and reading for the server, through yyjson.
#include "items_json.h"

#include <yyjson.h>

#include <cstdlib>
#include <memory>

namespace orva3srv {
namespace {

// Builds the server's JSON replies with yyjson and reads one string back out of a client's JSON.
// Each writer creates a mutable document, sets its root, fills it and passes it to write_doc,
// which turns it into a string; base_item supplies the members shared by items and subtitles. The
// document owns its values, so the smart pointer frees them all at once when the function returns.
struct mut_doc_free {
  void operator()(yyjson_mut_doc *d) const { yyjson_mut_doc_free(d); }
};
struct doc_free {
  void operator()(yyjson_doc *d) const { yyjson_doc_free(d); }
};
using mut_doc = std::unique_ptr<yyjson_mut_doc, mut_doc_free>;

std::string write_doc(yyjson_mut_doc *doc) {
  size_t len = 0;
  // yyjson allocates the text with malloc here, so free releases it. A failed write gives a null
  // pointer and the text [] is returned instead.
  std::unique_ptr<char, decltype(&free)> text(yyjson_mut_write(doc, 0, &len), &free);
  return text ? std::string(text.get(), len) : std::string("[]");
}

// Copies both strings into the document. The object is not yet part of the tree: the caller adds
// its own members and then appends it to the array.
yyjson_mut_val *base_item(yyjson_mut_doc *doc, const entry &e) {
  yyjson_mut_val *o = yyjson_mut_obj(doc);
  yyjson_mut_obj_add_strncpy(doc, o, "Name", e.name.data(), e.name.size());
  yyjson_mut_obj_add_strncpy(doc, o, "FullName", e.full_name.data(), e.full_name.size());
  return o;
}

}  // namespace

std::string greeting_text(dialect d) {
  if (d == dialect::cli) return "OK";
  mut_doc doc(yyjson_mut_doc_new(nullptr));
  yyjson_mut_val *o = yyjson_mut_obj(doc.get());
  yyjson_mut_doc_set_root(doc.get(), o);
  yyjson_mut_obj_add_int(doc.get(), o, "Version", 3);
  // yyjson_mut_obj_add_str keeps the pointer without copying, which is fine for literals as they
  // outlive the document.
  yyjson_mut_obj_add_str(doc.get(), o, "Platform",
                         d == dialect::store ? "Windows_Desktop" : "Linux");
  yyjson_mut_obj_add_str(doc.get(), o, "Server", "orva3 reference server");
  return write_doc(doc.get());
}

std::string items_text(const std::vector<entry> &items) {
  mut_doc doc(yyjson_mut_doc_new(nullptr));
  yyjson_mut_val *arr = yyjson_mut_arr(doc.get());
  yyjson_mut_doc_set_root(doc.get(), arr);
  for (const entry &e : items) {
    yyjson_mut_val *o = base_item(doc.get(), e);
    if (e.is_dir)
      yyjson_mut_obj_add_bool(doc.get(), o, "HasSubFolder", e.has_sub);
    else
      yyjson_mut_obj_add_uint(doc.get(), o, "Size", e.size);
    yyjson_mut_obj_add_int(doc.get(), o, "Modified", e.mtime);
    yyjson_mut_arr_append(arr, o);
  }
  return write_doc(doc.get());
}

std::string sidecars_text(const std::vector<subtitle> &subs) {
  mut_doc doc(yyjson_mut_doc_new(nullptr));
  yyjson_mut_val *arr = yyjson_mut_arr(doc.get());
  yyjson_mut_doc_set_root(doc.get(), arr);
  for (const subtitle &s : subs) {
    yyjson_mut_val *o = base_item(doc.get(), s.file);
    yyjson_mut_obj_add_uint(doc.get(), o, "Size", s.file.size);
    yyjson_mut_obj_add_strncpy(doc.get(), o, "Format", s.format.data(), s.format.size());
    // An empty language leaves the member out instead of sending an empty string.
    if (!s.language.empty())
      yyjson_mut_obj_add_strncpy(doc.get(), o, "Language", s.language.data(), s.language.size());
    yyjson_mut_arr_append(arr, o);
  }
  return write_doc(doc.get());
}

std::optional<std::string> entry_full_name(std::string_view entry_json) {
  std::unique_ptr<yyjson_doc, doc_free> doc(
      yyjson_read(entry_json.data(), entry_json.size(), 0));
  if (!doc) return std::nullopt;
  yyjson_val *v = yyjson_obj_get(yyjson_doc_get_root(doc.get()), "FullName");
  // One check covers several cases: a root that is not an object or a missing member gives null,
  // which is not a string, and neither is the 5 in {"FullName":5}.
  if (!yyjson_is_str(v)) return std::nullopt;
  // Copied by length before the document is freed, so an escaped NUL inside the name does not cut
  // it short.
  return std::string(yyjson_get_str(v), yyjson_get_len(v));
}

}  // namespace orva3srv
