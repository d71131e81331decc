// One exchange on the connection: steps with a sticky failure, the end that
// decides what a failure means for the connection, cancelling, and the
// reconnect-and-retry of a call after a transport failure.
#include <cstdlib>
#include <cstring>

#include "internal.h"

namespace {

bool cancelled_since(unsigned cancels) { return g_cancels.load(std::memory_order_acquire) != cancels; }

// Waits before attempt n (1, 2, ...): 100 ms doubled per attempt, at most
// 2 s, in short slices so that a cancel ends the wait. false when cancelled.
bool backoff(int attempt, unsigned cancels) {
  int ms = 100;
  for (int i = 1; i < attempt && ms < 2000; i++) ms *= 2;
  if (ms > 2000) ms = 2000;
  const uint64_t end = plat_now_ms() + static_cast<uint64_t>(ms);
  for (;;) {
    if (cancelled_since(cancels)) return false;
    const uint64_t now = plat_now_ms();
    if (now >= end) return true;
    plat_sleep_ms(static_cast<int>(end - now < 10 ? end - now : 10));
  }
}

// Connects again to the last server and reopens the file that was open.
// 0, or the failure code (recorded); *final when retrying cannot help.
int restore(retry_state &r, unsigned cancels, bool *final) {
  char host[sizeof G_S.host];
  memcpy(host, G_S.host, sizeof host);
  const int d = socket_connect_locked(host, G_S.port, G_S.timeout_ms, cancels);
  if (d < 0) return d;
  if (d != r.dialect) {
    end_connection();
    *final = true;
    return set_error(ORVA3C_E_PROTO, "server changed dialect on reconnect");
  }
  if (r.open_text.p) {
    const int rc = open_file_locked(r.open_text.p);
    if (rc != 0) {
      // A reopen that the server refuses (no such file now) will not change.
      *final = load_int(G_S.connected) != 0;
      if (*final) end_connection();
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
  if (x.ok() && x.awaiting && wire_await(x.sock, x.timeout_ms) != 0) x.fail(XC_BROKEN, ORVA3C_E_IO, fail_msg);
  x.awaiting = false;
  return x.ok();
}

}  // namespace

void exchange::flush(const char *body, size_t bn) {
  if (ok() && (out_len > 0 || bn > 0)) {
    if (wire_send_request(sock, out, out_len, body, bn, timeout_ms) != 0) fail(XC_BROKEN, ORVA3C_E_IO, out_msg);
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
  if (before_recv(*this, fail_msg) && wire_recv_u32(sock, v, timeout_ms) != 0) fail(XC_BROKEN, ORVA3C_E_IO, fail_msg);
}

void exchange::recv_u64(uint64_t *v, const char *fail_msg) {
  if (before_recv(*this, fail_msg) && wire_recv_u64(sock, v, timeout_ms) != 0) fail(XC_BROKEN, ORVA3C_E_IO, fail_msg);
}

void exchange::recv_exact(unsigned char *buf, size_t n, const char *fail_msg) {
  if (before_recv(*this, fail_msg) && wire_recv_exact(sock, buf, n, timeout_ms) != 0)
    fail(XC_BROKEN, ORVA3C_E_IO, fail_msg);
}

size_t exchange::recv_some(unsigned char *buf, size_t n, size_t max, const char *fail_msg) {
  size_t got = 0;
  if (before_recv(*this, fail_msg) && wire_recv_some(sock, buf, n, max, &got, timeout_ms) != 0)
    fail(XC_BROKEN, ORVA3C_E_IO, fail_msg);
  return ok() ? got : 0;
}

size_t exchange::recv_split(unsigned char *head, size_t hn, unsigned char *body, size_t bmax, const char *fail_msg) {
  size_t got = 0;
  if (before_recv(*this, fail_msg) && wire_recv_split(sock, head, hn, body, bmax, &got, timeout_ms) != 0)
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
  char *text = wire_recv_body(sock, n, timeout_ms, &oom);
  // Out of memory before the body was read leaves it unread, as a cut-off
  // transfer does: either way the stream is out of step. The code says
  // which it was.
  if (!text) fail(XC_BROKEN, oom ? ORVA3C_E_NOMEM : ORVA3C_E_IO, oom ? "out of memory" : fail_msg);
  return text;
}

exchange exchange_begin() {
  exchange x{G_S.sock, G_S.timeout_ms, g_cancels.load(std::memory_order_acquire), XC_IN_STEP, 0, nullptr};
  return x;
}

int exchange_end(exchange &x) {
  if (x.ok()) return 0;
  if (x.state == XC_REFUSED) return set_error(x.code, "%s", x.msg);
  const bool cancelled = x.state == XC_BROKEN && cancelled_since(x.cancels);
  end_connection();
  return set_error(x.code, "%s", cancelled ? k_cancelled : x.msg);
}

int require_connected() {
  if (!G_S.connected || load_int(G_S.cancel_pending)) return set_error(ORVA3C_E_STATE, "not connected");
  return 0;
}

void end_connection() {
  plat_lock(&G_S.line_lock);
  if (G_S.sock != -1 && !G_S.fake_mode) plat_sock_close(G_S.sock);
  G_S.sock = -1;
  G_S.fake_mode = 0;
  store_int(G_S.cancel_pending, 0);
  plat_unlock(&G_S.line_lock);
  store_int(G_S.connected, 0);
  store_int(G_S.dialect, DIALECT_NONE);
  clear_items();
  reset_file_state();
}

void cancel_connection() {
  plat_lock(&G_S.line_lock);
  g_cancels.fetch_add(1, std::memory_order_acq_rel);
  store_int(G_S.cancel_pending, 1);
  if (!G_S.fake_mode) plat_sock_shutdown(G_S.sock);
  plat_unlock(&G_S.line_lock);
}

void set_line(sock_t s, int fake_mode) {
  plat_lock(&G_S.line_lock);
  G_S.sock = s;
  G_S.fake_mode = fake_mode;
  plat_unlock(&G_S.line_lock);
}

int after_failure(exchange &x, retry_state &r) {
  const bool retry = x.state == XC_BROKEN && !cancelled_since(x.cancels) && !G_S.fake_mode && !G_IO &&
                     r.attempt < G_S.reconnect;
  // Ending the connection closes the file: keep its request to reopen it.
  if (retry && r.attempt == 0 && G_S.have_file) {
    r.open_text.p = G_S.open_text;
    G_S.open_text = nullptr;
  }
  const int rc = exchange_end(x);
  if (!retry) return rc;
  for (;;) {
    r.attempt++;
    if (!backoff(r.attempt, x.cancels)) return set_error(ORVA3C_E_IO, "%s", k_cancelled);
    bool final = false;
    const int restored = restore(r, x.cancels, &final);
    if (restored == 0 && cancelled_since(x.cancels)) {
      end_connection();
      return set_error(ORVA3C_E_IO, "%s", k_cancelled);
    }
    if (restored == 0) return 0;
    if (final || r.attempt >= G_S.reconnect) return restored;
  }
}
