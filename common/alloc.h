// The library's one allocator seam. Every heap block of the client and the
// framework, and every block yyjson takes for them, comes from these
// functions; each is released with plain free.
//
// They are malloc, calloc, realloc and strdup unless a test arms the fault
// hook below, and cost one relaxed atomic load when it is not armed. The
// hook itself is lock-free (atomics only), so it is safe with threads and
// under ASan, TSan and valgrind: it never replaces the system allocator,
// it only answers null instead of calling it.
//
// Threads: any thread may allocate; arming and disarming is done by a test
// while it drives the library.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdlib>

#include <yyjson.h>

// Non-zero while the fault hook is armed.
extern std::atomic<int> g_mem_armed;

void *mem_malloc_armed(size_t n);
void *mem_calloc_armed(size_t n, size_t size);
void *mem_realloc_armed(void *p, size_t n);

// malloc(n); null when it fails (or the hook refuses it).
inline void *mem_malloc(size_t n) {
  if (__builtin_expect(g_mem_armed.load(std::memory_order_relaxed), 0)) return mem_malloc_armed(n);
  return malloc(n);
}

// calloc(n, size); null when it fails (or the hook refuses it).
inline void *mem_calloc(size_t n, size_t size) {
  if (__builtin_expect(g_mem_armed.load(std::memory_order_relaxed), 0)) return mem_calloc_armed(n, size);
  return calloc(n, size);
}

// realloc(p, n); null when it fails (or the hook refuses it), p then
// still valid and unchanged.
inline void *mem_realloc(void *p, size_t n) {
  if (__builtin_expect(g_mem_armed.load(std::memory_order_relaxed), 0)) return mem_realloc_armed(p, n);
  return realloc(p, n);
}

// A share of memory the caller already holds (a copy into an arena block)
// taken as an allocation: true when it may proceed. Costs the same load
// when not armed; when armed it is counted, and may be refused, like any
// allocation, so that tests reach the caller's out-of-memory path.
bool mem_suballoc_armed();
inline bool mem_suballoc() {
  if (__builtin_expect(g_mem_armed.load(std::memory_order_relaxed), 0)) return mem_suballoc_armed();
  return true;
}

// A heap copy of the first n bytes of s, NUL-terminated; null when the
// allocation fails.
char *mem_strndup(const char *s, size_t n);

// A heap copy of s; null when s is null or the allocation fails.
char *mem_strdup(const char *s);

// The allocator to hand yyjson when reading or writing a document: blocks
// come from the seam; texts it writes are released with free.
const yyjson_alc *mem_yyjson();

// Parses len bytes of text with yyjson, its blocks from the seam (the text
// itself is not modified). Null when the text is not JSON or memory runs
// out; then *oom, when oom is not null, tells which.
yyjson_doc *mem_json_read(const char *text, size_t len, yyjson_read_flag flags, bool *oom = nullptr);

// ---- the fault hook (tests only) -------------------------------------------

// Arms the hook. Allocations are counted from 0 from this call on; with
// fail_at >= 0, allocation number fail_at is refused, and with and_after
// every later one as well. fail_at < 0 only counts.
void mem_test_arm(long fail_at, bool and_after);

// Disarms the hook: every allocation goes to the system again. The counts
// stay readable until the next arm.
void mem_test_disarm();

// Allocations asked for since the last arm (refused ones included).
long mem_test_seen();

// Allocations refused since the last arm.
long mem_test_refused();

// While armed, fn (when not null) is called with each allocation's number
// before it is answered; a test uses it to act at a chosen point of an
// operation. Cleared by mem_test_disarm.
void mem_test_observe(void (*fn)(long n));
