// Which handler answers a request path.
#pragma once

#include <string_view>

#include "http_exchange.h"

namespace orva3http {

// "/" and /b/ listings, /f/ files, /s/ subtitle lists, /v/ WebVTT, and the
// page's assets; url is the path as sent (its escapes still in it).
MHD_Result route(exchange &x, std::string_view url, std::string_view method);

}  // namespace orva3http
