// The allocator seam's out-of-line parts: the string copies, the yyjson
// allocator and the fault hook.
#include "alloc.h"

#include <cstring>

// Answers allocation requests while the fault hook is armed, and gives yyjson an allocator that
// passes through the same seam. The header's inline functions test this flag and come here only
// when it is non-zero. Each armed request then goes through refuse(), which numbers it and decides
// between null and the system allocator.
std::atomic<int> g_mem_armed{0};

namespace {

std::atomic<long> s_seen{0};
std::atomic<long> s_refused{0};
std::atomic<long> s_fail_at{-1};
std::atomic<bool> s_fail_after{false};
std::atomic<void (*)(long)> s_observer{nullptr};

// Counts one allocation; true when the hook refuses it.
bool refuse() {
  const long n = s_seen.fetch_add(1, std::memory_order_relaxed);
  // Runs before the limits are loaded, so an fn that disarms the hook lets this very allocation
  // through. An fn that allocates through the seam while armed re-enters refuse().
  if (void (*fn)(long) = s_observer.load(std::memory_order_relaxed)) fn(n);
  const long at = s_fail_at.load(std::memory_order_relaxed);
  // With fail_at 2, numbers 0 and 1 pass and 2 is refused; 3 passes unless and_after is set.
  if (at < 0 || n < at || (n > at && !s_fail_after.load(std::memory_order_relaxed))) return false;
  s_refused.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void *yy_malloc(void *, size_t n) { return mem_malloc(n); }
void *yy_realloc(void *, void *p, size_t, size_t n) { return mem_realloc(p, n); }
void yy_free(void *, void *p) { free(p); }

const yyjson_alc s_yyjson = {yy_malloc, yy_realloc, yy_free, nullptr};

}  // namespace

bool mem_suballoc_armed() { return !refuse(); }
void *mem_malloc_armed(size_t n) { return refuse() ? nullptr : malloc(n); }
void *mem_calloc_armed(size_t n, size_t size) { return refuse() ? nullptr : calloc(n, size); }
void *mem_realloc_armed(void *p, size_t n) { return refuse() ? nullptr : realloc(p, n); }

char *mem_strndup(const char *s, size_t n) {
  char *d = static_cast<char *>(mem_malloc(n + 1));
  if (!d) return nullptr;
  memcpy(d, s, n);
  d[n] = '\0';
  return d;
}

char *mem_strdup(const char *s) { return s ? mem_strndup(s, strlen(s)) : nullptr; }

const yyjson_alc *mem_yyjson() { return &s_yyjson; }

yyjson_doc *mem_json_read(const char *text, size_t len, yyjson_read_flag flags, bool *oom) {
  yyjson_read_err err;
  // The cast holds only while flags leave out YYJSON_READ_INSITU, which makes yyjson write into
  // the text.
  yyjson_doc *doc = yyjson_read_opts(const_cast<char *>(text), len, flags, &s_yyjson, &err);
  if (oom) *oom = !doc && err.code == YYJSON_READ_ERROR_MEMORY_ALLOCATION;
  return doc;
}

void mem_test_arm(long fail_at, bool and_after) {
  // Lowered first and raised last, so that the counters and limits are set with the hook off. The
  // observer is left alone, so one set before arming stays in place.
  g_mem_armed.store(0, std::memory_order_relaxed);
  s_seen.store(0, std::memory_order_relaxed);
  s_refused.store(0, std::memory_order_relaxed);
  s_fail_at.store(fail_at, std::memory_order_relaxed);
  s_fail_after.store(and_after, std::memory_order_relaxed);
  g_mem_armed.store(1, std::memory_order_seq_cst);
}

void mem_test_disarm() {
  g_mem_armed.store(0, std::memory_order_seq_cst);
  s_fail_at.store(-1, std::memory_order_relaxed);
  s_observer.store(nullptr, std::memory_order_relaxed);
}

long mem_test_seen() { return s_seen.load(std::memory_order_relaxed); }
long mem_test_refused() { return s_refused.load(std::memory_order_relaxed); }
void mem_test_observe(void (*fn)(long)) { s_observer.store(fn, std::memory_order_relaxed); }
