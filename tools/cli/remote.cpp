// Listings and lookups on the connected server.
#include "remote.h"

#include <algorithm>
#include <cstring>

#include "json.h"
#include "orva3c.h"
#include "trace.h"

namespace orva3cli {
namespace {

// An open_folder moves the server's current folder, which the top level's
// file listing (orva3c_files) lists: after one, the top level is listed on
// a fresh connection.
bool g_moved = false;

// One server item, read the way the content handler reads it: a folder is
// an item with a boolean "HasSubFolder".
remote_item read_item(const char *text) {
  remote_item it;
  json_doc doc(yyjson_read(text, std::strlen(text), 0));
  yyjson_val *o = yyjson_doc_get_root(doc.get());
  it.name = json_str(o, "Name");
  it.path = json_str(o, "FullName");
  it.folder = yyjson_is_bool(yyjson_obj_get(o, "HasSubFolder"));
  if (yyjson_val *s = yyjson_obj_get(o, "Size"); !it.folder && yyjson_is_int(s)) it.size = yyjson_get_sint(s);
  if (yyjson_val *m = yyjson_obj_get(o, "Modified"); yyjson_is_int(m)) it.mtime = yyjson_get_sint(m);
  return it;
}

// Runs one browse call and appends the items it lists; k_ok or k_remote
// (message printed).
template <class F>
int take_items(const std::string &call, const std::string &what, F &&browse, std::vector<remote_item> *out) {
  const int n = traced([&] { return call; }, browse);
  if (n < 0)
    return fail_client(k_remote, "cannot list " + what + ": " + orva3c_last_error(), call, n);
  for (int i = 0; i < orva3c_item_count(); ++i) out->push_back(read_item(orva3c_item_json(i)));
  return k_ok;
}

int list_top(std::vector<remote_item> *items) {
  if (g_moved) {
    // Back to the root folder: a new connection starts there.
    const std::string host = orva3c_server_info_json();
    json_doc doc(yyjson_read(host.data(), host.size(), 0));
    yyjson_val *o = yyjson_doc_get_root(doc.get());
    target t{json_str(o, "host"), static_cast<int>(yyjson_get_sint(yyjson_obj_get(o, "port")))};
    orva3c_disconnect();
    if (!connect_to(t)) return k_connect;
    g_moved = false;
  }
  if (int code = take_items("orva3c_folders()", "the top level", orva3c_folders, items); code != k_ok)
    return code;
  return take_items("orva3c_files()", "the top level", orva3c_files, items);
}

int list_sub(const std::string &folder, std::vector<remote_item> *items) {
  g_moved = true;
  return take_items("orva3c_open_folder(" + folder + ")", folder,
                    [&] { return orva3c_open_folder(folder.c_str()); }, items);
}

}  // namespace

std::string clean_remote_path(std::string path) {
  while (!path.empty() && path.back() == '/') path.pop_back();
  size_t lead = 0;
  while (lead < path.size() && path[lead] == '/') ++lead;
  return path.substr(lead);
}

int list_remote(const std::string &folder, std::vector<remote_item> *items) {
  int code = folder.empty() ? list_top(items) : list_sub(folder, items);
  if (code != k_ok) return code;
  if (items->empty() && !folder.empty()) {
    // An empty folder and a missing one are answered alike: ask its parent.
    remote_item self;
    code = lookup_remote(folder, &self);
    if (code == k_not_found || (code == k_ok && !self.folder))
      return fail(k_not_found, "no such folder on the server: " + folder);
    if (code != k_ok) return code;
  }
  std::stable_partition(items->begin(), items->end(), [](const remote_item &i) { return i.folder; });
  return k_ok;
}

int lookup_remote(const std::string &full_name, remote_item *out) {
  const size_t slash = full_name.find_last_of('/');
  std::vector<remote_item> siblings;
  const int code = slash == std::string::npos ? list_top(&siblings) : list_sub(full_name.substr(0, slash), &siblings);
  if (code != k_ok) return code;
  for (const remote_item &it : siblings) {
    if (it.path == full_name) {
      *out = it;
      return k_ok;
    }
  }
  return k_not_found;
}

int open_remote(const std::string &full_name, remote_item *entry, const std::string &folder_hint) {
  int code = lookup_remote(full_name, entry);
  if (code == k_not_found)
    code = fail(k_not_found, "no such file on the server: " + full_name);
  else if (code == k_ok && entry->folder)
    code = fail(k_not_found, full_name + " is a folder" + folder_hint);
  if (code == k_ok) {
    const std::string entry_text = entry_json(full_name);
    const int r = traced([&] { return "orva3c_open(" + full_name + ")"; },
                         [&] { return orva3c_open(entry_text.c_str()); });
    if (r != 0)
      code = fail_client(r == ORVA3C_E_NOFILE ? k_not_found : k_remote,
                         r == ORVA3C_E_NOFILE ? "no such file on the server: " + full_name
                                              : "cannot open " + full_name + ": " + orva3c_last_error(),
                         "orva3c_open(" + entry_text + ")", r);
  }
  if (code != k_ok) orva3c_close();
  return code;
}

}  // namespace orva3cli
