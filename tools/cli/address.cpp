// Server addresses as URLs write them: names, IPv4 addresses, IPv6 in
// brackets (with a zone: "[fe80::1%lo]"), or a bare IPv6 literal.
#include <cstddef>

#include "cli.h"

namespace orva3cli {

namespace {

bool read_port(const std::string &text, int *port, std::string *err) {
  // An empty text is refused too, so "host:" is an error and not the default port. On failure the
  // port keeps its value.
  long long p = 0;
  if (!parse_number(text, 1, 65535, &p)) {
    *err = "bad port '" + text + "' (1..65535)";
    return false;
  }
  *port = static_cast<int>(p);
  return true;
}

}  // namespace

bool parse_target(const std::string &text, target *out, std::string *err) {
  // Set first, so it stands whenever the text names no port.
  out->port = k_default_port;
  std::string rest;
  if (!text.empty() && text[0] == '[') {
    const size_t close = text.find(']');
    if (close == std::string::npos) {
      *err = "bad address '" + text + "' (no closing ']')";
      return false;
    }
    // For "[::1]:80" the bracket closes at 4, which gives the host "::1" and the rest ":80".
    out->host = text.substr(1, close - 1);
    rest = text.substr(close + 1);
    if (!rest.empty() && rest[0] != ':') {
      *err = "bad address '" + text + "' (expected ':PORT' after ']')";
      return false;
    }
  } else if (text.find(':') != text.rfind(':')) {
    out->host = text;  // more than one colon: an IPv6 literal without a port
  } else {
    const size_t colon = text.find(':');
    out->host = text.substr(0, colon);
    // The colon stays in the rest, to tell "host:" (a bad port) from "host" (the default port).
    if (colon != std::string::npos) rest = text.substr(colon);
  }
  if (out->host.empty()) {
    *err = "no host in '" + text + "' (HOST[:PORT], [IPV6]:PORT)";
    return false;
  }
  return rest.empty() || read_port(rest.substr(1), &out->port, err);
}

// Looks at the form alone and does not check the port: "h:80" and "[::1]:80" name one, "::1" does
// not.
bool names_port(const std::string &text) {
  if (!text.empty() && text[0] == '[') return text.find("]:") != std::string::npos;
  return text.find(':') != std::string::npos && text.find(':') == text.rfind(':');
}

std::string host_port(const std::string &host, int port) {
  // Expects the host without brackets, as parse_target stores it; "::1" and 80 give "[::1]:80".
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::string host_port(const target &t) { return host_port(t.host, t.port); }

}  // namespace orva3cli
