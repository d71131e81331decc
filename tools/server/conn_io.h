// Byte I/O on one client connection: bounded, stop-aware receives, and
// sends that apply the configured fault modes.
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
  // How often blocked waits look at the stop flag and the idle bound. The
  // server sets it as the socket's receive timeout.
  static constexpr int k_tick_ms = 100;

  // idle_ms bounds every wait for the client's next bytes (<= 0: no bound).
  conn_io(int fd, const faults &f, int idle_ms, const std::atomic<bool> &stop)
      : fd_(fd), f_(f), idle_ms_(idle_ms), stop_(stop) {}

  // Receives exactly n bytes; false when the peer closed, stayed silent
  // for the idle bound (idled() then tells), the server stops or the socket
  // fails.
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

  bool idled() const { return idled_; }
  unsigned long long sent() const { return sent_; }  // bytes sent so far

 private:
  bool wait_readable();
  bool fill();  // at least one received byte in rbuf_
  bool send_raw(const unsigned char *p, size_t n);
  void stall_until_peer_leaves();

  int fd_;
  faults f_;
  int idle_ms_;
  const std::atomic<bool> &stop_;
  bool idled_ = false;
  // Received bytes not yet consumed: a whole request usually arrives in one
  // recv, instead of one per value.
  unsigned char rbuf_[4096];
  size_t rpos_ = 0, rlen_ = 0;
  unsigned long long sent_ = 0;
  bool scramble_ = false;
  bool over_ = false;
};

}  // namespace orva3srv
