// Reading the server's items and writing the entry text that names a file,
// for every origin.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "origin.h"

struct yyjson_val;

namespace orva3http {

// One item of a listing: a folder is an item with a boolean "HasSubFolder".
remote_item read_item(yyjson_val *o);
remote_item read_item(std::string_view text);
// A subtitle reply: a JSON array of sidecar entries.
std::vector<remote_subtitle> read_subtitles(std::string_view text);
// {"FullName":path}
std::string entry_json(const std::string &path);

}  // namespace orva3http
