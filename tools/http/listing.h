// Folder listings: the HTML page (folders then files, sizes, dates,
// breadcrumbs, a search box, a player) and the same entries as JSON.
#pragma once

#include <string>
#include <vector>

#include "http_exchange.h"

namespace orva3http {

// GET/HEAD / and /b/FOLDER: HTML, or JSON when the client accepts
// application/json.
MHD_Result serve_listing(exchange &x, const std::string &folder);

// The page for a folder ("" = the top level) and its visible entries.
std::string listing_html(const std::string &folder, const std::vector<remote_item> &items);
// [{"name","path","folder","size","modified","url"[,"type"]}], size and
// modified -1 when not known.
std::string listing_json(const std::vector<remote_item> &items);

}  // namespace orva3http
