// The connection and port rules shared by the content handler and the
// "orva" folder-access backend.
#include "adapter.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "text.h"

int adapter_port(const char *json_text, yyjson_val *obj, const char *key) {
  yyjson_val *v = yyjson_obj_get(obj, key);
  long long port = k_default_port;
  if (yyjson_is_uint(v)) {
    const uint64_t u = yyjson_get_uint(v);
    port = u > 65535 ? 0 : static_cast<long long>(u);
  } else if (yyjson_is_sint(v)) {
    port = yyjson_get_sint(v);
  } else if (yyjson_is_str(v)) {
    errno = 0;
    port = strtoll(yyjson_get_str(v), nullptr, 10);
    if (errno == ERANGE) port = 0;
  } else if (yyjson_is_real(v) && json_member_is_huge_integer(json_text, key)) {
    // An integer too large for 64 bits reads as a real: no port, not the
    // default.
    port = 0;
  }
  return port >= 1 && port <= 65535 ? static_cast<int>(port) : 0;
}

int adapter_connect(const char *host, int port) {
  return orva3c_connect(host, port, client_view::timeout_ms());
}

int adapter_reconnect() {
  // The client keeps the last host and port readable after a disconnect;
  // copy them anyway, the connect writes them.
  char host[256];
  snprintf(host, sizeof host, "%s", client_view::host());
  const int port = client_view::port();
  orva3c_disconnect();
  return adapter_connect(host, port);
}

