// Listing and paging: fetching pages from the open backend into the
// framework's listing, and the public listing functions.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "nubex_arena.h"
#include "nubex_internal.h"
#include "nubex_state.h"

using namespace nubex_impl;

namespace {

size_t s_cap;  // slots allocated in s_items
// The texts of the listing's entries; released with the listing.
text_arena s_texts;
// The backend's cursor of the next page; null before the first page and
// after the last.
char *s_cursor;
int s_listing;  // 1 while a listing started by nubex_list is current

const char s_guard[13] = "\001nubex-guard";

// Removes the entries appended since count0 (their records zeroed, their
// texts dropped from the arena back to texts0) and restores the counters.
void listing_rollback(size_t count0, int rejected0, const arena_pos &texts0) {
  if (s_count > count0)
    memset(static_cast<void *>(s_items + count0), 0, (s_count - count0) * sizeof *s_items);
  s_count = count0;
  arena_rollback(&s_texts, texts0);
  s_rejected = rejected0;
}

// Fetches the page of s_list_path at s_cursor from the open backend and
// appends its valid entries. On failure the entries, the counters and the
// cursor stay as they were.
int fetch_page() {
  if (cancel_set()) return nubex__fail(NUBEX_E_CANCELLED, "cancelled");
  const size_t cap = static_cast<size_t>(s_page_size);
  // Every slot is written whole below (a blank item), so the block needs no
  // zeroing of its own.
  nubex_item *slots = (cap + NUBEX_GUARD_SLOTS <= SIZE_MAX / sizeof(nubex_item))
                          ? static_cast<nubex_item *>(nx_malloc((cap + NUBEX_GUARD_SLOTS) * sizeof(nubex_item)))
                          : nullptr;
  if (!slots) return nubex__fail(NUBEX_E_OOM, "out of memory (page of %lu)", static_cast<unsigned long>(cap));
  for (size_t i = 0; i < cap + NUBEX_GUARD_SLOTS; ++i) item_init(&slots[i]);
  for (size_t i = cap; i < cap + NUBEX_GUARD_SLOTS; ++i) slots[i].name = s_guard;

  nubex_page pg;
  memset(&pg, 0, sizeof pg);
  pg.struct_size = NUBEX_PAGE_V1_SIZE;
  pg.cursor = s_cursor;
  pg.items = slots;
  pg.cap = cap;
  pg.count = 0;
  pg.more = 0;
  pg.next_cursor = nullptr;
  pg.cancel = &s_cancel;

  const nubex_backend b = s_reg[s_open].b;
  const unsigned long gen0 = s_err_gen;
  int rc = b.list(b.ctx, s_list_path, &pg);
  if (rc != 0) {
    free(slots);
    if (rc == NUBEX_E_CANCELLED) return nubex__fail(NUBEX_E_CANCELLED, "cancelled (backend)");
    return map_rc(rc, "list", s_list_path, gen0);
  }
  if (cancel_set()) {
    free(slots);
    return nubex__fail(NUBEX_E_CANCELLED, "cancelled during page");
  }
  for (size_t i = cap; i < cap + NUBEX_GUARD_SLOTS; ++i) {
    if (slots[i].name != s_guard) {
      free(slots);
      return nubex__fail(NUBEX_E_TRANSPORT, "backend wrote past cap %lu", static_cast<unsigned long>(cap));
    }
  }
  if (pg.count > cap) {
    free(slots);
    return nubex__fail(NUBEX_E_TRANSPORT, "backend returned %lu entries for cap %lu",
                       static_cast<unsigned long>(pg.count), static_cast<unsigned long>(cap));
  }
  char *next = nullptr;
  if (pg.more) {
    if (!pg.next_cursor || !pg.next_cursor[0]) {
      free(slots);
      return nubex__fail(NUBEX_E_TRANSPORT, "backend set more without next_cursor");
    }
    next = nubex__strdup(pg.next_cursor);
    if (!next) {
      free(slots);
      return nubex__fail(NUBEX_E_OOM, "out of memory");
    }
  }
  const size_t count0 = s_count;
  const int rejected0 = s_rejected;
  const arena_pos texts0 = arena_mark(&s_texts);
  const listed_folder listed = listed_folder_of(s_list_path);
  for (size_t i = 0; i < pg.count; ++i) {
    if (cancel_set()) {
      listing_rollback(count0, rejected0, texts0);
      free(slots);
      free(next);
      return nubex__fail(NUBEX_E_CANCELLED, "cancelled during copy");
    }
    rc = listing_take(&slots[i], listed, pg.count - i);
    if (rc) {
      // Rolled back like a cancel during copy, so that fetching the
      // page again cannot duplicate entries.
      listing_rollback(count0, rejected0, texts0);
      free(slots);
      free(next);
      return nubex__fail(rc, "out of memory copying entries");
    }
  }
  free(slots);
  free(s_cursor);
  s_cursor = next;
  s_more = pg.more ? 1 : 0;
  return 0;
}

}  // namespace

