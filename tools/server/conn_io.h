// Byte I/O on one non-blocking client connection: receives bounded by the
// idle timeout and by a bound on each whole request, sends bounded by the
// send timeout, all stop-aware, and the configured fault modes applied.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "orva3_server.h"

namespace orva3srv {

class conn_io {
 public:
  // How often blocked waits look at the stop flag.
  static constexpr int k_tick_ms = 100;
  // The longest a request may take to arrive whole, from its first byte.
  static constexpr int k_request_ms = 10000;

  // Why a connection ended, for its log line.
  enum class end { none, peer, idle, slow_request, not_reading };

  // idle_ms bounds every wait for the client's next bytes (<= 0: no bound)
  // and, when shorter than k_request_ms, each request's arrival;
  // send_ms bounds every wait for the client to take reply bytes.
  conn_io(int fd, const faults &f, int idle_ms, int send_ms, const std::atomic<bool> &stop)
      : fd_(fd), f_(f), idle_ms_(idle_ms), send_ms_(send_ms > 0 ? send_ms : k_request_ms), stop_(stop) {}

  // The next bytes received begin a request, which must then arrive whole
  // within its bound.
  void begin_request() { in_request_ = false; }
  // Receives exactly n bytes; false when the peer closed, stayed silent
  // for the idle bound, let a request dribble past its bound (ended() then
  // tells), the server stops or the socket fails.
  bool recv_exact(void *buf, size_t n);
  bool recv_u32(uint32_t *v);
  bool recv_u64(uint64_t *v);
  // A length-prefixed string of at most max bytes; a longer one is refused
  // (false) without reading its body.
  bool recv_string(std::string *out, size_t max);

  // Called before each reply: applies the configured delay.
  bool begin_reply();
  // Scrambles every byte sent from now on (the garbage fault).
  void scramble_from_now() { scramble_ = f_.garbage; }

  // Sends n bytes, subject to the stall and close faults. False once the
  // connection is over (peer gone, fault fired, server stopping).
  bool send(const void *buf, size_t n);
  bool send_u32(uint32_t v);
  bool send_u64(uint64_t v);
  bool send_string(std::string_view s);
  // Sends n bytes of the file `file` from pos straight from the kernel.
  // Only for a connection without send faults (plain()). False when the
  // file ends early (it shrank) or the connection is over.
  bool send_file(int file, uint64_t pos, uint64_t n);
  // No send fault applies: data may bypass send().
  bool plain() const { return f_.stall_after < 0 && f_.close_after < 0 && !scramble_; }

  end ended() const { return end_; }
  int request_ms() const { return idle_ms_ > 0 && idle_ms_ < k_request_ms ? idle_ms_ : k_request_ms; }
  int send_ms() const { return send_ms_; }
  unsigned long long sent() const { return sent_; }  // bytes sent so far

 private:
  bool wait_readable();
  bool fill();  // at least one received byte in rbuf_
  // Waits until the socket takes more bytes; false (the connection is
  // over) after send_ms_ without progress, on stop or on error.
  bool wait_writable();
  bool send_raw(const unsigned char *p, size_t n);
  void stall_until_peer_leaves();

  int fd_;
  faults f_;
  int idle_ms_;
  int send_ms_;
  const std::atomic<bool> &stop_;
  end end_ = end::none;
  bool in_request_ = false;
  long long request_due_ms_ = 0;  // on the monotonic clock
  // Received bytes not yet consumed: a whole request usually arrives in one
  // recv, instead of one per value.
  unsigned char rbuf_[4096];
  size_t rpos_ = 0, rlen_ = 0;
  unsigned long long sent_ = 0;
  bool scramble_ = false;
  bool over_ = false;
};

}  // namespace orva3srv
