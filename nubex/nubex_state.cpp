// The framework's allocation test hook (a front of the allocator seam's),
// nubex__strdup and the error record (declared in nubex_state.h).
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "nubex_internal.h"
#include "nubex_state.h"

namespace nubex_impl {

error_record s_error;

}  // namespace nubex_impl

using namespace nubex_impl;

// ============================================================================
// Internal functions
// ============================================================================

char *nubex__strdup(const char *s) {
  // Null comes back both for a null input and when allocation fails, so callers that need to tell
  // them apart must check the input first.
  if (!s) return nullptr;
  const size_t n = strlen(s) + 1;
  char *d = static_cast<char *>(nx_malloc(n));
  if (d) memcpy(d, s, n);
  return d;
}

int nubex__fail(int code, const char *fmt, ...) {
  // The message is emptied before formatting, so no argument may point into s_error.msg.
  s_error.msg[0] = '\0';
  if (fmt) {
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(s_error.msg, sizeof s_error.msg, fmt, ap);
    va_end(ap);
  }
  s_error.code = code;
  // Counting each recorded failure lets map_rc see that one happened during a callback, even if
  // the code is unchanged.
  ++s_error.gen;
  return code;
}

// The generation is left alone, so clearing doesn't look like a new failure.
void nubex__clear_error(void) {
  s_error.msg[0] = '\0';
  s_error.code = 0;
}

namespace nubex_impl {

// Saves code and text but not the generation; after a restore, failures recorded in between still
// show as a changed count.
void error_save(error_record *out) {
  out->code = s_error.code;
  memcpy(out->msg, s_error.msg, strlen(s_error.msg) + 1);
}

void error_restore(const error_record &saved) {
  s_error.code = saved.code;
  memcpy(s_error.msg, saved.msg, strlen(saved.msg) + 1);
}

}  // namespace nubex_impl

void nubex__test_fail_alloc_after(long n) {
  if (n < 0)
    mem_test_disarm();
  else
    mem_test_arm(n, true);
}

// ============================================================================
// Public functions
// ============================================================================

const char *nubex_last_error(void) { return s_error.msg; }
int nubex_last_code(void) { return s_error.code; }
