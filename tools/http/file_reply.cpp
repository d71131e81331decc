// Files: validators, conditionals, ranges, and the body streamed from the
// server as the client takes it.
#include "file_reply.h"

#include <algorithm>

#include "http_range.h"
#include "mime_types.h"
#include "text_escape.h"

namespace orva3http {
namespace {

// The body of one response: reads from the connection's session as MHD
// asks for more. Freed by MHD when the response ends, including when the
// client goes away.
struct file_stream {
  origin_session *session;
  long long base, length;
  std::shared_ptr<body_stats> stats;
};

ssize_t read_body(void *cls, uint64_t pos, char *buf, size_t max) {
  auto *st = static_cast<file_stream *>(cls);
  const long long at = static_cast<long long>(pos);
  if (at >= st->length) return MHD_CONTENT_READER_END_OF_STREAM;
  const int want = static_cast<int>(std::min<long long>({static_cast<long long>(max),
                                                         static_cast<long long>(k_body_block), st->length - at}));
  const int n = st->session->read_at(st->base + at, buf, want);
  if (n <= 0) {
    st->stats->failure = n < 0 ? "read at " + std::to_string(st->base + at) + " failed: " + st->session->last_error()
                               : "the server sent no data at " + std::to_string(st->base + at);
    return MHD_CONTENT_READER_END_WITH_ERROR;
  }
  st->stats->bytes += n;
  return n;
}

void free_body(void *cls) { delete static_cast<file_stream *>(cls); }

header_list file_headers(const validators &v) {
  header_list h = {{MHD_HTTP_HEADER_ACCEPT_RANGES, "bytes"},
                   {MHD_HTTP_HEADER_CACHE_CONTROL, "no-cache"},
                   {"X-Content-Type-Options", "nosniff"},
                   // A served page or image must not run script as the gateway.
                   {"Content-Security-Policy", "sandbox"}};
  if (!v.etag.empty()) h.emplace_back(MHD_HTTP_HEADER_ETAG, v.etag);
  if (v.mtime >= 0) h.emplace_back(MHD_HTTP_HEADER_LAST_MODIFIED, http_date(v.mtime));
  return h;
}

// Which bytes a request gets: 200 whole, 206 one range, 416 none.
struct selection {
  int status = 200;
  byte_range bytes;
};

selection select_bytes(exchange &x, const validators &v, long long size) {
  selection s;
  s.bytes = {0, size - 1};
  const char *range = x.header(MHD_HTTP_HEADER_RANGE);
  if (!range || !if_range_holds(v, x.header(MHD_HTTP_HEADER_IF_RANGE))) return s;
  const range_answer a = parse_range(range, size);
  if (a.kind == range_kind::unsatisfiable) s.status = 416;
  if (a.kind == range_kind::single) {
    s.status = 206;
    s.bytes = a.range;
  }
  return s;
}

}  // namespace

MHD_Result serve_file(exchange &x, const std::string &name) {
  if (name.empty()) return send_redirect(x, "/");
  remote_item it;
  if (outcome o = stat_path(x.session(), name, &it); o != outcome::ok) return send_failure(x, o);
  if (it.folder) return send_redirect(x, "/b/" + url_path(name) + "/");
  long long size = it.size;
  if (!x.head || size < 0) {  // opened before the headers go out, so that a failure is still a 502
    if (outcome o = x.session().open(name, &size); o != outcome::ok) return send_failure(x, o);
  }
  const validators v = validators_for(size, it.mtime);
  header_list h = file_headers(v);
  if (not_modified(v, x.header(MHD_HTTP_HEADER_IF_NONE_MATCH), x.header(MHD_HTTP_HEADER_IF_MODIFIED_SINCE)))
    return queue(x, 304, MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT), h);
  const selection s = select_bytes(x, v, size);
  if (s.status == 416) {
    h.emplace_back(MHD_HTTP_HEADER_CONTENT_RANGE, "bytes */" + std::to_string(size));
    return send_body(x, 416, "text/plain; charset=utf-8", "range not satisfiable\n", h);
  }
  h.emplace_back(MHD_HTTP_HEADER_CONTENT_TYPE, type_of(name).mime);
  if (s.status == 206)
    h.emplace_back(MHD_HTTP_HEADER_CONTENT_RANGE, "bytes " + std::to_string(s.bytes.first) + "-" +
                                                      std::to_string(s.bytes.last) + "/" + std::to_string(size));
  const long long length = size > 0 ? s.bytes.length() : 0;
  auto *st = new file_stream{&x.session(), s.bytes.first, length, x.req.body};
  MHD_Response *r =
      MHD_create_response_from_callback(static_cast<uint64_t>(length), k_body_block, read_body, st, free_body);
  if (!r) free_body(st);
  return queue(x, s.status, r, h);
}

}  // namespace orva3http
