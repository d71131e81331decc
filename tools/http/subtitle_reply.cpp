// Subtitles: the list the server gives for a media file, and a subtitle
// file converted for the browser's <track> element.
#include <string>
#include <vector>

#include "file_reply.h"
#include "json_text.h"
#include "text_escape.h"
#include "webvtt.h"

namespace orva3http {
namespace {

// Subtitle files larger than this are not converted.
constexpr long long k_subtitle_max = 16 << 20;

bool track_format(const std::string &format) { return format == "srt" || format == "vtt"; }

std::string format_of(const std::string &name) {
  const size_t dot = name.rfind('.');
  std::string ext = dot == std::string::npos ? "" : name.substr(dot + 1);
  for (char &c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return ext;
}

// The open file's bytes [0, size); false when a read fails.
bool read_all(origin_session &s, long long size, std::string *out) {
  out->resize(static_cast<size_t>(size));
  for (long long pos = 0; pos < size;) {
    const int n = s.read_at(pos, out->data() + pos, static_cast<int>(std::min<long long>(size - pos, 1 << 20)));
    if (n <= 0) return false;
    pos += n;
  }
  return true;
}

}  // namespace

MHD_Result serve_subtitle_list(exchange &x, const std::string &name) {
  std::vector<remote_subtitle> subs;
  if (outcome o = x.session().subtitles(name, &subs); o != outcome::ok) return send_failure(x, o);
  const std::string list =
      json_objects(subs, [](const json_mut_doc &d, yyjson_mut_val *o, const remote_subtitle &s) {
        json_add(d, o, "name", s.name);
        json_add(d, o, "path", s.path);
        json_add(d, o, "format", s.format);
        json_add(d, o, "language", s.language);
        json_add(d, o, "url", "/f/" + url_path(s.path));
        if (track_format(s.format))
          json_add(d, o, "track", "/v/" + url_path(s.path));
        else
          yyjson_mut_obj_add_null(d.get(), o, "track");
      });
  return send_body(x, 200, "application/json", list);
}

MHD_Result serve_webvtt(exchange &x, const std::string &name) {
  const std::string format = format_of(name);
  remote_item it;
  outcome o = track_format(format) ? stat_path(x.session(), name, &it) : outcome::missing;
  if (o == outcome::ok && it.folder) o = outcome::missing;
  if (o != outcome::ok) return send_failure(x, o);
  long long size = 0;
  if (o = x.session().open(name, &size); o != outcome::ok) return send_failure(x, o);
  if (size > k_subtitle_max)
    return send_page(x, 500, "Subtitle too large", "This subtitle file is too large to convert.");
  std::string text;
  if (!read_all(x.session(), size, &text)) return send_failure(x, outcome::failed);
  return send_body(x, 200, "text/vtt; charset=utf-8", format == "srt" ? srt_to_vtt(text) : text,
                   {{MHD_HTTP_HEADER_CACHE_CONTROL, "no-cache"}});
}

}  // namespace orva3http
