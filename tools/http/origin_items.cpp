// Item texts in, entry texts out, through yyjson.
#include "origin_items.h"

#include "json_text.h"

namespace orva3http {
namespace {

std::string str_of(yyjson_val *o, const char *key) {
  yyjson_val *v = yyjson_obj_get(o, key);
  return yyjson_is_str(v) ? std::string(yyjson_get_str(v), yyjson_get_len(v)) : std::string();
}

long long int_of(yyjson_val *o, const char *key) {
  yyjson_val *v = yyjson_obj_get(o, key);
  return yyjson_is_int(v) && yyjson_get_sint(v) >= 0 ? yyjson_get_sint(v) : -1;
}

}  // namespace

remote_item read_item(std::string_view text) {
  json_doc d(yyjson_read(text.data(), text.size(), 0));
  return read_item(yyjson_doc_get_root(d.get()));
}

remote_item read_item(yyjson_val *o) {
  remote_item it;
  it.name = str_of(o, "Name");
  it.path = str_of(o, "FullName");
  it.folder = yyjson_is_bool(yyjson_obj_get(o, "HasSubFolder"));
  if (!it.folder) it.size = int_of(o, "Size");
  it.mtime = int_of(o, "Modified");
  return it;
}

std::vector<remote_subtitle> read_subtitles(std::string_view text) {
  std::vector<remote_subtitle> out;
  json_doc d(yyjson_read(text.data(), text.size(), 0));
  yyjson_val *arr = yyjson_doc_get_root(d.get());
  size_t i, n;
  yyjson_val *o;
  yyjson_arr_foreach(arr, i, n, o) {
    remote_subtitle s{str_of(o, "Name"), str_of(o, "FullName"), str_of(o, "Format"), str_of(o, "Language")};
    if (!s.path.empty()) out.push_back(std::move(s));
  }
  return out;
}

std::string entry_json(const std::string &path) {
  json_mut_doc d;
  yyjson_mut_val *o = yyjson_mut_obj(d.get());
  yyjson_mut_doc_set_root(d.get(), o);
  json_add(d, o, "FullName", path);
  return json_write(d, "{}");
}

outcome stat_path(origin_session &s, const std::string &path, remote_item *out) {
  const size_t slash = path.rfind('/');
  std::vector<remote_item> items;
  outcome o = s.list(slash == std::string::npos ? std::string() : path.substr(0, slash), &items);
  if (o != outcome::ok) return o;
  for (remote_item &it : items)
    if (it.path == path) {
      *out = std::move(it);
      return outcome::ok;
    }
  return outcome::missing;
}

}  // namespace orva3http
