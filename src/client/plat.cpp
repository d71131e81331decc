// Platform layer: the few operating-system services the client needs.
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "plat.h"

namespace {

// Socket calls made through this layer (sends, receives, waits).
std::atomic<unsigned long> s_sock_calls{0};

// Relaxed order is enough: the counter is a plain total and no other data is published through it.
void count_call() { s_sock_calls.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

unsigned long plat_sock_calls() { return s_sock_calls.load(std::memory_order_relaxed); }

int plat_net_init() { return 0; }

void plat_sock_close(sock_t s) {
  if (s != -1) close(s);
}

void plat_mutex_init(plat_mutex *m) { pthread_mutex_init(m, nullptr); }
void plat_mutex_destroy(plat_mutex *m) { pthread_mutex_destroy(m); }
void plat_lock(plat_mutex *m) { pthread_mutex_lock(m); }
int plat_trylock(plat_mutex *m) { return pthread_mutex_trylock(m) == 0 ? 1 : 0; }
void plat_unlock(plat_mutex *m) { pthread_mutex_unlock(m); }

void plat_sock_shutdown(sock_t s) {
  if (s != -1) shutdown(s, SHUT_RDWR);
}

// The monotonic clock keeps deadlines right when the wall clock is set. 2 s and 345678901 ns give
// 2345, the fraction of a millisecond cut off.
uint64_t plat_now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

void plat_sleep_ms(int ms) {
  struct timespec ts;
  ts.tv_sec = ms / 1000;
  // The nanosecond field must stay below one second, hence the split: 1500 ms is 1 s and 500000000
  // ns.
  ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  nanosleep(&ts, nullptr);
}

int plat_poll1(sock_t s, int want, int timeout_ms) {
  struct pollfd p;
  p.fd = s;
  p.events = 0;
  p.revents = 0;
  if (want & 1) p.events |= POLLIN;
  if (want & 2) p.events |= POLLOUT;
  // A signal does not end the wait: it resumes with the time that remains.
  const uint64_t deadline = timeout_ms > 0 ? plat_now_ms() + static_cast<uint64_t>(timeout_ms) : 0;
  int r;
  // The comma operator counts each poll, so a wait resumed after a signal adds one more call to
  // the total.
  while (count_call(), (r = poll(&p, 1, timeout_ms)) < 0 && errno == EINTR) {
    // A negative timeout has no deadline and resumes unchanged. Otherwise a wait of 500 ms begun
    // at 1000 and interrupted at 1200 goes on with 300.
    if (timeout_ms < 0) continue;
    const uint64_t now = plat_now_ms();
    if (now >= deadline) return 0;
    timeout_ms = static_cast<int>(deadline - now);
  }
  if (r < 0) return -1;
  if (r == 0) return 0;
  int res = 0;
  // Errors and hang-ups count as readable, so the caller's next receive meets them. A failed
  // connect that is also writable gives 3, which connect_bounded refuses because it accepts only
  // 2.
  if (p.revents & (POLLIN | POLLERR | POLLHUP)) res += 1;
  if (p.revents & POLLOUT) res += 2;
  return res;
}

long plat_send(sock_t s, const unsigned char *a, size_t an, const unsigned char *b, size_t bn) {
  count_call();
  struct iovec v[2] = {{const_cast<unsigned char *>(a), an}, {const_cast<unsigned char *>(b), bn}};
  struct msghdr m {};
  m.msg_iov = v;
  m.msg_iovlen = bn ? 2 : 1;
  // MSG_DONTWAIT is needed because connect_bounded puts the socket back into blocking mode; the
  // send loop does its waiting in plat_poll1.
  return static_cast<long>(sendmsg(s, &m, MSG_NOSIGNAL | MSG_DONTWAIT));
}

long plat_recv(sock_t s, unsigned char *a, size_t an, unsigned char *b, size_t bn) {
  count_call();
  if (bn == 0) return static_cast<long>(recv(s, a, an, MSG_DONTWAIT));
  struct iovec v[2] = {{a, an}, {b, bn}};
  struct msghdr m {};
  m.msg_iov = v;
  m.msg_iovlen = 2;
  // Buffer a is filled before b, so with an = 4 a result of 10 means 6 bytes in b.
  return static_cast<long>(recvmsg(s, &m, MSG_DONTWAIT));
}

// Reads errno as the failed transfer left it, so ask before any call that may change it.
int plat_would_block() { return errno == EAGAIN || errno == EWOULDBLOCK; }
int plat_interrupted() { return errno == EINTR; }
