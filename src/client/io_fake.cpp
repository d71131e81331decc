// The scripted in-memory transport: receives are served from a script of
// server bytes, sends are appended to a capture.
#include <cstdlib>
#include <cstring>

#include "internal.h"

namespace {

unsigned char *FAKE_SRV = nullptr;
size_t FAKE_SRV_N = 0;
size_t FAKE_SRV_OFF = 0;
unsigned char *FAKE_CLI = nullptr;
size_t FAKE_CLI_N = 0;
size_t FAKE_CLI_CAP = 0;

void empty_buffers() {
  free(FAKE_SRV);
  FAKE_SRV = nullptr;
  FAKE_SRV_N = FAKE_SRV_OFF = 0;
  free(FAKE_CLI);
  FAKE_CLI = nullptr;
  FAKE_CLI_N = FAKE_CLI_CAP = 0;
  FAKE_FAIL_AFTER = 0;
}

}  // namespace

int FAKE_FAIL_AFTER = 0;

const orva3c_io g_fio = {fake_recv, fake_send};

int fake_install() {
  empty_buffers();
  G_IO = &g_fio;
  return 0;
}

void fake_reset_all() {
  empty_buffers();
  G_IO = nullptr;
}

int fake_recv(sock_t, unsigned char *buf, size_t n, int) {
  if (FAKE_FAIL_AFTER < 0) return -1;
  // A positive counter lets that many receives through; the one that uses
  // it up switches to failing every receive.
  if (FAKE_FAIL_AFTER > 0 && --FAKE_FAIL_AFTER == 0) FAKE_FAIL_AFTER = -1;
  size_t have = FAKE_SRV_N - FAKE_SRV_OFF;
  if (have == 0) return -1;
  size_t take = have < n ? have : n;
  memcpy(buf, FAKE_SRV + FAKE_SRV_OFF, take);
  FAKE_SRV_OFF += take;
  if (take < n) memset(buf + take, 0, n - take);
  return 0;
}

int fake_send(sock_t, const unsigned char *buf, size_t n, int) {
  size_t need = FAKE_CLI_N + n;
  if (need > FAKE_CLI_CAP) {
    size_t cap = FAKE_CLI_CAP ? FAKE_CLI_CAP : 4096;
    while (cap < need) cap *= 2;
    void *p = mem_realloc(FAKE_CLI, cap);
    if (!p) return -1;
    FAKE_CLI = static_cast<unsigned char *>(p);
    FAKE_CLI_CAP = cap;
  }
  if (n) memcpy(FAKE_CLI + FAKE_CLI_N, buf, n);
  FAKE_CLI_N = need;
  return 0;
}

int fake_feed(const unsigned char *data, size_t n) {
  void *p = mem_realloc(FAKE_SRV, FAKE_SRV_N + n);
  if (!p) return -1;
  FAKE_SRV = static_cast<unsigned char *>(p);
  memcpy(FAKE_SRV + FAKE_SRV_N, data, n);
  FAKE_SRV_N += n;
  return 0;
}

int fake_client_copy(unsigned char *out, int cap) {
  if (!out || cap < 0) return -1;
  size_t count = FAKE_CLI_N < static_cast<size_t>(cap) ? FAKE_CLI_N : static_cast<size_t>(cap);
  if (count) memcpy(out, FAKE_CLI, count);
  return static_cast<int>(count);
}

size_t fake_capture_capacity() { return FAKE_CLI_CAP; }
