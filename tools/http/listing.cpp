// The listing request: fetch, tell an empty folder from a missing one,
// answer in the format asked for.
#include "listing.h"

#include <algorithm>
#include <cstring>

#include "json_text.h"
#include "mime_types.h"
#include "text_escape.h"

namespace orva3http {
namespace {

bool wants_json(const char *accept) { return accept && std::strstr(accept, "application/json"); }

std::string link_of(const remote_item &it) {
  return it.folder ? "/b/" + url_path(it.path) + "/" : "/f/" + url_path(it.path);
}

}  // namespace

std::string listing_json(const std::vector<remote_item> &items) {
  return json_objects(items, [](const json_mut_doc &d, yyjson_mut_val *o, const remote_item &it) {
    json_add(d, o, "name", it.name);
    json_add(d, o, "path", it.path);
    yyjson_mut_obj_add_bool(d.get(), o, "folder", it.folder);
    yyjson_mut_obj_add_sint(d.get(), o, "size", it.size);
    yyjson_mut_obj_add_sint(d.get(), o, "modified", it.mtime);
    json_add(d, o, "url", link_of(it));
    if (!it.folder) json_add(d, o, "type", type_of(it.name).mime);
  });
}

MHD_Result serve_listing(exchange &x, const std::string &folder) {
  std::vector<remote_item> items;
  if (outcome o = x.session().list(folder, &items); o != outcome::ok) return send_failure(x, o);
  if (items.empty() && !folder.empty()) {  // the protocol answers a missing folder as an empty one
    remote_item self;
    if (outcome o = stat_path(x.session(), folder, &self); o != outcome::ok) return send_failure(x, o);
    if (!self.folder) return send_redirect(x, "/f/" + url_path(folder));
  }
  // The server hides these already; a server that does not is not followed.
  items.erase(std::remove_if(items.begin(), items.end(),
                             [](const remote_item &it) { return it.name.empty() || it.name[0] == '.'; }),
              items.end());
  const header_list vary = {{MHD_HTTP_HEADER_VARY, "Accept"},
                            {MHD_HTTP_HEADER_CACHE_CONTROL, "no-cache"},
                            // The page runs only its own script and loads only from the gateway.
                            {"Content-Security-Policy", "default-src 'self'; img-src 'self' data:"}};
  if (wants_json(x.header(MHD_HTTP_HEADER_ACCEPT)))
    return send_body(x, 200, "application/json", listing_json(items), vary);
  return send_body(x, 200, "text/html; charset=utf-8", listing_html(folder, items), vary);
}

}  // namespace orva3http