namespace nubex_impl {

void listing_clear() {
  free(s_items);
  arena_release(&s_texts);
  s_items = nullptr;
  s_cap = s_count = 0;
  s_rejected = 0;
  s_more = 0;
  free(s_list_path);
  s_list_path = nullptr;
  free(s_cursor);
  s_cursor = nullptr;
  s_listing = 0;
  s_listing_backend[0] = '\0';
}

void set_listing_backend(const char *name) {
  snprintf(s_listing_backend, sizeof s_listing_backend, "%s", name ? name : "");
}

int listing_take(const nubex_item *src, const listed_folder &listed, size_t pending, const size_t *bounds) {
  const char *why = nullptr;
  size_t lens[LEN_COUNT];
  if (!validate_impl(src, listed, 0, &why, lens, bounds)) {
    ++s_rejected;
    nubex__fail(0, "rejected entry: %s", why ? why : "?");
    return 0;
  }
  if (s_count + 1 > s_cap) {
    // Doubling, but at once to room for every pending entry.
    const size_t want = s_count + (pending ? pending : 1);
    size_t ncap = s_cap ? s_cap : 64;
    while (ncap < s_count + 1) ncap *= 2;
    if (ncap < want) ncap = want;
    if (ncap > SIZE_MAX / sizeof(nubex_item)) return NUBEX_E_OOM;
    void *p = nx_realloc(s_items, ncap * sizeof(nubex_item));
    if (!p) return NUBEX_E_OOM;
    s_items = static_cast<nubex_item *>(p);
    s_cap = ncap;
  }
  int rc = item_copy(&s_items[s_count], src, lens, &s_texts);
  if (rc) return rc;
  ++s_count;
  return 0;
}

}  // namespace nubex_impl

// ============================================================================
// Public functions
// ============================================================================

int nubex_set_page_size(int n) {
  if (n < 1 || n > NUBEX_MAX_PAGE_SIZE)
    return nubex__fail(NUBEX_E_INVALID_ARG, "page size must be 1..%d", NUBEX_MAX_PAGE_SIZE);
  s_page_size = n;
  return 0;
}

void nubex_cancel(void) { __atomic_store_n(&s_cancel, 1, __ATOMIC_RELAXED); }

int nubex_list(const char *path) {
  listing_clear();
  s_res_kind = RES_LISTING;
  cancel_reset();
  if (s_open < 0) return nubex__fail(NUBEX_E_NOT_OPEN, "no open backend");
  if (!path) return nubex__fail(NUBEX_E_INVALID_ARG, "path is NULL");
  if (strnlen(path, NUBEX_MAX_PATH + 1) > NUBEX_MAX_PATH)
    return nubex__fail(NUBEX_E_INVALID_ARG, "path too long");
  char *copy = nubex__strdup(path);
  if (!copy) return nubex__fail(NUBEX_E_OOM, "out of memory");
  s_list_path = copy;
  s_listing = 1;
  set_listing_backend(s_reg[s_open].id);
  nubex__clear_error();
  const int rc = fetch_page();
  if (rc) {
    s_more = 0;
    return rc;
  }
  return 0;
}

int nubex_list_next(void) {
  if (s_open < 0) return -nubex__fail(NUBEX_E_NOT_OPEN, "no open backend");
  if (!s_listing || !s_more) return 0;
  const int rc = fetch_page();
  if (rc) return -rc;
  return s_more;
}

int nubex_list_all(const char *path) {
  int rc = nubex_list(path);
  if (rc) return rc;
  for (;;) {
    rc = nubex_list_next();
    if (rc == 0) return 0;
    if (rc < 0) return -rc;
  }
}

int nubex_more(void) { return s_more; }
int nubex_count(void) { return static_cast<int>(s_count); }
const nubex_item *nubex_item_at(int i) {
  return i >= 0 && static_cast<size_t>(i) < s_count ? &s_items[i] : nullptr;
}
int nubex_rejected(void) { return s_rejected; }
