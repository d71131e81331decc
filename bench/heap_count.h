// Peak heap accounting for the benchmarks: malloc and friends forwarded to
// glibc, counting the usable bytes of every block while counting is on
// (heap_count_start .. heap_count_peak). Off, they cost one branch, so timed
// runs are not skewed. Single-threaded use only. Include in one file of a
// program.
#pragma once

#include <malloc.h>

#include <cstddef>

extern "C" void *__libc_malloc(size_t);
extern "C" void *__libc_realloc(void *, size_t);
extern "C" void *__libc_calloc(size_t, size_t);
extern "C" void __libc_free(void *);

namespace heap_count {
inline bool g_on = false;
inline long long g_in_use = 0, g_peak = 0;
inline void account(long long d) {
  g_in_use += d;
  if (g_in_use > g_peak) g_peak = g_in_use;
}
// Starts counting from zero bytes in use.
inline void start() {
  g_in_use = g_peak = 0;
  g_on = true;
}
// Stops counting; the peak bytes in use since start (blocks freed that were
// allocated before start only lower the count).
inline long long stop() {
  g_on = false;
  return g_peak;
}
}  // namespace heap_count

extern "C" void *malloc(size_t n) {
  void *p = __libc_malloc(n);
  if (heap_count::g_on && p) heap_count::account(static_cast<long long>(malloc_usable_size(p)));
  return p;
}
extern "C" void *calloc(size_t a, size_t b) {
  void *p = __libc_calloc(a, b);
  if (heap_count::g_on && p) heap_count::account(static_cast<long long>(malloc_usable_size(p)));
  return p;
}
extern "C" void *realloc(void *q, size_t n) {
  if (!heap_count::g_on) return __libc_realloc(q, n);
  const long long old = q ? static_cast<long long>(malloc_usable_size(q)) : 0;
  void *p = __libc_realloc(q, n);
  if (p) {
    heap_count::account(static_cast<long long>(malloc_usable_size(p)) - old);
    // A block that moved was held twice for a moment.
    if (q && p != q && heap_count::g_in_use + old > heap_count::g_peak) heap_count::g_peak = heap_count::g_in_use + old;
  }
  return p;
}
extern "C" void free(void *p) {
  if (heap_count::g_on && p) heap_count::account(-static_cast<long long>(malloc_usable_size(p)));
  __libc_free(p);
}
