// Connections for the handler and the mapping of client codes to status
// codes.
#include <cstring>

#include "handler_internal.h"

bool handler_same_server(const char *host, int port) {
  return G_S.connected && G_S.port == port && strcmp(G_S.host, host) == 0;
}

int handler_connect(const char *host, int port) {
  ensure_init();
  const int rc = orva3c_connect(host, port, G_S.timeout_ms);
  return rc < 0 ? zelko_from_connect(rc) : ZELKO_OK;
}

int zelko_from_connect(int client_code) {
  // Out of memory is no network failure: the answer cannot be produced.
  if (client_code == ORVA3C_E_NOMEM) return ZELKO_E_PROTOCOL;
  return client_code == ORVA3C_E_ARG ? ZELKO_E_CONFIG : ZELKO_E_NETWORK;
}

int zelko_from_browse(int client_code) {
  switch (client_code) {
    case ORVA3C_E_NOFILE: return ZELKO_E_NOTFOUND;
    case ORVA3C_E_STATE:
    case ORVA3C_E_IO: return ZELKO_E_NETWORK;
    default: return ZELKO_E_PROTOCOL;
  }
}
