// Content types by file extension, and what the listing page does with
// each kind of file.
#pragma once

#include <string_view>

namespace orva3http {

enum class media_kind { video, audio, subtitle, image, other };

struct media_type {
  const char *mime;
  media_kind kind;
};

// By the extension of `name`, case-insensitive; application/octet-stream
// (other) when the extension is not in the table.
media_type type_of(std::string_view name);
const char *kind_name(media_kind k);  // "video", "audio", ...

}  // namespace orva3http
