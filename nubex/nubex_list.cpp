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

namespace nubex_impl {

listing s_listing = {nullptr, 0, 0, {}, 0, 0, 0, nullptr, nullptr, {}, NUBEX_DEFAULT_PAGE_SIZE, 0};

}  // namespace nubex_impl

namespace {

const char s_guard[13] = "\001nubex-guard";

// Removes the entries appended since count0 (their records zeroed, their
// texts dropped from the arena back to texts0) and restores the counters.
void listing_rollback(size_t count0, int rejected0, const arena_pos &texts0) {
  listing &l = s_listing;
  if (l.count > count0) memset(static_cast<void *>(l.items + count0), 0, (l.count - count0) * sizeof *l.items);
  l.count = count0;
  arena_rollback(&l.texts, texts0);
  l.rejected = rejected0;
}

// One page of blank slots followed by the guard slots, owned for the
// length of one fetch.
struct page_slots {
  nubex_item *p = nullptr;
  size_t cap = 0;

  // false when the block cannot be allocated.
  bool alloc(size_t n) {
    cap = n;
    if (n + NUBEX_GUARD_SLOTS > SIZE_MAX / sizeof(nubex_item)) return false;
    // Every slot is written whole below (a blank item), so the block needs
    // no zeroing of its own.
    p = static_cast<nubex_item *>(nx_malloc((n + NUBEX_GUARD_SLOTS) * sizeof(nubex_item)));
    if (!p) return false;
    for (size_t i = 0; i < n + NUBEX_GUARD_SLOTS; ++i) item_init(&p[i]);
    for (size_t i = n; i < n + NUBEX_GUARD_SLOTS; ++i) p[i].name = s_guard;
    return true;
  }
  bool guards_intact() const {
    for (size_t i = cap; i < cap + NUBEX_GUARD_SLOTS; ++i)
      if (p[i].name != s_guard) return false;
    return true;
  }
  ~page_slots() { free(p); }
};

// Checks the backend's answer to one page: 0, or the failure recorded.
int check_page(int rc, const page_slots &slots, const nubex_page &pg, unsigned long gen0) {
  const unsigned long cap = static_cast<unsigned long>(slots.cap);
  if (rc == NUBEX_E_CANCELLED) return nubex__fail(NUBEX_E_CANCELLED, "cancelled (backend)");
  if (rc) return map_rc(rc, "list", s_listing.path, gen0);
  if (cancel_set()) return nubex__fail(NUBEX_E_CANCELLED, "cancelled during page");
  if (!slots.guards_intact()) return nubex__fail(NUBEX_E_TRANSPORT, "backend wrote past cap %lu", cap);
  if (pg.count > slots.cap)
    return nubex__fail(NUBEX_E_TRANSPORT, "backend returned %lu entries for cap %lu",
                       static_cast<unsigned long>(pg.count), cap);
  if (pg.more && (!pg.next_cursor || !pg.next_cursor[0]))
    return nubex__fail(NUBEX_E_TRANSPORT, "backend set more without next_cursor");
  return 0;
}

// Appends the page's valid entries; on failure the page's entries are
// rolled back (so that fetching the page again cannot duplicate entries)
// and the failure recorded.
int take_page(const nubex_item *items, size_t n) {
  listing &l = s_listing;
  const size_t count0 = l.count;
  const int rejected0 = l.rejected;
  const arena_pos texts0 = arena_mark(&l.texts);
  const listed_folder listed = listed_folder_of(l.path);
  for (size_t i = 0; i < n; ++i) {
    int rc = cancel_set() ? NUBEX_E_CANCELLED : listing_take(&items[i], listed, n - i);
    if (rc) {
      listing_rollback(count0, rejected0, texts0);
      return nubex__fail(rc, rc == NUBEX_E_CANCELLED ? "cancelled during copy" : "out of memory copying entries");
    }
  }
  return 0;
}

// Fetches the page of the listed path at the cursor from the open backend
// and appends its valid entries. On failure the entries, the counters and
// the cursor stay as they were.
int fetch_page() {
  listing &l = s_listing;
  if (cancel_set()) return nubex__fail(NUBEX_E_CANCELLED, "cancelled");
  page_slots slots;
  if (!slots.alloc(static_cast<size_t>(l.page_size)))
    return nubex__fail(NUBEX_E_OOM, "out of memory (page of %lu)", static_cast<unsigned long>(slots.cap));
  nubex_page pg;
  memset(&pg, 0, sizeof pg);
  pg.struct_size = NUBEX_PAGE_V1_SIZE;
  pg.cursor = l.cursor;
  pg.items = slots.p;
  pg.cap = slots.cap;
  pg.cancel = &l.cancel;

  const nubex_backend b = s_reg.slot[s_reg.open].b;
  const unsigned long gen0 = s_error.gen;
  if (int rc = check_page(b.list(b.ctx, l.path, &pg), slots, pg, gen0)) return rc;
  heap_text next(pg.more ? nubex__strdup(pg.next_cursor) : nullptr);
  if (pg.more && !next) return nubex__fail(NUBEX_E_OOM, "out of memory");
  if (int rc = take_page(slots.p, pg.count)) return rc;
  free(l.cursor);
  l.cursor = next.release();
  l.more = pg.more ? 1 : 0;
  return 0;
}

}  // namespace

