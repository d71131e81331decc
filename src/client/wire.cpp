// Wire framing: big-endian values and length-prefixed strings over the
// socket or over the installed transport hook table.
#include <errno.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstdlib>
#include <cstring>

#include "alloc.h"
#include "wire.h"

namespace {

// The socket loops: a transfer is tried first and waits for readiness only
// when the socket took or gave less than asked (its buffer was full, or
// empty, at that moment), so a request costs one send and a reply that is
// already there one receive. A call cut short by a signal is retried at
// once (a wait itself resumes after a signal). Each wait is bounded by
// timeout_ms; the whole transfer is not.

// Sends a then b, as one send when the socket takes them.
int sock_send_parts(sock_t s, const unsigned char *a, size_t an, const unsigned char *b, size_t bn,
                    int timeout_ms) {
  bool wait = false;
  while (an + bn > 0) {
    if (wait && plat_poll1(s, 2, timeout_ms) <= 0) return -1;
    const long r = plat_send(s, a, an, b, bn);
    if (r < 0) {
      if (!plat_interrupted() && !plat_would_block()) return -1;
      wait = !plat_interrupted();
      continue;
    }
    size_t done = static_cast<size_t>(r);
    const size_t from_a = done < an ? done : an;
    a += from_a;
    an -= from_a;
    done -= from_a;
    b += done;
    bn -= done;
    if (an == 0) {
      a = b;
      an = bn;
      b = nullptr;
      bn = 0;
    }
    wait = true;
  }
  return 0;
}

// Receives at least n bytes and, of what is already there, up to max; the
// count in *got. With an overflow buffer (extra, at most extra_max bytes),
// what arrives beyond a full buf in the same receive goes there, its count
// in *extra_got.
int sock_recv_some(sock_t s, unsigned char *buf, size_t n, size_t max, size_t *got, int timeout_ms,
                   unsigned char *extra = nullptr, size_t extra_max = 0, size_t *extra_got = nullptr) {
  size_t off = 0;
  size_t over = 0;
  bool wait = false;
  while (off < n) {
    if (wait && plat_poll1(s, 1, timeout_ms) <= 0) return -1;
    const long r = plat_recv(s, buf + off, max - off, extra, extra_max);
    if (r == 0) return -1;  // the peer closed
    if (r < 0) {
      if (!plat_interrupted() && !plat_would_block()) return -1;
      wait = !plat_interrupted();
      continue;
    }
    const size_t k = static_cast<size_t>(r);
    if (k > max - off) over = k - (max - off);
    off = k > max - off ? max : off + k;
    wait = true;
  }
  *got = off;
  if (extra_got) *extra_got = over;
  return 0;
}

int sock_recv_exact(sock_t s, unsigned char *buf, size_t n, int timeout_ms) {
  size_t got = 0;
  return sock_recv_some(s, buf, n, n, &got, timeout_ms);
}

}  // namespace

int wire_send_all(const wire_line &l, const unsigned char *buf, size_t n, int timeout_ms) {
  const orva3c_io *io = l.io;
  if (io && io->send_all) return io->send_all(l.ctx, buf, n, timeout_ms);
  return sock_send_parts(l.sock, buf, n, nullptr, 0, timeout_ms);
}

int wire_send_request(const wire_line &l, const unsigned char *head, size_t hn, const char *body, size_t bn, int timeout_ms) {
  const auto *b = reinterpret_cast<const unsigned char *>(body);
  const orva3c_io *io = l.io;
  if (io && io->send_all) {
    int rc = io->send_all(l.ctx, head, hn, timeout_ms);
    return rc != 0 || bn == 0 ? rc : io->send_all(l.ctx, b, bn, timeout_ms);
  }
  return sock_send_parts(l.sock, head, hn, b, bn, timeout_ms);
}

int wire_recv_some(const wire_line &l, unsigned char *buf, size_t n, size_t max, size_t *got, int timeout_ms) {
  const orva3c_io *io = l.io;
  if (io && io->recv_exact) {
    *got = n;
    return io->recv_exact(l.ctx, buf, n, timeout_ms);
  }
  return sock_recv_some(l.sock, buf, n, max, got, timeout_ms);
}

int wire_recv_split(const wire_line &l, unsigned char *head, size_t hn, unsigned char *body, size_t bmax, size_t *got,
                    int timeout_ms) {
  *got = 0;
  const orva3c_io *io = l.io;
  if (io && io->recv_exact) return io->recv_exact(l.ctx, head, hn, timeout_ms);
  size_t head_got = 0;
  return sock_recv_some(l.sock, head, hn, hn, &head_got, timeout_ms, body, bmax, got);
}

int wire_await(const wire_line &l, int timeout_ms) {
  const orva3c_io *io = l.io;
  if (io && io->recv_exact) return 0;
  return plat_poll1(l.sock, 1, timeout_ms) > 0 ? 0 : -1;
}

int wire_recv_exact(const wire_line &l, unsigned char *buf, size_t n, int timeout_ms) {
  const orva3c_io *io = l.io;
  if (io && io->recv_exact) return io->recv_exact(l.ctx, buf, n, timeout_ms);
  return sock_recv_exact(l.sock, buf, n, timeout_ms);
}

int wire_send_action(const wire_line &l, int32_t action, int timeout_ms) {
  return wire_send_u32(l, static_cast<uint32_t>(action), timeout_ms);
}

int wire_send_u32(const wire_line &l, uint32_t v, int timeout_ms) {
  unsigned char b[4];
  be32_put(b, v);
  return wire_send_all(l, b, sizeof b, timeout_ms);
}

int wire_send_u64(const wire_line &l, uint64_t v, int timeout_ms) {
  unsigned char b[8];
  be64_put(b, v);
  return wire_send_all(l, b, sizeof b, timeout_ms);
}

int wire_send_string(const wire_line &l, const char *str, int timeout_ms) {
  size_t n = str ? strlen(str) : 0;
  // A length that the u32 prefix cannot carry is refused before anything is
  // sent.
  if (n > UINT32_MAX) return -1;
  if (wire_send_u32(l, static_cast<uint32_t>(n), timeout_ms) != 0) return -1;
  if (n == 0) return 0;
  if (wire_send_all(l, reinterpret_cast<const unsigned char *>(str), n, timeout_ms) != 0) return -1;
  return 0;
}

int wire_recv_u32(const wire_line &l, uint32_t *out, int timeout_ms) {
  unsigned char b[4];
  if (wire_recv_exact(l, b, sizeof b, timeout_ms) != 0) return -1;
  *out = be32_get(b);
  return 0;
}

int wire_recv_u64(const wire_line &l, uint64_t *out, int timeout_ms) {
  unsigned char b[8];
  if (wire_recv_exact(l, b, sizeof b, timeout_ms) != 0) return -1;
  *out = be64_get(b);
  return 0;
}

char *wire_recv_body(const wire_line &l, uint32_t n, int timeout_ms, bool *oom) {
  char *p = static_cast<char *>(mem_malloc(static_cast<size_t>(n) + 1));
  if (oom) *oom = !p;
  if (!p) return nullptr;
  if (n > 0 && wire_recv_exact(l, reinterpret_cast<unsigned char *>(p), n, timeout_ms) != 0) {
    free(p);
    return nullptr;
  }
  p[n] = '\0';
  return p;
}

int wire_recv_string(const wire_line &l, char **out, unsigned int max_string, int timeout_ms) {
  uint32_t n = 0;
  if (wire_recv_u32(l, &n, timeout_ms) != 0) return -1;
  if (n > max_string) return -1;
  char *p = wire_recv_body(l, n, timeout_ms);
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
