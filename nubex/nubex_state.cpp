// The framework's shared process-global state (declared in nubex_state.h),
// the error record, nubex__strdup and the allocation test hook (a front
// of the allocator seam's).
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "nubex_internal.h"
#include "nubex_state.h"

namespace nubex_impl {

// ---- error record ----------------------------------------------------------

int s_err_code;
unsigned long s_err_gen;

// ---- registry and the open backend -----------------------------------------

reg_entry s_reg[NUBEX_MAX_BACKENDS];
int s_open = -1;

// ---- listing ---------------------------------------------------------------

nubex_item *s_items;
size_t s_count;
int s_rejected;
int s_more;
char *s_list_path;
char s_listing_backend[40];
int s_page_size = NUBEX_DEFAULT_PAGE_SIZE;
volatile int s_cancel;

// ---- get -------------------------------------------------------------------

nubex_item s_got;
int s_have_got;

// ---- result JSON -----------------------------------------------------------

int s_res_kind = RES_LISTING;

}  // namespace nubex_impl

using namespace nubex_impl;

namespace {

char s_err[1024];  // the record's message

}  // namespace

// ============================================================================
// Internal functions
// ============================================================================

char *nubex__strdup(const char *s) {
  if (!s) return nullptr;
  const size_t n = strlen(s) + 1;
  char *d = static_cast<char *>(nx_malloc(n));
  if (d) memcpy(d, s, n);
  return d;
}

int nubex__vfail(int code, const char *fmt, va_list ap) {
  if (!fmt) fmt = "";
  vsnprintf(s_err, sizeof s_err, fmt, ap);
  s_err_code = code;
  ++s_err_gen;
  return code;
}

int nubex__fail(int code, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  nubex__vfail(code, fmt, ap);
  va_end(ap);
  return code;
}

void nubex__clear_error(void) {
  s_err[0] = '\0';
  s_err_code = 0;
}

void nubex__test_fail_alloc_after(long n) {
  if (n < 0)
    mem_test_disarm();
  else
    mem_test_arm(n, true);
}

// ============================================================================
// Public functions
// ============================================================================

const char *nubex_last_error(void) { return s_err; }
int nubex_last_code(void) { return s_err_code; }
