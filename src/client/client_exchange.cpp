// One exchange on the connection: steps with a sticky failure, the end that
// decides what a failure means for the connection, cancelling, and the
// reconnect-and-retry of a call after a transport failure.
#include <cstdlib>
#include <cstring>

#include "connection.h"
#include "exchange.h"
#include "file.h"
#include "items.h"

namespace {

bool cancelled_since(const client &c, unsigned cancels) { return c.cancels.load(std::memory_order_acquire) != cancels; }

// Waits before attempt n (1, 2, ...): 100 ms doubled per attempt, at most
// 2 s, in short slices so that a cancel ends the wait. false when cancelled.
bool backoff(const client &c, int attempt, unsigned cancels) {
  int ms = 100;
  for (int i = 1; i < attempt && ms < 2000; i++) ms *= 2;
  if (ms > 2000) ms = 2000;
  const uint64_t end = plat_now_ms() + static_cast<uint64_t>(ms);
  for (;;) {
    if (cancelled_since(c, cancels)) return false;
    const uint64_t now = plat_now_ms();
    if (now >= end) return true;
    plat_sleep_ms(static_cast<int>(end - now < 10 ? end - now : 10));
  }
}

// Connects again to the last server and reopens the file that was open.
// 0, or the failure code (recorded); *final when retrying cannot help.
int restore(client &c, retry_state &r, unsigned cancels, bool *final) {
  char host[sizeof c.host];
  memcpy(host, c.host, sizeof host);
  const int d = socket_connect_locked(c, host, c.port, c.timeout_ms, cancels);
  if (d < 0) return d;
  if (d != r.dialect) {
    end_connection(c);
    *final = true;
    return set_error(c, ORVA3C_E_PROTO, "server changed dialect on reconnect");
  }
  if (r.open_text.p) {
    const int rc = open_file_locked(c, r.open_text.p);
    if (rc != 0) {
      // A reopen that the server refuses (no such file now) will not change.
      *final = c.connected.load(std::memory_order_acquire) != 0;
      if (*final) end_connection(c);
      return rc;
    }
  }
  return 0;
}

}  // namespace

void exchange::fail(int st, int c, const char *fail_msg) {
  if (state != XC_IN_STEP) return;
  state = st;
  code = c;
  msg = fail_msg;
}

namespace {

// Appends n bytes to the request of x, sending what was assembled first
// when they would not fit.
void put(exchange &x, const unsigned char *p, size_t n, const char *fail_msg) {
  if (!x.ok()) return;
  if (x.out_len + n > sizeof x.out) x.flush();
  if (!x.ok()) return;
  if (!x.out_msg) x.out_msg = fail_msg;
  memcpy(x.out + x.out_len, p, n);
  x.out_len += n;
}

// Before a receive: the request goes out, and the first receive after it
// waits for the reply. False when the exchange has failed.
bool before_recv(exchange &x, const char *fail_msg) {
  x.flush();
  if (x.ok() && x.awaiting && wire_await(x.line, x.timeout_ms) != 0) x.fail(XC_BROKEN, ORVA3C_E_IO, fail_msg);
  x.awaiting = false;
  return x.ok();
}

}  // namespace

void exchange::flush(const char *body, size_t bn) {
  if (ok() && (out_len > 0 || bn > 0)) {
    if (wire_send_request(line, out, out_len, body, bn, timeout_ms) != 0) fail(XC_BROKEN, ORVA3C_E_IO, out_msg);
    awaiting = true;
  }
  out_len = 0;
  out_msg = nullptr;
}

void exchange::send_action(int32_t action, const char *fail_msg) { send_u32(static_cast<uint32_t>(action), fail_msg); }

void exchange::send_u32(uint32_t v, const char *fail_msg) {
  unsigned char b[4];
  be32_put(b, v);
  put(*this, b, sizeof b, fail_msg);
}

void exchange::send_u64(uint64_t v, const char *fail_msg) {
  unsigned char b[8];
  be64_put(b, v);
  put(*this, b, sizeof b, fail_msg);
}

void exchange::send_string(const char *s, const char *fail_msg) {
  const size_t n = s ? strlen(s) : 0;
  // A length that the u32 prefix cannot carry is refused before anything is
  // sent.
  if (ok() && n > UINT32_MAX) fail(XC_BROKEN, ORVA3C_E_IO, fail_msg);
  send_u32(static_cast<uint32_t>(n), fail_msg);
  if (!ok() || n == 0) return;
  if (out_len + n <= sizeof out) {
    put(*this, reinterpret_cast<const unsigned char *>(s), n, fail_msg);
  } else {
    flush(s, n);
  }
}

void exchange::recv_u32(uint32_t *v, const char *fail_msg) {
  if (before_recv(*this, fail_msg) && wire_recv_u32(line, v, timeout_ms) != 0) fail(XC_BROKEN, ORVA3C_E_IO, fail_msg);
}

