// Wire framing: big-endian values and length-prefixed strings over the
// socket or over the installed transport hook table.
#include <errno.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstdlib>
#include <cstring>

#include "internal.h"

const orva3c_io *G_IO = nullptr;

namespace {

// The socket loop shared by both directions: wait for readiness, transfer
// what the socket takes, retry a call cut short by a signal (the wait itself
// resumes after a signal). Each wait is bounded by timeout_ms; the whole
// transfer is not.
template <typename Io>
int sock_transfer(sock_t s, int want, size_t n, int timeout_ms, Io io) {
  size_t off = 0;
  while (off < n) {
    if (plat_poll1(s, want, timeout_ms) <= 0) return -1;
    ssize_t r = io(off);
    if (r > 0) {
      off += static_cast<size_t>(r);
    } else if (r < 0 && errno == EINTR) {
      continue;
    } else {
      return -1;
    }
  }
  return 0;
}

int sock_send_all(sock_t s, const unsigned char *buf, size_t n, int timeout_ms) {
  return sock_transfer(s, 2, n, timeout_ms, [&](size_t off) { return send(s, buf + off, n - off, MSG_NOSIGNAL); });
}

int sock_recv_exact(sock_t s, unsigned char *buf, size_t n, int timeout_ms) {
  return sock_transfer(s, 1, n, timeout_ms, [&](size_t off) { return recv(s, buf + off, n - off, 0); });
}

}  // namespace

int wire_send_all(sock_t s, const unsigned char *buf, size_t n, int timeout_ms) {
  const orva3c_io *io = G_IO;
  if (io && io->send_all) return io->send_all(s, buf, n, timeout_ms);
  return sock_send_all(s, buf, n, timeout_ms);
}

int wire_recv_exact(sock_t s, unsigned char *buf, size_t n, int timeout_ms) {
  const orva3c_io *io = G_IO;
  if (io && io->recv_exact) return io->recv_exact(s, buf, n, timeout_ms);
  return sock_recv_exact(s, buf, n, timeout_ms);
}

int wire_send_action(sock_t s, int32_t action, int timeout_ms) {
  return wire_send_u32(s, static_cast<uint32_t>(action), timeout_ms);
}

int wire_send_u32(sock_t s, uint32_t v, int timeout_ms) {
  unsigned char b[4];
  be32_put(b, v);
  return wire_send_all(s, b, sizeof b, timeout_ms);
}

int wire_send_u64(sock_t s, uint64_t v, int timeout_ms) {
  unsigned char b[8];
  be64_put(b, v);
  return wire_send_all(s, b, sizeof b, timeout_ms);
}

int wire_send_string(sock_t s, const char *str, int timeout_ms) {
  size_t n = str ? strlen(str) : 0;
  // A length that the u32 prefix cannot carry is refused before anything is
  // sent.
  if (n > UINT32_MAX) return -1;
  if (wire_send_u32(s, static_cast<uint32_t>(n), timeout_ms) != 0) return -1;
  if (n == 0) return 0;
  if (wire_send_all(s, reinterpret_cast<const unsigned char *>(str), n, timeout_ms) != 0) return -1;
  return 0;
}

int wire_recv_u32(sock_t s, uint32_t *out, int timeout_ms) {
  unsigned char b[4];
  if (wire_recv_exact(s, b, sizeof b, timeout_ms) != 0) return -1;
  *out = be32_get(b);
  return 0;
}

int wire_recv_u64(sock_t s, uint64_t *out, int timeout_ms) {
  unsigned char b[8];
  if (wire_recv_exact(s, b, sizeof b, timeout_ms) != 0) return -1;
  *out = be64_get(b);
  return 0;
}

char *wire_recv_body(sock_t s, uint32_t n, int timeout_ms, bool *oom) {
  char *p = static_cast<char *>(mem_malloc(static_cast<size_t>(n) + 1));
  if (oom) *oom = !p;
  if (!p) return nullptr;
  if (n > 0 && wire_recv_exact(s, reinterpret_cast<unsigned char *>(p), n, timeout_ms) != 0) {
    free(p);
    return nullptr;
  }
  p[n] = '\0';
  return p;
}

int wire_recv_string(sock_t s, char **out, unsigned int max_string, int timeout_ms) {
  uint32_t n = 0;
  if (wire_recv_u32(s, &n, timeout_ms) != 0) return -1;
  if (n > max_string) return -1;
  char *p = wire_recv_body(s, n, timeout_ms);
  if (!p) return -1;
  *out = p;
  return 0;
}

const char *wire_dialect_name(int d) {
  switch (d) {
    case DIALECT_CORE: return "core";
    case DIALECT_CLI: return "cli";
    case DIALECT_STORE: return "store";
    case DIALECT_UNKNOWN: return "unknown";
    default: return "none";
  }
}
