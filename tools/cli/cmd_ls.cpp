// orva3 ls: one listing of a server folder, folders first, then files.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "cli.h"
#include "json.h"
#include "orva3c.h"
#include "progress.h"

namespace orva3cli {
namespace {

struct item {
  std::string name, path;
  bool folder = false;
  long long size = -1;   // -1: not known (folders)
  long long mtime = -1;  // seconds since 1970; -1: not known
};

// One server item, read the way the content handler reads it: a folder is
// an item with a boolean "HasSubFolder".
item read_item(const char *text) {
  item it;
  json_doc doc(yyjson_read(text, std::strlen(text), 0));
  yyjson_val *o = yyjson_doc_get_root(doc.get());
  it.name = json_str(o, "Name");
  it.path = json_str(o, "FullName");
  it.folder = yyjson_is_bool(yyjson_obj_get(o, "HasSubFolder"));
  if (yyjson_val *s = yyjson_obj_get(o, "Size"); !it.folder && yyjson_is_int(s)) it.size = yyjson_get_sint(s);
  if (yyjson_val *m = yyjson_obj_get(o, "Modified"); yyjson_is_int(m)) it.mtime = yyjson_get_sint(m);
  return it;
}

// Appends the client's current item list; false (with the message shown)
// when the browse call failed.
bool take_items(int n, const std::string &call, std::vector<item> *out, int *code) {
  if (n < 0) {
    *code = fail_call(k_remote, call, n);
    return false;
  }
  for (int i = 0; i < orva3c_item_count(); ++i) out->push_back(read_item(orva3c_item_json(i)));
  return true;
}

// True when the parent of `folder` lists it: tells an empty folder from a
// missing one, which the protocol answers alike.
bool folder_exists(const std::string &folder) {
  size_t slash = folder.find_last_of('/');
  std::vector<item> parent;
  int code = 0;
  if (slash == std::string::npos ? !take_items(orva3c_folders(), "orva3c_folders", &parent, &code)
                                 : !take_items(orva3c_open_folder(folder.substr(0, slash).c_str()),
                                               "orva3c_open_folder", &parent, &code))
    return false;
  return std::any_of(parent.begin(), parent.end(), [&](const item &i) { return i.folder && i.path == folder; });
}

std::string human_size(const item &it) {
  if (it.size < 0) return "-";
  char b[32];
  format_bytes(static_cast<double>(it.size), b, sizeof b);
  return b;
}

std::string human_time(const item &it) {
  if (it.mtime < 0) return "-";
  time_t t = static_cast<time_t>(it.mtime);
  tm local{};
  char b[32];
  if (!localtime_r(&t, &local) || !std::strftime(b, sizeof b, "%Y-%m-%d %H:%M", &local)) return "-";
  return b;
}

void print_table(const std::vector<item> &items, bool long_form, bool colour) {
  std::vector<std::vector<std::string>> rows;
  rows.push_back(long_form ? std::vector<std::string>{"KIND", "SIZE", "MODIFIED", "NAME", "PATH"}
                           : std::vector<std::string>{"KIND", "NAME", "PATH"});
  for (const item &it : items) {
    const char *kind = it.folder ? "folder" : "file";
    rows.push_back(long_form ? std::vector<std::string>{kind, human_size(it), human_time(it), it.name, it.path}
                             : std::vector<std::string>{kind, it.name, it.path});
  }
  const size_t name_col = long_form ? 3 : 1;
  std::vector<size_t> width(rows[0].size(), 0);
  for (const auto &r : rows)
    for (size_t c = 0; c < r.size(); ++c) width[c] = std::max(width[c], r[c].size());
  for (size_t i = 0; i < rows.size(); ++i) {
    const bool folder = i > 0 && items[i - 1].folder;
    std::string line;
    for (size_t c = 0; c < rows[i].size(); ++c) {
      const std::string &cell = rows[i][c];
      const bool last = c + 1 == rows[i].size();
      // Sizes line up on the right, everything else on the left.
      std::string pad(last ? 0 : width[c] - cell.size(), ' ');
      std::string shown = colour && folder && c == name_col ? "\033[1;34m" + cell + "\033[0m" : cell;
      line += long_form && c == 1 ? pad + shown : shown + pad;
      if (!last) line += "  ";
    }
    std::printf("%s\n", line.c_str());
  }
}

void print_json(const std::vector<item> &items) {
  json_mut_doc doc(yyjson_mut_doc_new(nullptr));
  yyjson_mut_doc *d = doc.get();
  yyjson_mut_val *arr = yyjson_mut_arr(d);
  yyjson_mut_doc_set_root(d, arr);
  for (const item &it : items) {
    yyjson_mut_val *o = yyjson_mut_arr_add_obj(d, arr);
    yyjson_mut_obj_add_strncpy(d, o, "name", it.name.data(), it.name.size());
    yyjson_mut_obj_add_strncpy(d, o, "path", it.path.data(), it.path.size());
    yyjson_mut_obj_add_bool(d, o, "folder", it.folder);
    yyjson_mut_obj_add_int(d, o, "size", it.size);
  }
  std::unique_ptr<char, decltype(&free)> text(yyjson_mut_write(d, 0, nullptr), &free);
  std::printf("%s\n", text ? text.get() : "[]");
}

// The folder's items, folders first (each group in the server's order).
int list_folder(const std::string &folder, std::vector<item> *items) {
  int code = k_ok;
  if (folder.empty()) {
    // The top level: its folders, then the files of the root (the current
    // folder of a fresh connection).
    if (!take_items(orva3c_folders(), "orva3c_folders", items, &code) ||
        !take_items(orva3c_files(), "orva3c_files", items, &code))
      return code;
  } else if (!take_items(orva3c_open_folder(folder.c_str()), "orva3c_open_folder(" + folder + ")", items, &code)) {
    return code;
  } else if (items->empty() && !folder_exists(folder)) {
    return fail(k_not_found, "no such folder on the server: " + folder);
  }
  std::stable_partition(items->begin(), items->end(), [](const item &i) { return i.folder; });
  return k_ok;
}

}  // namespace

int cmd_ls(int argc, char **argv) {
  args a;
  std::string err;
  target t;
  if (!parse_args(argc, argv, {}, {"--json", "-l", "--long"}, &a, &err)) return usage_error(err);
  if (a.pos.empty() || a.pos.size() > 2 || !parse_target(a.pos[0], &t))
    return usage_error("ls needs HOST[:PORT] [FOLDER]");
  std::string folder = a.pos.size() == 2 ? a.pos[1] : "";
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  if (folder == "/") folder.clear();
  if (!connect_to(t)) return k_connect;
  std::vector<item> items;
  int code = list_folder(folder, &items);
  orva3c_close();
  if (code != k_ok) return code;
  if (items.empty()) std::fputs("(empty folder)\n", stderr);
  if (a.has("--json"))
    print_json(items);
  else if (!items.empty())
    print_table(items, a.has("-l") || a.has("--long"), fancy_output(1));
  return k_ok;
}

}  // namespace orva3cli
