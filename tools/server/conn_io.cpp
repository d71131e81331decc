// Socket loops for one connection, with the fault modes applied on the way
// out.
#include "conn_io.h"

#include <errno.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <cstring>

namespace orva3srv {
namespace {

// Moves bytes over one client socket: receives go through a small buffer, and sends are counted so
// that a configured fault fires at its byte. fill loads rbuf_ and recv_exact drains it, with the
// integer and string readers on top. send cuts its data at the fault limit and send_raw writes it
// out, while send_file bypasses both. sent_ grows with every byte written, and over_, once set,
// makes later sends and refills fail.
constexpr unsigned char k_scramble = 0xA5;

// Writes the low bytes of v, most significant first: 0x0102 in 4 bytes becomes 00 00 01 02.
void put_be(unsigned char *p, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) {
    p[i] = static_cast<unsigned char>(v & 0xFF);
    v >>= 8;
  }
}

uint64_t get_be(const unsigned char *p, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
  return v;
}

void sleep_ms(int ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&ts, nullptr);
}


long long now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

bool conn_io::wait_readable() {
  for (int waited = 0; !stop_.load(); waited += k_tick_ms) {
    if (idle_ms_ > 0 && waited >= idle_ms_) {
      end_ = end::idle;
      return false;
    }
    pollfd p{fd_, POLLIN, 0};
    int r = poll(&p, 1, idle_ms_ > 0 ? std::min(k_tick_ms, idle_ms_ - waited) : k_tick_ms);
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
  return false;
}

bool conn_io::fill() {
  const long long idle_due = idle_ms_ > 0 ? now_ms() + idle_ms_ : -1;
  while (!over_ && !stop_.load()) {
    ssize_t r = recv(fd_, rbuf_, sizeof rbuf_, MSG_DONTWAIT);
    if (r > 0) {
      rpos_ = 0;
      rlen_ = static_cast<size_t>(r);
      return true;
    }
    if (r == 0) {
      end_ = end::peer;
      return false;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    // Silent for the idle bound, or a request still not whole at its own.
    const long long now = now_ms();
    long long wait = k_tick_ms;
    if (idle_due >= 0) wait = std::min(wait, idle_due - now);
    if (in_request_) wait = std::min(wait, request_due_ms_ - now);
    if (wait <= 0) {
      end_ = in_request_ && now >= request_due_ms_ ? end::slow_request : end::idle;
      return false;
    }
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(wait)) < 0 && errno != EINTR) return false;
  }
  return false;
}

bool conn_io::recv_exact(void *buf, size_t n) {
  auto *p = static_cast<unsigned char *>(buf);
  while (n > 0) {
    if (rpos_ == rlen_ && !fill()) return false;
    if (!in_request_) {
      in_request_ = true;
      request_due_ms_ = now_ms() + request_ms();
    }
    size_t take = std::min(n, rlen_ - rpos_);
    std::memcpy(p, rbuf_ + rpos_, take);
    rpos_ += take;
    p += take;
    n -= take;
  }
  return true;
}

bool conn_io::recv_u32(uint32_t *v) {
  unsigned char b[4];
  if (!recv_exact(b, 4)) return false;
  *v = static_cast<uint32_t>(get_be(b, 4));
  return true;
}

bool conn_io::recv_u64(uint64_t *v) {
  unsigned char b[8];
  if (!recv_exact(b, 8)) return false;
  *v = get_be(b, 8);
  return true;
}

bool conn_io::recv_string(std::string *out, size_t max) {
  uint32_t n = 0;
  // The length is checked before the string is sized, so a client cannot make it allocate more
  // than max bytes.
  if (!recv_u32(&n) || n > max) return false;
  out->assign(n, '\0');
  return n == 0 || recv_exact(out->data(), n);
}

bool conn_io::begin_reply() {
  // Sleeps in slices of at most 20 ms to notice a stop early: a delay of 50 ms is slept as 20, 20
  // and 10.
  for (int left = f_.delay_ms; left > 0 && !stop_.load(); left -= 20) sleep_ms(std::min(left, 20));
  return !stop_.load() && !over_;
}

