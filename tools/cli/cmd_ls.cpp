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
#include "remote.h"

namespace orva3cli {
namespace {

std::string human_size(const remote_item &it) {
  if (it.size < 0) return "-";
  char b[32];
  format_bytes(static_cast<double>(it.size), b, sizeof b);
  return b;
}

std::string human_time(const remote_item &it) {
  if (it.mtime < 0) return "-";
  time_t t = static_cast<time_t>(it.mtime);
  tm local{};
  char b[32];
  if (!localtime_r(&t, &local) || !std::strftime(b, sizeof b, "%Y-%m-%d %H:%M", &local)) return "-";
  return b;
}

void print_table(const std::vector<remote_item> &items, bool long_form, bool colour) {
  std::vector<std::vector<std::string>> rows;
  rows.push_back(long_form ? std::vector<std::string>{"KIND", "SIZE", "MODIFIED", "NAME", "PATH"}
                           : std::vector<std::string>{"KIND", "NAME", "PATH"});
  for (const remote_item &it : items) {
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

void print_json(const std::vector<remote_item> &items) {
  json_mut_doc doc(yyjson_mut_doc_new(nullptr));
  yyjson_mut_doc *d = doc.get();
  yyjson_mut_val *arr = yyjson_mut_arr(d);
  yyjson_mut_doc_set_root(d, arr);
  for (const remote_item &it : items) {
    yyjson_mut_val *o = yyjson_mut_arr_add_obj(d, arr);
    yyjson_mut_obj_add_strncpy(d, o, "name", it.name.data(), it.name.size());
    yyjson_mut_obj_add_strncpy(d, o, "path", it.path.data(), it.path.size());
    yyjson_mut_obj_add_bool(d, o, "folder", it.folder);
    yyjson_mut_obj_add_int(d, o, "size", it.size);
    if (it.mtime >= 0)
      yyjson_mut_obj_add_int(d, o, "modified", it.mtime);
    else
      yyjson_mut_obj_add_null(d, o, "modified");
  }
  std::unique_ptr<char, decltype(&free)> text(yyjson_mut_write(d, 0, nullptr), &free);
  std::printf("%s\n", text ? text.get() : "[]");
}

}  // namespace

int cmd_ls(int argc, char **argv) {
  args a;
  std::string err;
  target t;
  if (!parse_args(argc, argv, &a, &err)) return usage_error(err);
  if (a.pos.empty() || a.pos.size() > 2) return usage_error("ls needs HOST[:PORT] [FOLDER]");
  if (!parse_target(a.pos[0], &t, &err)) return usage_error(err);
  const std::string folder = a.pos.size() == 2 ? clean_remote_path(a.pos[1]) : "";
  if (!connect_to(t)) return k_connect;
  std::vector<remote_item> items;
  int code = list_remote(folder, &items);
  orva3c_close();
  if (code != k_ok) return code;
  if (items.empty() && !quiet()) std::fputs("(empty folder)\n", stderr);
  if (a.has("--json"))
    print_json(items);
  else if (!items.empty())
    print_table(items, a.has("--long"), fancy_output(1));
  return k_ok;
}

}  // namespace orva3cli
