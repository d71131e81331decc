// The scripted in-memory transport (io_fake.cpp): receives are served from
// a script of server bytes, sends are appended to a capture. Its state is
// the record's `fake`. Private to the client.
#pragma once

#include <cstddef>

#include "client_state.h"

// The hook table; its context is a record's fake_transport.
extern const orva3c_io g_fio;
// Empties the script and the capture and installs the table on c.
int fake_install(client &c);
// Empties them and goes back to real sockets.
void fake_reset_all(client &c);
// Copies up to cap bytes of the capture into out: the count, or -1 for a
// null out or a negative cap.
int fake_client_copy(const client &c, unsigned char *out, int cap);
// Appends n bytes to the script: 0, or -1 out of memory.
int fake_feed(client &c, const unsigned char *data, size_t n);
// Receives that succeed before every receive fails: n > 0 lets n through,
// 0 lifts the limit, n < 0 fails at once.
void fake_fail_after(client &c, int n);
// The hooks themselves (fake: the fake_transport).
int fake_recv(void *fake, unsigned char *buf, size_t n, int timeout_ms);
int fake_send(void *fake, const unsigned char *buf, size_t n, int timeout_ms);
// Allocated size of the capture, and the receive-failure counter (for
// tests).
size_t fake_capture_capacity(const client &c);
int fake_fail_counter(const client &c);