namespace nubex_impl {

void listing_default_page_size() { s_listing.page_size = NUBEX_DEFAULT_PAGE_SIZE; }

void listing_clear() {
  listing &l = s_listing;
  free(l.items);
  arena_release(&l.texts);
  l.items = nullptr;
  l.cap = l.count = 0;
  l.rejected = 0;
  l.more = 0;
  free(l.path);
  l.path = nullptr;
  free(l.cursor);
  l.cursor = nullptr;
  l.active = 0;
  l.backend[0] = '\0';
}

int listing_start(const char *path, const char *backend) {
  listing &l = s_listing;
  l.path = nubex__strdup(path ? path : "");
  if (!l.path) return NUBEX_E_OOM;
  snprintf(l.backend, sizeof l.backend, "%s", backend ? backend : "");
  return 0;
}

void listing_reject(const char *fmt, unsigned long arg) {
  ++s_listing.rejected;
  nubex__fail(0, fmt, arg);
}

int listing_take(const nubex_item *src, const listed_folder &listed, size_t pending, const size_t *bounds) {
  listing &l = s_listing;
  const char *why = nullptr;
  size_t lens[LEN_COUNT];
  if (!validate_impl(src, listed, 0, &why, lens, bounds)) {
    ++l.rejected;
    nubex__fail(0, "rejected entry: %s", why ? why : "?");
    return 0;
  }
  if (l.count + 1 > l.cap) {
    // Doubling, but at once to room for every pending entry.
    const size_t want = l.count + (pending ? pending : 1);
    size_t ncap = l.cap ? l.cap : 64;
    while (ncap < l.count + 1) ncap *= 2;
    if (ncap < want) ncap = want;
    if (ncap > SIZE_MAX / sizeof(nubex_item)) return NUBEX_E_OOM;
    void *p = nx_realloc(l.items, ncap * sizeof(nubex_item));
    if (!p) return NUBEX_E_OOM;
    l.items = static_cast<nubex_item *>(p);
    l.cap = ncap;
  }
  if (int rc = item_copy(&l.items[l.count], src, lens, &l.texts)) return rc;
  ++l.count;
  return 0;
}

}  // namespace nubex_impl

// ============================================================================
// Public functions
// ============================================================================

int nubex_set_page_size(int n) {
  if (n < 1 || n > NUBEX_MAX_PAGE_SIZE)
    return nubex__fail(NUBEX_E_INVALID_ARG, "page size must be 1..%d", NUBEX_MAX_PAGE_SIZE);
  s_listing.page_size = n;
  return 0;
}

void nubex_cancel(void) { __atomic_store_n(&s_listing.cancel, 1, __ATOMIC_RELAXED); }

int nubex_list(const char *path) {
  listing_clear();
  result_select(RES_LISTING);
  cancel_reset();
  if (s_reg.open < 0) return nubex__fail(NUBEX_E_NOT_OPEN, "no open backend");
  if (!path) return nubex__fail(NUBEX_E_INVALID_ARG, "path is NULL");
  if (strnlen(path, NUBEX_MAX_PATH + 1) > NUBEX_MAX_PATH)
    return nubex__fail(NUBEX_E_INVALID_ARG, "path too long");
  if (listing_start(path, s_reg.slot[s_reg.open].id)) return nubex__fail(NUBEX_E_OOM, "out of memory");
  s_listing.active = 1;
  nubex__clear_error();
  const int rc = fetch_page();
  if (rc) s_listing.more = 0;
  return rc;
}

int nubex_list_next(void) {
  if (s_reg.open < 0) return -nubex__fail(NUBEX_E_NOT_OPEN, "no open backend");
  if (!s_listing.active || !s_listing.more) return 0;
  const int rc = fetch_page();
  if (rc) return -rc;
  return s_listing.more;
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

int nubex_more(void) { return s_listing.more; }
int nubex_count(void) { return static_cast<int>(s_listing.count); }
const nubex_item *nubex_item_at(int i) {
  return i >= 0 && static_cast<size_t>(i) < s_listing.count ? &s_listing.items[i] : nullptr;
}
int nubex_rejected(void) { return s_listing.rejected; }
