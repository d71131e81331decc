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
  conn_io(int fd, const faults &f, const std::atomic<bool> &stop) : fd_(fd), f_(f), stop_(stop) {}

  // Receives exactly n bytes; false when the peer closed, the server stops
  // or the socket fails.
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

 private:
  bool wait_readable();
  bool send_raw(const unsigned char *p, size_t n);
  void stall_until_peer_leaves();

  int fd_;
  faults f_;
  const std::atomic<bool> &stop_;
  unsigned long long sent_ = 0;
  bool scramble_ = false;
  bool over_ = false;
};

}  // namespace orva3srv
