// The server's folders and files as the commands see them: listings with
// folders first, and the lookup of one entry in its folder's listing (the
// protocol answers an open of a folder, or of a missing file, alike).
#pragma once

#include <string>
#include <vector>

#include "cli.h"

namespace orva3cli {

struct remote_item {
  std::string name, path;
  bool folder = false;
  long long size = -1;   // -1: not known (folders)
  long long mtime = -1;  // "Modified", seconds since 1970; -1: not known
};

// "Music/", "/Music" and "/" as "Music", "Music" and "" (the top level).
std::string clean_remote_path(std::string path);

// The folder's items ("" for the top level), folders first, each group in
// the server's order. k_ok, k_not_found for a folder that does not exist,
// or k_remote (each with its message printed). Needs a connection made by
// connect_to.
int list_remote(const std::string &folder, std::vector<remote_item> *items);

// Looks full_name up in the listing of its folder: k_ok with *out set,
// k_not_found (nothing printed), or k_remote with its message printed.
int lookup_remote(const std::string &full_name, remote_item *out);

// Opens the remote file: its entry must be listed as a file (exit 4 "no
// such file on the server: PATH" or "PATH is a folder" and folder_hint
// otherwise).
// On failure prints why and closes the connection. *entry receives the
// listed entry.
int open_remote(const std::string &full_name, remote_item *entry, const std::string &folder_hint = "");

}  // namespace orva3cli
