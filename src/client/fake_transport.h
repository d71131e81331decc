// The scripted in-memory transport (io_fake.cpp). Private to the client.
#pragma once

#include <cstddef>

#include "wire.h"

extern const orva3c_io g_fio;
int fake_install();
void fake_reset_all();
int fake_client_copy(unsigned char *out, int cap);
int fake_feed(const unsigned char *data, size_t n);  // 0, or -1 out of memory
int fake_recv(sock_t s, unsigned char *buf, size_t n, int timeout_ms);
int fake_send(sock_t s, const unsigned char *buf, size_t n, int timeout_ms);
// Allocated size of the capture (for tests).
size_t fake_capture_capacity();
// Receive-failure counter of the fake transport.
extern int FAKE_FAIL_AFTER;
