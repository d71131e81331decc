// Platform layer: the few operating-system services the client needs.
#include <errno.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include "internal.h"

// Thin POSIX wrappers for socket closing, mutexes, the monotonic clock, sleeping and readiness;
// the socket loop in wire.cpp waits in plat_poll1 before each send or recv. Network start-up has
// nothing to do here, so it reports success.
int plat_net_init() { return 0; }

void plat_sock_close(sock_t s) {
  if (s != -1) close(s);
}

void plat_mutex_init(plat_mutex *m) { pthread_mutex_init(m, nullptr); }
void plat_mutex_destroy(plat_mutex *m) { pthread_mutex_destroy(m); }
void plat_lock(plat_mutex *m) { pthread_mutex_lock(m); }
void plat_unlock(plat_mutex *m) { pthread_mutex_unlock(m); }

uint64_t plat_now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

void plat_sleep_ms(int ms) {
  struct timespec ts;
  ts.tv_sec = ms / 1000;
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
  int r = poll(&p, 1, timeout_ms);
  if (r < 0) return errno == EINTR ? 0 : -1;
  if (r == 0) return 0;
  int res = 0;
  // poll reports errors and hang-ups unasked, even for a write wait. Counting them as readable
  // wakes the caller; readable and writable together give 3.
  if (p.revents & (POLLIN | POLLERR | POLLHUP)) res += 1;
  if (p.revents & POLLOUT) res += 2;
  return res;
}
