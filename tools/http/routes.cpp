// The gateway's paths.
#include "routes.h"

#include "file_reply.h"
#include "listing.h"
#include "page_assets.h"
#include "text_escape.h"

namespace orva3http {
namespace {

using handler = MHD_Result (*)(exchange &, const std::string &);

struct prefix_route {
  std::string_view prefix;
  handler run;
};

constexpr prefix_route k_routes[] = {
    {"/b/", serve_listing},
    {"/f/", serve_file},
    {"/s/", serve_subtitle_list},
    {"/v/", serve_webvtt},
};

}  // namespace

MHD_Result route(exchange &x, std::string_view url, std::string_view method) {
  if (x.conn.over_cap)
    return send_page(x, 503, "Busy", "Too many connections are open; try again shortly.",
                     {{MHD_HTTP_HEADER_RETRY_AFTER, "5"}, {MHD_HTTP_HEADER_CONNECTION, "close"}});
  if (method != "GET" && method != "HEAD")
    return send_page(x, 405, "Method not allowed", "Only GET and HEAD are served here.",
                     {{MHD_HTTP_HEADER_ALLOW, "GET, HEAD"}});
  if (url == "/") return serve_listing(x, "");
  if (const asset *a = find_asset(url))
    return send_body(x, 200, a->type, std::string(a->body), {{MHD_HTTP_HEADER_CACHE_CONTROL, "max-age=300"}});
  for (const prefix_route &r : k_routes) {
    if (url.substr(0, r.prefix.size()) != r.prefix) continue;
    auto decoded = percent_decode(url.substr(r.prefix.size()));
    if (!decoded) return send_page(x, 400, "Bad request", "The path has a malformed escape.");
    auto name = remote_name(*decoded);
    if (!name) return send_failure(x, outcome::missing);  // hidden names and ".." look missing
    return r.run(x, *name);
  }
  return send_failure(x, outcome::missing);
}

}  // namespace orva3http
