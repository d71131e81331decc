// stream_url: the "orva" URL of one entry; download: declined.
#include <yyjson.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "handler_internal.h"

namespace {

constexpr std::string_view k_scheme = "orva://";

// The entry's path: a non-empty "path" string, else a "FullName" string.
// Empty when there is neither. The path is a text: it ends at a NUL byte.
std::string_view entry_path(yyjson_val *entry) {
  yyjson_val *v = yyjson_obj_get(entry, "path");
  if (!yyjson_is_str(v) || yyjson_get_len(v) == 0) v = yyjson_obj_get(entry, "FullName");
  if (!yyjson_is_str(v)) return {};
  return std::string_view(yyjson_get_str(v));
}

// "orva://<dialect>/<path>", the whole of it (malloc'ed, len bytes plus a
// NUL); null when out of memory.
char *build_url(std::string_view path, size_t *len) {
  const std::string_view dialect = client_view::dialect_name();
  const size_t n = k_scheme.size() + dialect.size() + 1 + path.size();
  char *url = static_cast<char *>(mem_malloc(n + 1));
  if (!url) return nullptr;
  char *p = url;
  memcpy(p, k_scheme.data(), k_scheme.size());
  p += k_scheme.size();
  memcpy(p, dialect.data(), dialect.size());
  p += dialect.size();
  *p++ = '/';
  memcpy(p, path.data(), path.size());
  url[n] = '\0';
  *len = n;
  return url;
}

// {"url":...} written compact (malloc'ed); null when it cannot be produced.
char *url_answer(std::string_view url, size_t *len) {
  json_mut_doc doc;
  yyjson_mut_val *obj = yyjson_mut_obj(doc.d);
  if (!obj || !yyjson_mut_obj_add_strn(doc.d, obj, "url", url.data(), url.size()))
    return nullptr;
  return answer_write(doc.d, obj, len);
}

}  // namespace

int h_stream_url(const dezivo_io *, const char *, const char *entry_json, char *out, int cap) {
  bool oom = false;
  json_doc entry = json_parse(entry_json ? entry_json : "", &oom);
  if (oom) return ZELKO_E_PROTOCOL;
  if (!yyjson_is_obj(entry.root())) return ZELKO_E_CONFIG;
  size_t url_len = 0;
  heap_text url;
  {
    const std::string_view path = entry_path(entry.root());
    if (path.empty()) return ZELKO_E_CONFIG;
    url.p = build_url(path, &url_len);
  }
  if (!url.p) return ZELKO_E_PROTOCOL;
  size_t len = 0;
  heap_text text(url_answer(std::string_view(url.p, url_len), &len));
  if (!text.p) return ZELKO_E_PROTOCOL;
  return answer_deliver(text.p, len, out, cap, ZELKO_E_BUFFER);
}

int h_download(const dezivo_io *, const char *, const char *, char *, int) {
  return ZELKO_E_NOTSUPPORTED;
}
