// The scripted in-memory transport: receives are served from a script of
// server bytes, sends are appended to a capture.
#include <cstdlib>
#include <cstring>

#include "alloc.h"
#include "fake_transport.h"

namespace {

void empty_buffers(fake_transport &f) {
  free(f.srv);
  free(f.cli);
  f = fake_transport{};
}

}  // namespace

const orva3c_io g_fio = {fake_recv, fake_send};

int fake_install(client &c) {
  empty_buffers(c.fake);
  c.io = &g_fio;
  return 0;
}

void fake_reset_all(client &c) {
  empty_buffers(c.fake);
  c.io = nullptr;
}

int fake_recv(void *fake, unsigned char *buf, size_t n, int) {
  auto &f = *static_cast<fake_transport *>(fake);
  if (f.fail_after < 0) return -1;
  // A positive counter lets that many receives through; the one that uses
  // it up switches to failing every receive.
  if (f.fail_after > 0 && --f.fail_after == 0) f.fail_after = -1;
  size_t have = f.srv_n - f.srv_off;
  if (have == 0) return -1;
  size_t take = have < n ? have : n;
  memcpy(buf, f.srv + f.srv_off, take);
  f.srv_off += take;
  if (take < n) memset(buf + take, 0, n - take);
  return 0;
}

int fake_send(void *fake, const unsigned char *buf, size_t n, int) {
  auto &f = *static_cast<fake_transport *>(fake);
  size_t need = f.cli_n + n;
  if (need > f.cli_cap) {
    size_t cap = f.cli_cap ? f.cli_cap : 4096;
    while (cap < need) cap *= 2;
    void *p = mem_realloc(f.cli, cap);
    if (!p) return -1;
    f.cli = static_cast<unsigned char *>(p);
    f.cli_cap = cap;
  }
  if (n) memcpy(f.cli + f.cli_n, buf, n);
  f.cli_n = need;
  return 0;
}

int fake_feed(client &c, const unsigned char *data, size_t n) {
  fake_transport &f = c.fake;
  void *p = mem_realloc(f.srv, f.srv_n + n);
  if (!p) return -1;
  f.srv = static_cast<unsigned char *>(p);
  memcpy(f.srv + f.srv_n, data, n);
  f.srv_n += n;
  return 0;
}

void fake_fail_after(client &c, int n) { c.fake.fail_after = n; }

int fake_client_copy(const client &c, unsigned char *out, int cap) {
  if (!out || cap < 0) return -1;
  const fake_transport &f = c.fake;
  size_t count = f.cli_n < static_cast<size_t>(cap) ? f.cli_n : static_cast<size_t>(cap);
  if (count) memcpy(out, f.cli, count);
  return static_cast<int>(count);
}

size_t fake_capture_capacity(const client &c) { return c.fake.cli_cap; }
int fake_fail_counter(const client &c) { return c.fake.fail_after; }
