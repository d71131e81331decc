// Connection and handshake (client_conn.cpp). Private to the client.
#pragma once

#include <cstddef>

#include <cstdint>

#include "exchange.h"

// Classifies a greeting into *dialect, *version and platform (pn bytes).
// 0, or ORVA3C_E_NOMEM when it could not be parsed for want of memory.
int parse_handshake(const char *raw, int *dialect, int *version, char *platform, size_t pn);
// Connects over a socket and handshakes, under the client lock: the dialect,
// or the failure code (recorded). A cancel since `cancels` ends it, however
// far it got.
int socket_connect_locked(client &c, const char *host, int port, int timeout_ms, unsigned cancels);

// The orva3c_connect and orva3c_disconnect of a record.
int client_connect(client &c, const char *host, int port, int timeout_ms);
void client_disconnect(client &c);

// A new line for a seek: connects to the connection's server, makes it the
// connection's line in x (what was in flight on the old one goes with it)
// and assembles the greeting, the open file's reopening and its Size in x,
// to go out with x's next request; *connect_us gets what connecting took.
// -1 (nothing changed) when the line cannot be made within connect_ms.
int line_swap_begin(client &c, exchange &x, int connect_ms, uint64_t *connect_us);
// Receives the replies line_swap_begin asked for, before any other: another
// dialect, a missing file or another size fail x out of step.
void line_swap_finish(client &c, exchange &x);
