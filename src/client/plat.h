// The platform layer (plat.cpp): sockets, locks, the clock. Private to
// the client.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

typedef int sock_t;
typedef pthread_mutex_t plat_mutex;

int plat_net_init();
void plat_sock_close(sock_t s);
void plat_mutex_init(plat_mutex *m);
void plat_mutex_destroy(plat_mutex *m);
void plat_lock(plat_mutex *m);
// 1 when the mutex was free and is now held, 0 when another thread holds it.
int plat_trylock(plat_mutex *m);
void plat_unlock(plat_mutex *m);
uint64_t plat_now_ms();
void plat_sleep_ms(int ms);
// Waits for one socket: want bit 0 readable, bit 1 writable. A wait cut
// short by a signal resumes with the time that remains. Returns -1 on error,
// 0 on timeout, else 1 (readable/error/hang-up) + 2 (writable).
int plat_poll1(sock_t s, int want, int timeout_ms);
// One send of a then b (b may be empty) without waiting: the bytes taken
// (possibly fewer), or -1 with the reason left for plat_would_block and
// plat_interrupted. Never raises SIGPIPE.
long plat_send(sock_t s, const unsigned char *a, size_t an, const unsigned char *b, size_t bn);
// One receive of up to an bytes into a, then up to bn into b, without
// waiting: the bytes taken, 0 when the peer closed, or -1 (see
// plat_would_block, plat_interrupted).
long plat_recv(sock_t s, unsigned char *a, size_t an, unsigned char *b = nullptr, size_t bn = 0);
// After a -1 from plat_send or plat_recv: 1 when nothing could be moved
// now, resp. when a signal cut the call short.
int plat_would_block();
int plat_interrupted();
// Number of socket calls (send, receive, wait) made so far, for tests that
// count what an operation costs.
unsigned long plat_sock_calls();
// Shuts both directions of s: a thread waiting on it wakes at once and its
// transfer fails. The descriptor stays open. Does nothing for -1.
void plat_sock_shutdown(sock_t s);