void exchange::recv_u64(uint64_t *v, const char *fail_msg) {
  if (before_recv(*this, fail_msg) && wire_recv_u64(line, v, timeout_ms) != 0) fail(XC_BROKEN, ORVA3C_E_IO, fail_msg);
}

void exchange::recv_exact(unsigned char *buf, size_t n, const char *fail_msg) {
  if (before_recv(*this, fail_msg) && wire_recv_exact(line, buf, n, timeout_ms) != 0)
    fail(XC_BROKEN, ORVA3C_E_IO, fail_msg);
}

size_t exchange::recv_some(unsigned char *buf, size_t n, size_t max, const char *fail_msg) {
  size_t got = 0;
  if (before_recv(*this, fail_msg) && wire_recv_some(line, buf, n, max, &got, timeout_ms) != 0)
    fail(XC_BROKEN, ORVA3C_E_IO, fail_msg);
  return ok() ? got : 0;
}

size_t exchange::recv_split(unsigned char *head, size_t hn, unsigned char *body, size_t bmax, const char *fail_msg) {
  size_t got = 0;
  if (before_recv(*this, fail_msg) && wire_recv_split(line, head, hn, body, bmax, &got, timeout_ms) != 0)
    fail(XC_BROKEN, ORVA3C_E_IO, fail_msg);
  return ok() ? got : 0;
}

char *exchange::recv_string(uint32_t limit, const char *fail_msg) {
  uint32_t n = 0;
  recv_u32(&n, fail_msg);
  if (ok() && n > limit) fail(XC_MISREAD, ORVA3C_E_IO, fail_msg);
  return recv_body(n, fail_msg);
}

char *exchange::recv_body(uint32_t n, const char *fail_msg) {
  if (!before_recv(*this, fail_msg)) return nullptr;
  bool oom = false;
  char *text = wire_recv_body(line, n, timeout_ms, &oom);
  // Out of memory before the body was read leaves it unread, as a cut-off
  // transfer does: either way the stream is out of step. The code says
  // which it was.
  if (!text) fail(XC_BROKEN, oom ? ORVA3C_E_NOMEM : ORVA3C_E_IO, oom ? "out of memory" : fail_msg);
  return text;
}

exchange exchange_begin(client &c) {
  exchange x{wire_line{c.sock, c.io, &c.fake}, c.timeout_ms, c.cancels.load(std::memory_order_acquire), XC_IN_STEP, 0, nullptr};
  return x;
}

int exchange_end(client &c, exchange &x) {
  if (x.ok()) return 0;
  if (x.state == XC_REFUSED) return set_error(c, x.code, "%s", x.msg);
  const bool cancelled = x.state == XC_BROKEN && cancelled_since(c, x.cancels);
  end_connection(c);
  return set_error(c, x.code, "%s", cancelled ? k_cancelled : x.msg);
}

int require_connected(client &c) {
  if (!c.connected || c.cancel_pending.load(std::memory_order_acquire)) return set_error(c, ORVA3C_E_STATE, "not connected");
  return 0;
}

void end_connection(client &c) {
  plat_lock(&c.line_lock);
  if (c.sock != -1 && !c.fake_mode) plat_sock_close(c.sock);
  c.sock = -1;
  c.fake_mode = 0;
  c.cancel_pending.store(0, std::memory_order_release);
  plat_unlock(&c.line_lock);
  c.connected.store(0, std::memory_order_release);
  c.dialect.store(DIALECT_NONE, std::memory_order_release);
  clear_items(c);
  reset_file_state(c);
}

void cancel_connection(client &c) {
  plat_lock(&c.line_lock);
  c.cancels.fetch_add(1, std::memory_order_acq_rel);
  c.cancel_pending.store(1, std::memory_order_release);
  if (!c.fake_mode) plat_sock_shutdown(c.sock);
  plat_unlock(&c.line_lock);
}

void set_line(client &c, sock_t s, int fake_mode) {
  plat_lock(&c.line_lock);
  c.sock = s;
  c.fake_mode = fake_mode;
  plat_unlock(&c.line_lock);
}

int after_failure(client &c, exchange &x, retry_state &r) {
  const bool retry = x.state == XC_BROKEN && !cancelled_since(c, x.cancels) && !c.fake_mode && !c.io &&
                     r.attempt < c.reconnect;
  // Ending the connection closes the file: keep its request to reopen it.
  if (retry && r.attempt == 0 && c.have_file) {
    r.open_text.p = c.open_text;
    c.open_text = nullptr;
  }
  const int rc = exchange_end(c, x);
  if (!retry) return rc;
  for (;;) {
    r.attempt++;
    if (!backoff(c, r.attempt, x.cancels)) return set_error(c, ORVA3C_E_IO, "%s", k_cancelled);
    bool final = false;
    const int restored = restore(c, r, x.cancels, &final);
    if (restored == 0 && cancelled_since(c, x.cancels)) {
      end_connection(c);
      return set_error(c, ORVA3C_E_IO, "%s", k_cancelled);
    }
    if (restored == 0) return 0;
    if (final || r.attempt >= c.reconnect) return restored;
  }
}
