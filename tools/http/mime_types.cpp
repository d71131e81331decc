// The extension table.
#include "mime_types.h"

#include <string>

namespace orva3http {
namespace {

struct row {
  const char *ext;
  media_type type;
};

constexpr media_kind V = media_kind::video, A = media_kind::audio, S = media_kind::subtitle,
                     I = media_kind::image, O = media_kind::other;

constexpr row k_types[] = {
    {"mp4", {"video/mp4", V}},          {"m4v", {"video/mp4", V}},
    {"webm", {"video/webm", V}},        {"mkv", {"video/x-matroska", V}},
    {"mov", {"video/quicktime", V}},    {"avi", {"video/x-msvideo", V}},
    {"ts", {"video/mp2t", V}},          {"m2ts", {"video/mp2t", V}},
    {"mts", {"video/mp2t", V}},         {"mpg", {"video/mpeg", V}},
    {"mpeg", {"video/mpeg", V}},        {"ogv", {"video/ogg", V}},
    {"wmv", {"video/x-ms-wmv", V}},     {"flv", {"video/x-flv", V}},
    {"3gp", {"video/3gpp", V}},
    {"mp3", {"audio/mpeg", A}},         {"m4a", {"audio/mp4", A}},
    {"aac", {"audio/aac", A}},          {"flac", {"audio/flac", A}},
    {"wav", {"audio/wav", A}},          {"ogg", {"audio/ogg", A}},
    {"oga", {"audio/ogg", A}},          {"opus", {"audio/ogg", A}},
    {"mka", {"audio/x-matroska", A}},   {"wma", {"audio/x-ms-wma", A}},
    {"aif", {"audio/aiff", A}},         {"aiff", {"audio/aiff", A}},
    {"srt", {"application/x-subrip", S}}, {"vtt", {"text/vtt; charset=utf-8", S}},
    {"ass", {"text/x-ssa", S}},         {"ssa", {"text/x-ssa", S}},
    {"sub", {"text/plain", S}},         {"smi", {"application/smil", S}},
    {"jpg", {"image/jpeg", I}},         {"jpeg", {"image/jpeg", I}},
    {"png", {"image/png", I}},          {"gif", {"image/gif", I}},
    {"webp", {"image/webp", I}},        {"bmp", {"image/bmp", I}},
    {"svg", {"image/svg+xml", I}},
    {"txt", {"text/plain; charset=utf-8", O}}, {"nfo", {"text/plain; charset=utf-8", O}},
    {"json", {"application/json", O}},  {"pdf", {"application/pdf", O}},
};

}  // namespace

media_type type_of(std::string_view name) {
  const size_t dot = name.rfind('.');
  const size_t slash = name.rfind('/');
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    std::string ext(name.substr(dot + 1));
    for (char &c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    for (const row &r : k_types)
      if (ext == r.ext) return r.type;
  }
  return {"application/octet-stream", O};
}

const char *kind_name(media_kind k) {
  switch (k) {
    case media_kind::video: return "video";
    case media_kind::audio: return "audio";
    case media_kind::subtitle: return "subtitle";
    case media_kind::image: return "image";
    case media_kind::other: break;
  }
  return "other";
}

}  // namespace orva3http