bool conn_io::send_raw(const unsigned char *p, size_t n) {
  unsigned char scratch[16384];
  size_t off = 0;
  while (off < n) {
    size_t len = std::min(n - off, sizeof scratch);
    const unsigned char *src = p + off;
    if (scramble_) {
      for (size_t i = 0; i < len; ++i) scratch[i] = src[i] ^ k_scramble;
      src = scratch;
    }
    ssize_t r = ::send(fd_, src, len, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r > 0) {
      off += static_cast<size_t>(r);
      sent_ += static_cast<unsigned long long>(r);
    } else if (r < 0 && errno == EINTR) {
      continue;
    } else if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_writable()) return false;
    } else {
      return false;
    }
  }
  return true;
}

bool conn_io::wait_writable() {
  for (int waited = 0; !stop_.load(); waited += k_tick_ms) {
    if (waited >= send_ms_) {
      end_ = end::not_reading;
      return false;
    }
    pollfd p{fd_, POLLOUT, 0};
    int r = poll(&p, 1, std::min(k_tick_ms, send_ms_ - waited));
    if (r > 0) return (p.revents & (POLLERR | POLLHUP)) == 0;
    if (r < 0 && errno != EINTR) return false;
  }
  return false;
}

// Reads and drops whatever the client still sends, keeping the socket open until it closes, the
// idle bound passes or the server stops.
void conn_io::stall_until_peer_leaves() {
  unsigned char sink[4096];
  while (wait_readable()) {
    ssize_t r = recv(fd_, sink, sizeof sink, 0);
    if (r == 0 || (r < 0 && errno != EINTR)) return;
  }
}

bool conn_io::send(const void *buf, size_t n) {
  if (over_) return false;
  const auto *p = static_cast<const unsigned char *>(buf);
  // The first fault limit this send would cross, if any.
  long long limit = -1;
  bool stall = false;
  for (auto [at, is_stall] : {std::pair{f_.close_after, false}, std::pair{f_.stall_after, true}}) {
    // The lower limit wins, and close wins a tie because it is tried first. A send that ends
    // exactly on the limit still passes whole.
    if (at >= 0 && sent_ + n > static_cast<unsigned long long>(at) && (limit < 0 || at < limit)) {
      limit = at;
      stall = is_stall;
    }
  }
  if (limit < 0) {
    if (send_raw(p, n)) return true;
    over_ = true;
    return false;
  }
  // With 90 bytes sent, a limit of 100 and n of 20, the first 10 go out before the fault takes
  // effect.
  size_t allowed = sent_ >= static_cast<unsigned long long>(limit)
                       ? 0
                       : static_cast<size_t>(static_cast<unsigned long long>(limit) - sent_);
  if (send_raw(p, allowed) && stall) stall_until_peer_leaves();
  over_ = true;
  return false;
}

bool conn_io::send_file(int file, uint64_t pos, uint64_t n) {
  off_t off = static_cast<off_t>(pos);
  while (n > 0 && !over_) {
    // The socket is non-blocking: each call moves what the socket takes now.
    ssize_t r = sendfile(fd_, file, &off, static_cast<size_t>(std::min<uint64_t>(n, 1u << 30)));
    if (r > 0) {
      n -= static_cast<uint64_t>(r);
      sent_ += static_cast<unsigned long long>(r);
    } else if (r < 0 && errno == EINTR) {
      continue;
    } else if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      over_ = !wait_writable();
    } else {
      over_ = true;  // the file ended early or the peer left
    }
  }
  return n == 0 && !over_;
}

bool conn_io::send_u32(uint32_t v) {
  unsigned char b[4];
  put_be(b, v, 4);
  return send(b, 4);
}

bool conn_io::send_u64(uint64_t v) {
  unsigned char b[8];
  put_be(b, v, 8);
  return send(b, 8);
}

bool conn_io::send_string(std::string_view s) {
  // Length and body in one send, so a fault count lands wherever it falls.
  std::string framed(4, '\0');
  put_be(reinterpret_cast<unsigned char *>(framed.data()), s.size(), 4);
  framed.append(s);
  return send(framed.data(), framed.size());
}

}  // namespace orva3srv
