// One request/reply exchange on the connection and the retry of a call
// (client_exchange.cpp). Private to the client.
#pragma once

#include <cstddef>
#include <cstdint>

#include "client_state.h"

// Where an exchange stands.
enum exchange_state : int {
  XC_IN_STEP = 0,  // every step so far succeeded
  XC_REFUSED,      // a reply read whole was refused: the stream is in step
  XC_BROKEN,       // a transfer failed part-way (send, receive, timeout, close)
  XC_MISREAD,      // a reply was refused part-way: the stream is out of step
};

// One request/reply exchange on the connection, run under the client lock.
// The first failed step is kept and makes every later step a no-op; the
// exchange's end decides what the failure means for the connection.
// Sending steps only assemble the request; it goes out whole, with one
// send, before the next receiving step (or at flush). The first receive
// after a request went out waits for readiness first, since its reply
// cannot be there yet; later receives try first.
struct exchange {
  wire_line line;
  int timeout_ms;
  unsigned cancels;  // the record's cancel count when the exchange began
  int state;
  int code;
  const char *msg;
  unsigned char out[128] = {};    // the request being assembled
  size_t out_len = 0;
  const char *out_msg = nullptr;  // failure message of its first step
  bool awaiting = false;          // a request went out; nothing received since

  bool ok() const { return state == XC_IN_STEP; }
  // Sends what was assembled (and a string body of bn bytes at body after
  // it); the next receive waits first.
  void flush(const char *body = nullptr, size_t bn = 0);
  // Replies sent for earlier are in flight: the next receive tries first.
  void expect_data() { awaiting = false; }
  // At least n bytes into buf and, of what has arrived, up to max; returns
  // the count (see wire_recv_some).
  size_t recv_some(unsigned char *buf, size_t n, size_t max, const char *fail_msg);
  // A length word and what follows of the data it announces, up to bmax
  // bytes into body; returns how many body bytes came (see wire_recv_split).
  size_t recv_split(unsigned char *head, size_t hn, unsigned char *body, size_t bmax, const char *fail_msg);
  void send_action(int32_t action, const char *fail_msg);
  void send_u32(uint32_t v, const char *fail_msg);
  void send_u64(uint64_t v, const char *fail_msg);
  void send_string(const char *s, const char *fail_msg);
  void recv_u32(uint32_t *v, const char *fail_msg);
  void recv_u64(uint64_t *v, const char *fail_msg);
  void recv_exact(unsigned char *buf, size_t n, const char *fail_msg);
  // A length-prefixed string; a length over limit is refused before its
  // body is read (the stream is then out of step). Null after any failure.
  char *recv_string(uint32_t limit, const char *fail_msg);
  // The n bytes of a string whose length was received (malloc'ed text).
  char *recv_body(uint32_t n, const char *fail_msg);
  void fail(int state, int code, const char *fail_msg);
};

// Starts an exchange on the current connection.
exchange exchange_begin(client &c);
// The failure message of a call whose wait a disconnect or close ended.
constexpr const char *k_cancelled = "cancelled by disconnect";
// Ends an exchange: 0 when it stayed in step; otherwise records its failure
// and returns the code, ending the connection when the stream is out of step
// (a cancelled wait is reported as "cancelled by disconnect").
int exchange_end(client &c, exchange &x);
// The entry check of every call on the connection, under the client lock:
// 0, or "not connected" recorded and returned.
int require_connected(client &c);
// Ends the connection as disconnect does, under the client lock.
void end_connection(client &c);
// Wakes an exchange waiting on the connection (no client lock needed).
void cancel_connection(client &c);
// Installs the connection's descriptor and mode (under the client lock), as
// a cancelling thread sees them.
void set_line(client &c, sock_t s, int fake_mode);
// What a call keeps across its attempts.
struct retry_state {
  int attempt = 0;
  int dialect = 0;        // the dialect every reconnect must find again
  heap_text open_text;    // the open file's request, taken when the connection ends
};
// Ends the failed exchange x. 0 when the call is to run again on a new
// connection (reconnected, file reopened); otherwise the failure code, with
// the failure recorded.
int after_failure(client &c, exchange &x, retry_state &r);

// Runs a call's exchange under the client lock held by the caller: the
// entry check, then fn(exchange &) -> result. With "reconnect" set, a
// transport failure reconnects and runs fn again.
template <typename F>
int run_call(client &c, F &&fn) {
  if (int rc = require_connected(c)) return rc;
  retry_state r;
  r.dialect = c.dialect.load(std::memory_order_relaxed);
  for (;;) {
    exchange x = exchange_begin(c);
    const int result = fn(x);
    if (x.ok()) return result;
    if (int rc = after_failure(c, x, r)) return rc;
  }
}
