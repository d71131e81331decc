// Queuing answers: headers, in-memory bodies, error pages, redirects.
#include "http_exchange.h"
#include "text_escape.h"

namespace orva3http {

// Builds the answers held in memory and hands every response of this file to MHD. send_failure and
// send_redirect go through send_page, that through send_body, and that through queue, which sets
// the status the log line and the gateway's request callback rely on. A null response, from a
// failed creation, ends in MHD_NO with the status left at 0.
MHD_Result queue(exchange &x, int status, MHD_Response *r, const header_list &headers) {
  if (!r) return MHD_NO;
  for (const auto &[name, value] : headers) MHD_add_response_header(r, name.c_str(), value.c_str());
  x.req.status = status;
  const MHD_Result ok = MHD_queue_response(x.c, static_cast<unsigned>(status), r);
  // Drops only the caller's reference; a queued response is kept alive by MHD until it has been
  // sent.
  MHD_destroy_response(r);
  return ok;
}

MHD_Result send_body(exchange &x, int status, const std::string &type, const std::string &body,
                     const header_list &headers) {
  // MHD sends after this function has returned, when the caller's string may be gone, hence the
  // copy.
  MHD_Response *r =
      MHD_create_response_from_buffer(body.size(), const_cast<char *>(body.data()), MHD_RESPMEM_MUST_COPY);
  // A HEAD answer sends no body, so its byte count in the log stays 0.
  if (!x.head) x.req.body->bytes = static_cast<long long>(body.size());
  header_list all = headers;
  all.emplace_back(MHD_HTTP_HEADER_CONTENT_TYPE, type);
  return queue(x, status, r, all);
}

MHD_Result send_page(exchange &x, int status, const std::string &title, const std::string &text,
                     const header_list &headers) {
  // Title and text are escaped here, so callers pass plain text. The empty data: icon spares the
  // gateway a favicon request.
  const std::string page = "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>" +
                           html_escape(title) + "</title><link rel=\"stylesheet\" href=\"/assets/page.css\"><link rel=\"icon\" href=\"data:,\">" +
                           "</head><body><main class=\"message\"><h1>" + html_escape(title) + "</h1><p>" +
                           html_escape(text) + "</p><p><a href=\"/\">Back to the library</a></p></main>" +
                           "</body></html>\n";
  return send_body(x, status, "text/html; charset=utf-8", page, headers);
}

MHD_Result send_redirect(exchange &x, const std::string &location) {
  return send_page(x, 302, "Moved", "This is a folder: see its listing.", {{MHD_HTTP_HEADER_LOCATION, location}});
}

// A missing file leaves no note, so its 404 is logged only with log_requests; both 502 answers
// record the session's error.
MHD_Result send_failure(exchange &x, outcome o) {
  switch (o) {
    case outcome::missing:
      return send_page(x, 404, "Not found", "There is no such file or folder on the server.");
    case outcome::unavailable:
      x.req.note = x.session().last_error();
      return send_page(x, 502, "Server unreachable",
                       "The media server cannot be reached right now. Try again in a moment.",
                       {{MHD_HTTP_HEADER_RETRY_AFTER, "5"}});
    case outcome::failed:
    case outcome::ok:
      break;
  }
  x.req.note = x.session().last_error();
  return send_page(x, 502, "Server failure", "The media server failed to answer this request.");
}

}  // namespace orva3http
