// The JSON texts the server sends (greeting, item arrays, subtitle arrays)
// and the one member it reads from a client's file entry.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orva3_server.h"
#include "root_fs.h"

namespace orva3srv {

// The handshake reply of a dialect: "OK" for cli, otherwise an object with
// an integer "Version" and a "Platform".
std::string greeting_text(dialect d);

// [{"Name","FullName","HasSubFolder","Modified"} for folders,
// {"Name","FullName","Size","Modified"} for files], in the order given;
// "Modified" is the modification time in seconds since 1970.
std::string items_text(const std::vector<entry> &items);

// [{"Name","FullName","Size","Format"[,"Language"]}] for sidecar subtitles.
std::string sidecars_text(const std::vector<subtitle> &subs);

// The "FullName" string of a file entry's JSON text; nullopt when the text
// is not a JSON object or has no such string.
std::optional<std::string> entry_full_name(std::string_view entry_json);

}  // namespace orva3srv
