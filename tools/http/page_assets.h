// The listing page's style sheet and script, built into the program.
#pragma once

#include <string_view>

namespace orva3http {

struct asset {
  std::string_view path;  // "/assets/page.js"
  const char *type;
  std::string_view body;
};

// The asset at this request path; nullptr when there is none.
const asset *find_asset(std::string_view path);

}  // namespace orva3http
