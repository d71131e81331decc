// Names made safe for each place the gateway writes them: HTML text and
// attributes, URL paths; and request paths read back into names.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orva3http {

// &, <, >, " and ' as character references: safe in text and in quoted
// attribute values.
std::string html_escape(std::string_view s);
// Every byte but the unreserved ones (A-Z a-z 0-9 - . _ ~) and '/' as %XX,
// so that each segment of a path reads back as exactly its name.
std::string url_path(std::string_view path);
// Decodes %XX escapes of a request path. nullopt for a malformed escape or
// an encoded NUL.
std::optional<std::string> percent_decode(std::string_view s);
// The server's full name for a decoded request path below a prefix: slashes
// collapsed, none leading or trailing. nullopt when a component starts with
// "." (hidden names, "." and ".."), which are answered as missing.
std::optional<std::string> remote_name(std::string_view decoded);
// "512 B", "1.5 KiB", "3.2 MiB", ...
std::string human_size(long long bytes);
// "2023-11-14 22:13" (UTC) for seconds since 1970; "" when unknown (< 0).
std::string human_time(long long t);

}  // namespace orva3http
