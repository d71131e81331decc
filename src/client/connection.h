// Connection and handshake (client_conn.cpp). Private to the client.
#pragma once

#include <cstddef>

#include "client_state.h"

// Classifies a greeting into *dialect, *version and platform (pn bytes).
// 0, or ORVA3C_E_NOMEM when it could not be parsed for want of memory.
int parse_handshake(const char *raw, int *dialect, int *version, char *platform, size_t pn);
// Connects over a socket and handshakes, under the client lock: the dialect,
// or the failure code (recorded).
int socket_connect_locked(client &c, const char *host, int port, int timeout_ms, unsigned cancels);

// The orva3c_connect and orva3c_disconnect of a record.
int client_connect(client &c, const char *host, int port, int timeout_ms);
void client_disconnect(client &c);
