// The folder-access framework: item model and validation,
// backend registry, open backend and error taxonomy, listing and paging,
// get / locator / path join, result JSON and decode.
//
// All state is process-global and unguarded (one driving thread); the only
// cross-thread operation is nubex_cancel, a single store to s_cancel.
#include <yyjson.h>

#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "nubex_internal.h"

namespace {

// ---- allocation (with the test hook) ---------------------------------------

long s_alloc_budget = -1;  // < 0: no fault injection

// The budget counts allocations still allowed. With nubex__test_fail_alloc_after(2) two calls
// succeed and bring it to 0; the third fails, and so does each later one, because 0 is not
// decremented. nx_malloc and nx_realloc draw on it; yyjson allocates through its own default
// allocator and is not counted.
inline bool alloc_allowed() {
  if (__builtin_expect(s_alloc_budget < 0, 1)) return true;
  if (s_alloc_budget == 0) return false;
  --s_alloc_budget;
  return true;
}

inline void *nx_malloc(size_t n) { return alloc_allowed() ? malloc(n) : nullptr; }
inline void *nx_realloc(void *p, size_t n) { return alloc_allowed() ? realloc(p, n) : nullptr; }

// ---- error record ----------------------------------------------------------

char s_err[1024];
// Can be 0 while s_err holds text: a rejected entry is recorded under code 0, so it leaves a
// message without turning the listing into a failure.
int s_err_code;
// Counts recordings (nubex__fail), so that map_rc can tell whether the
// record was written during one backend call.
unsigned long s_err_gen;

const char *const k_code_names[11] = {"ok",        "no_backend",  "not_open",  "not_found",
                                      "access",    "transport",   "unsupported", "cancelled",
                                      "bad_config", "invalid_arg", "oom"};

// ---- registry and the open backend -----------------------------------------

struct reg_entry {
  nubex_backend b;  // the registry's copy; b.id points at id
  char *id;         // the registry's own copy of the id
};

// Slots 0..s_reg_n-1 are in use without gaps. Removal shifts the later entries down, so an index
// or entry pointer kept across nubex__unregister may then mean another backend. The id texts are
// separate heap blocks, so b.id stays right when its entry moves.
reg_entry s_reg[NUBEX_MAX_BACKENDS];
int s_reg_n;
// Index into s_reg, or -1 when nothing is open. nubex__unregister has to adjust it whenever
// entries shift.
int s_open = -1;

// ---- listing ---------------------------------------------------------------

enum { RES_LISTING = 0, RES_GOT = 1, RES_OWNED = 2 };

// Framework-owned copies in one growing block; appending may move the block, so a pointer from
// nubex_item_at holds only until the next page is fetched or the listing is cleared.
nubex_item *s_items;
size_t s_count, s_cap;
int s_rejected;
int s_more;
// Owned copy of the backend's token for the page to fetch next. Null asks for the first page; it
// is replaced only after a page has been taken over completely.
char *s_cursor;
char *s_list_path;
// Set by nubex_list and left 0 by nubex_decode, so nubex_list_next does not ask a backend to
// continue a decoded listing.
int s_listing;
// The backend name of the listing: a copy of the producing backend's id
// (at most 32 bytes), "decoded" after nubex_decode, "" after a clear.
char s_listing_backend[40];
int s_page_size = NUBEX_DEFAULT_PAGE_SIZE;
volatile int s_cancel;

// The guard slots are checked by comparing this address, not the text, so even a write of an equal
// string into a guard's name is noticed.
const char s_guard[13] = "\001nubex-guard";

// Selects what nubex_result_json reports: the listing, the item of the last nubex_get, or a text
// handed over through nubex__set_result_owned. Listing, get, decode and close each switch it back
// from the owned text.
int s_res_kind = RES_LISTING;
char *s_res_owned;
char *s_res_built;

// ---- get / locator / join --------------------------------------------------

nubex_item s_got;
int s_have_got;
char s_locator[NUBEX_LOCATOR_CAP];
char s_join[NUBEX_MAX_PATH + 1];

// Relaxed order is enough because the flag stands alone: no other data is published through it, so
// a reader only needs to see the store eventually.
inline int cancel_set() { return __atomic_load_n(&s_cancel, __ATOMIC_RELAXED); }
inline void cancel_reset() { __atomic_store_n(&s_cancel, 0, __ATOMIC_RELAXED); }

// ---- items -----------------------------------------------------------------

inline void item_init(nubex_item *it) {
  // A size or time of 0 is a real value, so absence is marked by -1 as well as by the missing
  // field bit.
  memset(it, 0, sizeof *it);
  it->struct_size = NUBEX_ITEM_V1_SIZE;
  it->size = -1;
  it->mtime_ms = -1;
}

// Frees the five texts of a framework-owned item.
inline void item_free_texts(nubex_item *it) {
  free(const_cast<char *>(it->name));
  free(const_cast<char *>(it->path));
  if (it->title) free(const_cast<char *>(it->title));
  if (it->backend_id) free(const_cast<char *>(it->backend_id));
  if (it->locator) free(const_cast<char *>(it->locator));
}

// Zeroing afterwards leaves null texts, so freeing the same record again does nothing.
void item_free(nubex_item *it) {
  item_free_texts(it);
  memset(it, 0, sizeof *it);
}

// Copies n + 1 bytes, so s[n] must be the terminating NUL; n is the full strlen, not a prefix
// length.
inline char *dup_len(const char *s, size_t n) {
  char *d = static_cast<char *>(nx_malloc(n + 1));
  if (d) memcpy(d, s, n + 1);
  return d;
}

// item_copy. lens: the lengths of name and path when the caller
// knows them (validation measured them), else null.
int item_copy(nubex_item *dst, const nubex_item *src, const size_t *lens = nullptr) {
  // The blank item, then the source's values (every field is written).
  const unsigned f = src->fields & NUBEX_F_MASK;
  // The source must have passed validation: a set text bit with a null text would give a null copy
  // and be reported as out of memory. dst is overwritten without freeing, so it must not own texts
  // on entry. Bits outside NUBEX_F_MASK are dropped here.
  dst->struct_size = NUBEX_ITEM_V1_SIZE;
  dst->fields = f;
  dst->is_folder = src->is_folder;
  dst->size = (f & F_SIZE) ? src->size : -1;
  dst->mtime_ms = (f & F_MTIME) ? src->mtime_ms : -1;
  dst->year = (f & F_YEAR) ? src->year : 0;
  dst->title = nullptr;
  dst->backend_id = nullptr;
  dst->locator = nullptr;
  bool ok;
  if (lens) {
    dst->name = dup_len(src->name, lens[0]);
    dst->path = dup_len(src->path, lens[1]);
  } else {
    dst->name = nubex__strdup(src->name);
    dst->path = nubex__strdup(src->path);
  }
  ok = dst->name && dst->path;
  if (f & F_TITLE) {
    dst->title = nubex__strdup(src->title);
    ok = ok && dst->title;
  }
  if (f & F_ID) {
    dst->backend_id = nubex__strdup(src->backend_id);
    ok = ok && dst->backend_id;
  }
  if (f & F_LOCATOR) {
    dst->locator = nubex__strdup(src->locator);
    ok = ok && dst->locator;
  }
  // Failures are gathered until this point instead of returning at once, so by now each text
  // pointer is either null or an owned copy and item_free can release whatever succeeded.
  if (!ok) {
    item_free(dst);  // frees what was duplicated, zeroes the record
    return NUBEX_E_OOM;
  }
  return 0;
}

// Trailing-slash-insensitive path comparison (path_eq), with
// the length of a already known.
bool path_eq_len(const char *a, size_t la, const char *b) {
  // Slashes at the end of both paths are ignored: "Music/" and "Music" both come down to length 5
  // and are equal. "/" and "" both come down to length 0, so the root matches in either spelling.
  // A null path equals nothing.
  if (!a || !b) return false;
  size_t lb = strlen(b);
  while (la > 0 && a[la - 1] == '/') --la;
  while (lb > 0 && b[lb - 1] == '/') --lb;
  return la == lb && memcmp(a, b, la) == 0;
}

inline bool is_cont(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the valid UTF-8 sequence at p (p[0] >= 0x80), or 0 when invalid.
inline size_t utf8_seq(const unsigned char *p) {
  // The tests run left to right and stop at the first byte that is not a continuation. A NUL is
  // not one, so a sequence cut off by the end of the string returns 0 without reading past the
  // terminator.
  const unsigned char c = p[0];
  if (c >= 0xC2 && c <= 0xDF) return is_cont(p[1]) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!is_cont(p[1])) return 0;
    // The second byte carries the limits that the lead byte cannot express: after E0 anything
    // below A0 would be an overlong form, after ED anything above 9F a surrogate. Likewise F0
    // needs at least 90, and F4 at most 8F to stay within U+10FFFF.
    if (c == 0xE0 && p[1] < 0xA0) return 0;
    if (c == 0xED && p[1] > 0x9F) return 0;
    if (!is_cont(p[2])) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!is_cont(p[1])) return 0;
    if (c == 0xF0 && p[1] < 0x90) return 0;
    if (c == 0xF4 && p[1] > 0x8F) return 0;
    if (!is_cont(p[2])) return 0;
    if (!is_cont(p[3])) return 0;
    return 4;
  }
  return 0;
}

// Offset of the first byte of p[0..n) that is not ASCII or, with
// stop_slash, is '/'; n when there is none. Eight bytes at a time.
inline size_t ascii_prefix(const unsigned char *p, size_t n, bool stop_slash) {
  constexpr uint64_t k01 = 0x0101010101010101ull, k80 = 0x8080808080808080ull, k2f = 0x2f2f2f2f2f2f2f2full;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    // memcpy reads the word without needing p + i to be aligned, and the loop bound keeps it
    // within n bytes.
    memcpy(&w, p + i, 8);
    uint64_t stop = w & k80;
    if (stop_slash) {
      // A '/' byte becomes zero in x, and the subtraction then sets its top bit. A borrow can also
      // mark a byte above a real match, but the word is nonzero only if some byte matched. For
      // "abc/defg" the loop breaks at i = 0 and the byte loop below finds the exact offset, 3.
      const uint64_t x = w ^ k2f;
      stop |= (x - k01) & ~x & k80;
    }
    if (stop) break;
  }
  for (; i < n; ++i)
    if (p[i] >= 0x80 || (stop_slash && p[i] == '/')) return i;
  return n;
}

// The validation. On success, when lens is not null, stores the
// lengths of name and path in lens[0] and lens[1] (for the copy).
int validate_impl(const nubex_item *it, const char *listed_path, int stat_mode, const char **why, size_t *lens) {
  // The tests form one chain and the first that fails gives the reason. stat_mode relaxes two
  // rules: the name may be empty, as for a root, and the path may equal listed_path. The name is
  // walked before the path is looked at, so a bad name is reported even when the path is missing
  // too.
  const char *r = nullptr;
  size_t name_len = 0, path_len = 0;
  if (!it) {
    r = "null item";
  } else if (!it->name) {
    r = "name is NULL";
  } else if (!stat_mode && it->name[0] == '\0') {
    r = "empty name";
  } else if (it->name[0] == '.' &&
             (it->name[1] == '\0' || (it->name[1] == '.' && it->name[2] == '\0'))) {
    r = "name is '.' or '..' (cycle)";
  } else {
    // Rules 5 and 6 in one walk over the name: a '/' anywhere wins over
    // invalid UTF-8 (rule 5 comes first), so after an invalid sequence the
    // walk goes on byte by byte looking for '/'.
    const unsigned char *const n0 = reinterpret_cast<const unsigned char *>(it->name);
    name_len = strlen(it->name);
    const unsigned char *p = n0 + ascii_prefix(n0, name_len, true);
    bool slash = false, bad = false;
    for (;;) {
      const unsigned char c = *p;
      if (c < 0x80) {
        if (c == 0) break;
        if (c == '/') {
          slash = true;
          break;
        }
        // Reached again and again once the fast prefix has stopped: from the first non-ASCII byte
        // on, the walk goes one character at a time. If the prefix covered the whole name, the
        // first byte seen here is the NUL and the loop ends at once.
        ++p;
      } else if (bad) {
        ++p;
      } else {
        const size_t n = utf8_seq(p);
        if (n) {
          // Skipping a whole valid sequence cannot jump over a '/', because continuation bytes are
          // all 0x80 or higher. After an invalid one only a single byte is skipped: in the bytes
          // 'a', E2, '/' the slash is still seen and decides the reason.
          p += n;
        } else {
          bad = true;
          ++p;
        }
      }
    }
    if (slash) {
      r = "name contains '/'";
    } else if (bad) {
      r = "name is not valid UTF-8";
    } else if (!it->path || it->path[0] == '\0') {
      r = "path is empty";
    } else {
      const unsigned char *const p0 = reinterpret_cast<const unsigned char *>(it->path);
      path_len = strlen(it->path);
      const unsigned char *q = p0 + ascii_prefix(p0, path_len, false);
      bool ok = true;
      for (;;) {
        const unsigned char c = *q;
        if (c < 0x80) {
          if (c == 0) break;
          ++q;
          continue;
        }
        const size_t n = utf8_seq(q);
        if (!n) {
          ok = false;
          break;
        }
        q += n;
      }
      if (!ok) {
        r = "path is not valid UTF-8";
      } else if (listed_path && !stat_mode && path_eq_len(it->path, path_len, listed_path)) {
        // An entry that leads back to its own folder would make a recursive walk endless. With
        // "Music" listed, an entry path "Music/" is refused. Without a listed path, as when
        // decoded JSON names none, this test is skipped.
        r = "path equals the listed folder (self-loop)";
      } else if (static_cast<uint32_t>(it->is_folder) > 1u) {
        r = "is_folder not 0/1";
      } else if (it->fields & (F_SIZE | F_MTIME | F_YEAR | F_TITLE | F_ID | F_LOCATOR)) {
        const unsigned f = it->fields;
        // A value is checked only when its bit is set, so an item may leave junk in fields it does
        // not claim; item_copy replaces those with the absent values. Unknown bits are not an
        // error here.
        if ((f & F_SIZE) && it->size < 0) {
          r = "F_SIZE with negative size";
        } else if ((f & F_MTIME) && it->mtime_ms < 0) {
          r = "F_MTIME with negative mtime";
        } else if ((f & F_YEAR) && (it->year < 1800 || it->year > 9999)) {
          r = "F_YEAR outside 1800..9999";
        } else if ((f & F_TITLE) && !it->title) {
          r = "F_TITLE with NULL title";
        } else if ((f & F_TITLE) && !nubex__utf8_valid(it->title)) {
          r = "title is not valid UTF-8";
        } else if ((f & F_ID) && !it->backend_id) {
          r = "F_ID with NULL id";
        } else if ((f & F_ID) && !nubex__utf8_valid(it->backend_id)) {
          r = "id is not valid UTF-8";
        } else if ((f & F_LOCATOR) && !it->locator) {
          r = "F_LOCATOR with NULL locator";
        } else if ((f & F_LOCATOR) && !nubex__utf8_valid(it->locator)) {
          r = "locator is not valid UTF-8";
        }
      }
    }
  }
  // lens is written on success alone. On a refusal the caller's array stays uninitialised and must
  // not be read.
  if (!r) {
    if (lens) {
      lens[0] = name_len;
      lens[1] = path_len;
    }
    return 1;
  }
  if (why) *why = r;
  return 0;
}

// ---- listing helpers -------------------------------------------------------

void listing_clear() {
  // The whole array goes: its records need no zeroing (item_free's last step).
  for (size_t i = 0; i < s_count; ++i) item_free_texts(&s_items[i]);
  free(s_items);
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

// A refused entry is not a failure: it is counted, its reason is recorded under code 0 and the
// return is 0, so the rest of the page goes on. The one error returned is out of memory.
int listing_take(const nubex_item *src, const char *listed_path) {
  const char *why = nullptr;
  size_t lens[2];
  if (!validate_impl(src, listed_path, 0, &why, lens)) {
    ++s_rejected;
    nubex__fail(0, "rejected entry: %s", why ? why : "?");
    return 0;
  }
  // Capacity starts at 64 and doubles, so the 65th entry grows the block to 128. The new pointer
  // is held in p until it is known to be non-null; otherwise a failed realloc would lose the old
  // block, which is still valid.
  if (s_count + 1 > s_cap) {
    size_t ncap = s_cap ? s_cap : 64;
    while (ncap < s_count + 1) ncap *= 2;
    void *p = nx_realloc(s_items, ncap * sizeof(nubex_item));
    if (!p) return NUBEX_E_OOM;
    s_items = static_cast<nubex_item *>(p);
    s_cap = ncap;
  }
  // The entry is written just beyond the counted range and counted only once complete. A failed
  // copy therefore leaves s_count as it was, and the slot is outside what listing_clear frees.
  int rc = item_copy(&s_items[s_count], src, lens);
  if (rc) return rc;
  ++s_count;
  return 0;
}

// Removes the entries appended since count0 and restores the counters.
void listing_rollback(size_t count0, int rejected0) {
  while (s_count > count0) item_free(&s_items[--s_count]);
  // The rejection count goes back too; otherwise fetching the page again would count its refused
  // entries twice.
  s_rejected = rejected0;
}

void got_clear() {
  if (s_have_got) item_free(&s_got);
  s_have_got = 0;
}

// Maps a backend's answer into the taxonomy. A message recorded under the
// same code is kept only when it was recorded during this backend call,
// i.e. the record's generation moved since gen0.
int map_rc(int rc, const char *op, const char *subject, unsigned long gen0) {
  // The cast turns a negative code into a large unsigned number, so one comparison catches both
  // ends: -4 becomes 4294967292 and is refused just like 11. Past this test rc is a valid index
  // into k_code_names.
  if (static_cast<unsigned>(rc) >= 11u) {
    nubex__fail(NUBEX_E_TRANSPORT, "backend %s returned out-of-taxonomy code %d", op, rc);
    return NUBEX_E_TRANSPORT;
  }
  if (rc == 0) return 0;
  // The backend's own message is more precise than the generic one below, so it is kept if it is
  // fresh and carries the same code. An old message with an equal code must not be passed off as
  // the reason for this call.
  if (s_err_gen != gen0 && s_err_code == rc) return rc;
  return nubex__fail(rc, "%s '%s': %s", op, subject ? subject : "(null)", k_code_names[rc]);
}

int find_index(const char *id) {
  if (!id) return -1;
  for (int i = 0; i < s_reg_n; ++i)
    if (strcmp(s_reg[i].id, id) == 0) return i;
  return -1;
}

bool id_ok(const char *id) {
  if (!id) return false;
  size_t n = 0;
  for (const char *p = id; *p; ++p, ++n) {
    const char c = *p;
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    // Tested before the thirty-third character is accepted: at n = 32 a further character refuses
    // the id, while an id that ends there passes. A '-' is allowed anywhere but first.
    if (n >= 32) return false;
    if (!alnum && !(n > 0 && c == '-')) return false;
  }
  return n >= 1;
}

// Fetches one page and appends it to the listing. Until the last step nothing lasting changes: on
// failure s_items, s_cursor, s_more and s_rejected hold what they held before, so nubex_list_next
// can ask for the same page again.
int fetch_page() {
  if (cancel_set()) return nubex__fail(NUBEX_E_CANCELLED, "cancelled");
  const size_t cap = static_cast<size_t>(s_page_size);
  // Every slot is written whole below (a blank item), so the block needs no
  // zeroing of its own.
  nubex_item *slots = (cap + NUBEX_GUARD_SLOTS <= SIZE_MAX / sizeof(nubex_item))
                          ? static_cast<nubex_item *>(nx_malloc((cap + NUBEX_GUARD_SLOTS) * sizeof(nubex_item)))
                          : nullptr;
  if (!slots) return nubex__fail(NUBEX_E_OOM, "out of memory (page of %lu)", static_cast<unsigned long>(cap));
  // The backend has to fill in only the fields it knows. A slot it counts but leaves blank has a
  // null name and is refused by validation.
  for (size_t i = 0; i < cap + NUBEX_GUARD_SLOTS; ++i) item_init(&slots[i]);
  for (size_t i = cap; i < cap + NUBEX_GUARD_SLOTS; ++i) slots[i].name = s_guard;

  nubex_page pg;
  // The page lends the backend pointers to framework state: the cursor, the slots and the cancel
  // flag, which a slow backend can poll during its call. The new cursor comes back as the
  // backend's own text and is copied below.
  memset(&pg, 0, sizeof pg);
  pg.struct_size = NUBEX_PAGE_V1_SIZE;
  pg.cursor = s_cursor;
  pg.items = slots;
  pg.cap = cap;
  pg.count = 0;
  pg.more = 0;
  pg.next_cursor = nullptr;
  pg.cancel = &s_cancel;

  // A copy, because the callback may change the registry and shift the entry it was called
  // through.
  const nubex_backend b = s_reg[s_open].b;
  const unsigned long gen0 = s_err_gen;
  int rc = b.list(b.ctx, s_list_path, &pg);
  if (rc != 0) {
    // Only the slot array is released. The texts in the slots are the backend's, so they must stay
    // readable until the copy loop has finished and are not freed here.
    free(slots);
    if (rc == NUBEX_E_CANCELLED) return nubex__fail(NUBEX_E_CANCELLED, "cancelled (backend)");
    return map_rc(rc, "list", s_list_path, gen0);
  }
  // A backend may ignore the flag and finish normally; its page is dropped all the same, so a
  // cancel that arrives during the call is reported.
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
  // Must come before the copy loop, which trusts pg.count as its bound on slots.
  if (pg.count > cap) {
    free(slots);
    return nubex__fail(NUBEX_E_TRANSPORT, "backend returned %lu entries for cap %lu",
                       static_cast<unsigned long>(pg.count), static_cast<unsigned long>(cap));
  }
  char *next = nullptr;
  if (pg.more) {
    // An empty cursor would be passed back as null or "" on the next call. Null means the first
    // page, so nubex_list_all could then go round for ever.
    if (!pg.next_cursor || !pg.next_cursor[0]) {
      free(slots);
      return nubex__fail(NUBEX_E_TRANSPORT, "backend set more without next_cursor");
    }
    // Duplicated before any entry is taken, so that running out of memory here needs no rollback.
    next = nubex__strdup(pg.next_cursor);
    if (!next) {
      free(slots);
      return nubex__fail(NUBEX_E_OOM, "out of memory");
    }
  }
  const size_t count0 = s_count;
  const int rejected0 = s_rejected;
  for (size_t i = 0; i < pg.count; ++i) {
    if (cancel_set()) {
      listing_rollback(count0, rejected0);
      free(slots);
      free(next);
      return nubex__fail(NUBEX_E_CANCELLED, "cancelled during copy");
    }
    rc = listing_take(&slots[i], s_list_path);
    if (rc) {
      // Rolled back like a cancel during copy, so that fetching the
      // page again cannot duplicate entries.
      listing_rollback(count0, rejected0);
      free(slots);
      free(next);
      return nubex__fail(rc, "out of memory copying entries");
    }
  }
  free(slots);
  // The commit point: every entry has been copied, so the old cursor can go. On the last page next
  // is null and s_more becomes 0.
  free(s_cursor);
  s_cursor = next;
  s_more = pg.more ? 1 : 0;
  return 0;
}

// ---- result JSON -----------------------------------------------------------

yyjson_mut_val *item_to_json(yyjson_mut_doc *doc, const nubex_item *it) {
  // yyjson keeps pointers to these strings instead of copying them, so the item must live
  // unchanged until the document has been written. "size" and "mtime_ms" are written as -1 when
  // absent, which json_int reads back as absent; the other optional members are left out.
  yyjson_mut_val *o = yyjson_mut_obj(doc);
  if (!o) return nullptr;
  const unsigned f = it->fields;
  yyjson_mut_obj_add_str(doc, o, "name", it->name ? it->name : "");
  yyjson_mut_obj_add_str(doc, o, "path", it->path ? it->path : "");
  yyjson_mut_obj_add_bool(doc, o, "folder", it->is_folder != 0);
  yyjson_mut_obj_add_int(doc, o, "size", (f & F_SIZE) ? it->size : -1);
  yyjson_mut_obj_add_int(doc, o, "mtime_ms", (f & F_MTIME) ? it->mtime_ms : -1);
  if ((f & F_TITLE) && it->title) yyjson_mut_obj_add_str(doc, o, "title", it->title);
  if (f & F_YEAR) yyjson_mut_obj_add_int(doc, o, "year", it->year);
  if ((f & F_ID) && it->backend_id) yyjson_mut_obj_add_str(doc, o, "id", it->backend_id);
  if ((f & F_LOCATOR) && it->locator) yyjson_mut_obj_add_str(doc, o, "locator", it->locator);
  return o;
}

// ---- decode ----------------------------------------------------------------

// "size" / "mtime_ms": integer 0..INT64_MAX sets the value; -1 and null
// leave it absent; anything else is a shape error (returns false).
bool json_int(yyjson_val *v, int64_t *out, bool *present) {
  *present = false;
  if (yyjson_is_null(v)) return true;
  if (yyjson_is_uint(v)) {
    uint64_t u = yyjson_get_uint(v);
    // yyjson reports non-negative integers as unsigned, so the upper half of the range is refused
    // before the cast: 9223372036854775808 (2^63) would turn negative.
    if (u > static_cast<uint64_t>(INT64_MAX)) return false;
    *out = static_cast<int64_t>(u);
    *present = true;
    return true;
  }
  if (yyjson_is_sint(v)) {
    int64_t s = yyjson_get_sint(v);
    if (s == -1) return true;
    if (s < 0) return false;
    *out = s;
    *present = true;
    return true;
  }
  return false;
}

// String or null (null: *out stays null); anything else is a shape error.
bool json_str(yyjson_val *v, const char **out) {
  if (yyjson_is_null(v)) return true;
  if (yyjson_is_str(v)) {
    *out = yyjson_get_str(v);
    return true;
  }
  return false;
}

// Fills it from one entry; false on a shape error. Every member is looked at
// once, in document order; for a key that occurs twice the first occurrence
// counts. Any shape error rejects the entry with the same message, so the
// order in which members are checked does not show.
bool decode_item(yyjson_val *v, nubex_item *it) {
  // The item must come in blank from item_init, since members that are missing keep those values;
  // a missing name stays null and is refused later by listing_take. The texts set here belong to
  // the JSON document and are valid only while it is.
  if (!yyjson_is_obj(v)) return false;
  enum : unsigned { S_NAME = 1, S_PATH = 2, S_FOLDER = 4, S_SIZE = 8, S_MTIME = 16, S_YEAR = 32,
                    S_TITLE = 64, S_ID = 128, S_LOC = 256 };
  unsigned seen = 0;
  size_t idx, max;
  yyjson_val *k, *val;
  yyjson_obj_foreach(v, idx, max, k, val) {
    const char *key = yyjson_get_str(k);
    const size_t kl = yyjson_get_len(k);
    unsigned bit = 0;
    // Choosing by length first means each memcmp compares a whole key, so "names" or "Size" cannot
    // match and memcmp does not read past a short key.
    switch (kl) {
      case 2:
        if (memcmp(key, "id", 2) == 0) bit = S_ID;
        break;
      case 4:
        if (memcmp(key, "name", 4) == 0) bit = S_NAME;
        else if (memcmp(key, "path", 4) == 0) bit = S_PATH;
        else if (memcmp(key, "size", 4) == 0) bit = S_SIZE;
        else if (memcmp(key, "year", 4) == 0) bit = S_YEAR;
        break;
      case 5:
        if (memcmp(key, "title", 5) == 0) bit = S_TITLE;
        break;
      case 6:
        if (memcmp(key, "folder", 6) == 0) bit = S_FOLDER;
        break;
      case 7:
        if (memcmp(key, "locator", 7) == 0) bit = S_LOC;
        break;
      case 8:
        if (memcmp(key, "mtime_ms", 8) == 0) bit = S_MTIME;
        break;
      default:
        break;
    }
    // Skips unknown members without an error, and later duplicates without even looking at their
    // type: in {"size":5,"size":"x"} the 5 stands.
    if (!bit || (seen & bit)) continue;
    seen |= bit;
    switch (bit) {
      case S_NAME:
        if (!json_str(val, &it->name)) return false;
        break;
      case S_PATH:
        if (!json_str(val, &it->path)) return false;
        break;
      case S_FOLDER:
        if (!yyjson_is_bool(val)) return false;
        it->is_folder = yyjson_get_bool(val) ? 1 : 0;
        break;
      case S_SIZE: {
        bool present;
        if (!json_int(val, &it->size, &present)) return false;
        if (present) it->fields |= F_SIZE;
        break;
      }
      case S_MTIME: {
        bool present;
        if (!json_int(val, &it->mtime_ms, &present)) return false;
        if (present) it->fields |= F_MTIME;
        break;
      }
      // Only the 32-bit range is enforced here. A year of 1500 passes this step and is refused by
      // validation as outside 1800..9999, while 99999999999 is a shape error.
      case S_YEAR:
        if (yyjson_is_null(val)) break;
        if (yyjson_is_uint(val)) {
          uint64_t u = yyjson_get_uint(val);
          if (u > 2147483647u) return false;
          it->year = static_cast<int32_t>(u);
        } else if (yyjson_is_sint(val)) {
          int64_t s = yyjson_get_sint(val);
          if (s < -2147483647 || s > 2147483647) return false;
          it->year = static_cast<int32_t>(s);
        } else {
          return false;
        }
        it->fields |= F_YEAR;
        break;
      case S_TITLE:
        if (!json_str(val, &it->title)) return false;
        // A null text leaves the bit clear, so it reads as absent instead of failing validation as
        // a set bit without a text.
        if (it->title) it->fields |= F_TITLE;
        break;
      case S_ID:
        if (!json_str(val, &it->backend_id)) return false;
        if (it->backend_id) it->fields |= F_ID;
        break;
      case S_LOC:
        if (!json_str(val, &it->locator)) return false;
        if (it->locator) it->fields |= F_LOCATOR;
        break;
      default:
        break;
    }
  }
  return true;
}

}  // namespace

// ============================================================================
// Internal functions
// ============================================================================

int nubex__utf8_valid(const char *str) {
  if (!str) return 0;
  const unsigned char *p = reinterpret_cast<const unsigned char *>(str);
  for (;;) {
    const unsigned char c = *p;
    if (c < 0x80) {
      if (c == 0) return 1;
      ++p;
      continue;
    }
    const size_t n = utf8_seq(p);
    if (!n) return 0;
    p += n;
  }
}

// Null in gives null out, which looks the same as a failed allocation; callers that must tell them
// apart test s first. The result is released with free().
char *nubex__strdup(const char *s) {
  if (!s) return nullptr;
  const size_t n = strlen(s) + 1;
  char *d = static_cast<char *>(nx_malloc(n));
  if (d) memcpy(d, s, n);
  return d;
}

int nubex__validate(const nubex_item *it, const char *listed_path, int stat_mode, const char **why) {
  return validate_impl(it, listed_path, stat_mode, why, nullptr);
}

// A message longer than 1023 bytes is cut by vsnprintf, still terminated. The code is handed back
// so that callers can record and return in one statement.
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
  // s_err_gen is deliberately left alone: it counts recordings, and a clear made inside a backend
  // call must not look to map_rc like a fresh message.
  s_err[0] = '\0';
  s_err_code = 0;
}

const nubex_backend *nubex__find(const char *id) {
  const int i = find_index(id);
  return i < 0 ? nullptr : &s_reg[i].b;
}

int nubex__unregister(const char *id) {
  const int i = find_index(id);
  if (i < 0) return NUBEX_E_NO_BACKEND;
  // Closing comes first, while the id text still exists, because the backend's close callback
  // receives control with its record intact. A later open backend moves down with the shift: open
  // index 2 becomes 1 when entry 0 goes.
  if (s_open == i) {
    nubex_close();
  } else if (s_open > i) {
    --s_open;
  }
  free(s_reg[i].id);
  for (int j = i; j + 1 < s_reg_n; ++j) s_reg[j] = s_reg[j + 1];
  --s_reg_n;
  // After the shift the vacated slot still holds the same id pointer as its neighbour; clearing it
  // leaves one owner.
  memset(&s_reg[s_reg_n], 0, sizeof s_reg[s_reg_n]);
  return 0;
}

void nubex__set_result_owned(char *json) {
  // Takes ownership of json, which must come from malloc since it is released with free(). Null
  // selects no text: nubex_result_json then builds the listing instead.
  free(s_res_owned);
  s_res_owned = json;
  s_res_kind = RES_OWNED;
}

void nubex__test_fail_alloc_after(long n) { s_alloc_budget = n < 0 ? -1 : n; }

// Default: no built-in backend is known. src/nubex_backend.cpp provides the
// strong definition that registers "orva".
__attribute__((weak)) int nubex__builtin_register(const char *id) {
  (void)id;
  // A value outside 0..10 tells nubex_open that the id is unknown; 0 would claim that it is now
  // registered, and 1..10 that registering failed with that code.
  return -1;
}

// ============================================================================
// Public functions
// ============================================================================

// ---- items -----------------------------------------------------------------

int nubex_validate_item(const nubex_item *it, const char *listed_path) {
  const char *why = nullptr;
  if (nubex__validate(it, listed_path, 0, &why)) return 0;
  return nubex__fail(NUBEX_E_INVALID_ARG, "item rejected: %s", why ? why : "?");
}

const char *nubex_item_name(const nubex_item *it) { return it && it->name ? it->name : ""; }
const char *nubex_item_path(const nubex_item *it) { return it && it->path ? it->path : ""; }
int nubex_item_is_folder(const nubex_item *it) { return it ? it->is_folder : 0; }
// The accessors trust the field bits over the stored value, and a null item yields the same answer
// as an absent field.
int64_t nubex_item_size(const nubex_item *it) { return it && (it->fields & F_SIZE) ? it->size : -1; }
int64_t nubex_item_mtime_ms(const nubex_item *it) {
  return it && (it->fields & F_MTIME) ? it->mtime_ms : -1;
}
int nubex_item_year(const nubex_item *it) { return it && (it->fields & F_YEAR) ? it->year : 0; }
const char *nubex_item_title(const nubex_item *it) {
  return it && (it->fields & F_TITLE) && it->title ? it->title : "";
}
const char *nubex_item_backend_id(const nubex_item *it) {
  return it && (it->fields & F_ID) && it->backend_id ? it->backend_id : "";
}
const char *nubex_item_locator(const nubex_item *it) {
  return it && (it->fields & F_LOCATOR) && it->locator ? it->locator : "";
}
unsigned int nubex_item_fields(const nubex_item *it) { return it ? it->fields : 0u; }
int nubex_item_has(const nubex_item *it, unsigned int field) {
  // Asks for all the given bits at once: with F_SIZE and F_YEAR set, asking for F_SIZE | F_TITLE
  // gives 0. An empty mask gives 0 as well.
  return it && field != 0 && (it->fields & field) == field ? 1 : 0;
}

// ---- registry --------------------------------------------------------------

int nubex_register(const nubex_backend *b) {
  if (!b) return nubex__fail(NUBEX_E_INVALID_ARG, "register: NULL backend");
  // Checked before any other member is read, because a caller's smaller structure may not contain
  // them.
  if (b->struct_size < NUBEX_BACKEND_V1_SIZE)
    return nubex__fail(NUBEX_E_INVALID_ARG, "register: struct_size %u < v1 size %u",
                       static_cast<unsigned>(b->struct_size), NUBEX_BACKEND_V1_SIZE);
  if (!id_ok(b->id))
    return nubex__fail(NUBEX_E_INVALID_ARG, "register: id must match [a-z0-9][a-z0-9-]{0,31}");
  if (!b->open || !b->list || !b->locator || !b->close)
    return nubex__fail(NUBEX_E_INVALID_ARG, "register '%s': open/list/locator/close required", b->id);
  if (b->capabilities & ~NUBEX_CAP_MASK)
    return nubex__fail(NUBEX_E_INVALID_ARG, "register '%s': unknown capability bits 0x%x", b->id,
                       static_cast<unsigned>(b->capabilities & ~NUBEX_CAP_MASK));
  if ((b->capabilities & CAP_STAT) && !b->stat)
    return nubex__fail(NUBEX_E_INVALID_ARG, "register '%s': CAP_STAT without stat()", b->id);
  if (find_index(b->id) >= 0)
    return nubex__fail(NUBEX_E_INVALID_ARG, "register: id '%s' already registered", b->id);
  if (s_reg_n >= NUBEX_MAX_BACKENDS)
    return nubex__fail(NUBEX_E_OOM, "register: registry full (%d)", NUBEX_MAX_BACKENDS);
  reg_entry &e = s_reg[s_reg_n];
  memset(&e, 0, sizeof e);
  // Copies exactly the v1 part, so a longer structure from a newer caller is accepted and its
  // extra members are ignored.
  memcpy(&e.b, b, NUBEX_BACKEND_V1_SIZE);
  e.b.struct_size = NUBEX_BACKEND_V1_SIZE;
  e.id = nubex__strdup(b->id);
  if (!e.id) {
    memset(&e, 0, sizeof e);
    return nubex__fail(NUBEX_E_OOM, "out of memory");
  }
  // Repoints the id at the registry's copy, so the caller's text may go away after registration. A
  // stat pointer without CAP_STAT is dropped next, and the count goes up last, so a failure leaves
  // the slot unused.
  e.b.id = e.id;
  if (!(e.b.capabilities & CAP_STAT)) e.b.stat = nullptr;
  ++s_reg_n;
  nubex__clear_error();
  return 0;
}

void nubex_reset(void) {
  // Closing must precede the frees and the memset: it calls the backend through s_reg[s_open].
  nubex_close();
  for (int i = 0; i < s_reg_n; ++i) free(s_reg[i].id);
  memset(s_reg, 0, sizeof s_reg);
  s_reg_n = 0;
  s_page_size = NUBEX_DEFAULT_PAGE_SIZE;
  free(s_res_owned);
  s_res_owned = nullptr;
  free(s_res_built);
  s_res_built = nullptr;
  s_res_kind = RES_LISTING;
  nubex__clear_error();
}

int nubex_backend_count(void) { return s_reg_n; }

const char *nubex_backend_id(int i) { return i >= 0 && i < s_reg_n ? s_reg[i].id : ""; }

int nubex_backend_caps(int i) {
  return i >= 0 && i < s_reg_n ? static_cast<int>(s_reg[i].b.capabilities) : -1;
}

// ---- open backend and errors -----------------------------------------------

const char *nubex_strerror(int code) {
  // INT_MIN has no positive counterpart, so negating it would overflow. Other negative codes are
  // accepted because nubex_list_next returns them negated: -7 gives "cancelled".
  if (code == INT_MIN) return "unknown";
  const int m = code < 0 ? -code : code;
  return m > 10 ? "unknown" : k_code_names[m];
}

const char *nubex_last_error(void) { return s_err; }
int nubex_last_code(void) { return s_err_code; }
const char *nubex_version(void) { return "1.0.0"; }

int nubex_open(const char *backend_id, const char *config_json) {
  const char *cfg = config_json ? config_json : "{}";
  // The previous backend is closed before anything is checked, so after a failed open nothing is
  // open.
  nubex_close();
  cancel_reset();
  int idx = find_index(backend_id);
  if (idx < 0 && backend_id) {
    // A built-in backend registered on demand (see nubex_internal.h).
    const unsigned long gen0 = s_err_gen;
    const int rc = nubex__builtin_register(backend_id);
    if (rc >= 1 && rc <= 10) {
      if (s_err_gen == gen0 || s_err_code != rc)
        nubex__fail(rc, "register '%s': %s", backend_id, k_code_names[rc]);
      return rc;
    }
    // Success is confirmed by looking the id up again; if it is still not registered, the call
    // ends in the "no backend" error below.
    if (rc == 0) idx = find_index(backend_id);
  }
  if (idx < 0)
    return nubex__fail(NUBEX_E_NO_BACKEND, "no backend '%s'", backend_id ? backend_id : "(null)");
  // Parsed only to check that the text is a JSON object; the backend gets the text itself and
  // parses it again. Without the in-situ flag yyjson does not write to its input, which is what
  // makes the const_cast acceptable.
  yyjson_doc *doc = yyjson_read_opts(const_cast<char *>(cfg), strlen(cfg), 0, nullptr, nullptr);
  const bool is_obj = doc && yyjson_is_obj(yyjson_doc_get_root(doc));
  yyjson_doc_free(doc);
  if (!is_obj) return nubex__fail(NUBEX_E_BAD_CONFIG, "config must be a JSON object");
  const nubex_backend b = s_reg[idx].b;
  const unsigned long gen0 = s_err_gen;
  int rc = b.open(b.ctx, cfg);
  rc = map_rc(rc, "open", backend_id, gen0);
  if (rc) return rc;
  // The callback may have changed the registry; find the slot again.
  idx = find_index(backend_id);
  if (idx < 0) {
    // The backend opened but is no longer registered. The local copy still has its close callback,
    // so what it opened can be released before the error is returned.
    if (b.close) b.close(b.ctx);
    return nubex__fail(NUBEX_E_NO_BACKEND, "no backend '%s'", backend_id);
  }
  s_open = idx;
  nubex__clear_error();
  return 0;
}

void nubex_close(void) {
  if (s_open >= 0) {
    const nubex_backend b = s_reg[s_open].b;
    // Cleared before the callback runs: if that calls nubex_close again, nothing is open and the
    // backend is not closed twice.
    s_open = -1;
    b.close(b.ctx);
  }
  listing_clear();
  got_clear();
  s_res_kind = RES_LISTING;
}

// ---- listing and paging ----------------------------------------------------

int nubex_set_page_size(int n) {
  if (n < 1 || n > NUBEX_MAX_PAGE_SIZE)
    return nubex__fail(NUBEX_E_INVALID_ARG, "page size must be 1..%d", NUBEX_MAX_PAGE_SIZE);
  s_page_size = n;
  return 0;
}

// The flag stays set until nubex_open, nubex_list or nubex_get resets it. nubex_list_next does
// not, so after a cancel it keeps failing with "cancelled" until a new listing starts.
void nubex_cancel(void) { __atomic_store_n(&s_cancel, 1, __ATOMIC_RELAXED); }

int nubex_list(const char *path) {
  // The old listing is dropped before the arguments are checked, so a refused call also leaves an
  // empty list.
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
  // The sign separates the outcomes: 1 means more pages follow, 0 that the listing is complete or
  // there is none to continue, and a negative value is the negated error code.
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
    // Turned back into a positive code to match nubex_list. Pages fetched before the failure stay
    // in the listing.
    if (rc < 0) return -rc;
  }
}

int nubex_more(void) { return s_more; }
int nubex_count(void) { return static_cast<int>(s_count); }
const nubex_item *nubex_item_at(int i) {
  return i >= 0 && static_cast<size_t>(i) < s_count ? &s_items[i] : nullptr;
}
int nubex_rejected(void) { return s_rejected; }

// ---- get, locator and join -------------------------------------------------

int nubex_get(const char *path, nubex_item *out) {
  got_clear();
  s_res_kind = RES_GOT;
  cancel_reset();
  if (s_open < 0) return nubex__fail(NUBEX_E_NOT_OPEN, "no open backend");
  if (!path) return nubex__fail(NUBEX_E_INVALID_ARG, "path is NULL");
  const nubex_backend b = s_reg[s_open].b;
  if (!(b.capabilities & CAP_STAT) || !b.stat)
    return nubex__fail(NUBEX_E_UNSUPPORTED, "backend '%s' cannot stat", s_reg[s_open].id);
  nubex_item it;
  item_init(&it);
  const unsigned long gen0 = s_err_gen;
  int rc = b.stat(b.ctx, path, &it);
  rc = map_rc(rc, "stat", path, gen0);
  if (rc) return rc;
  const char *why = nullptr;
  // A bad item here is blamed on the backend as a transport error, whereas nubex_validate_item
  // reports the same defect as an invalid argument. stat_mode 1 lets a root with an empty name
  // through.
  if (!nubex__validate(&it, nullptr, 1, &why))
    return nubex__fail(NUBEX_E_TRANSPORT, "stat returned an invalid item: %s", why ? why : "?");
  rc = item_copy(&s_got, &it);
  if (rc) return nubex__fail(rc, "out of memory");
  s_have_got = 1;
  if (out) {
    // The caller's struct_size limits how much is written, so a shorter structure is not overrun;
    // 0 stands for the full v1 size. The text pointers copied are those of s_got, so they end with
    // the next nubex_get or nubex_close and must not be freed.
    size_t n = out->struct_size;
    if (n == 0 || n > NUBEX_ITEM_V1_SIZE) n = NUBEX_ITEM_V1_SIZE;
    memcpy(static_cast<void *>(out), &s_got, n);
    out->struct_size = static_cast<uint32_t>(n);
  }
  nubex__clear_error();
  return 0;
}

const nubex_item *nubex_got(void) { return s_have_got ? &s_got : nullptr; }

const char *nubex_locator(const char *path) {
  s_locator[0] = '\0';
  if (s_open < 0) {
    nubex__fail(NUBEX_E_NOT_OPEN, "no open backend");
    return nullptr;
  }
  if (!path) {
    nubex__fail(NUBEX_E_INVALID_ARG, "path is NULL");
    return nullptr;
  }
  const nubex_backend b = s_reg[s_open].b;
  const unsigned long gen0 = s_err_gen;
  int rc = b.locator(b.ctx, path, s_locator, sizeof s_locator);
  // Forces a terminator before the buffer is read as a string, whatever the backend wrote. A
  // locator that filled the buffer is cut by this.
  s_locator[sizeof s_locator - 1] = '\0';
  rc = map_rc(rc, "locator", path, gen0);
  if (rc) {
    s_locator[0] = '\0';
    return nullptr;
  }
  if (!s_locator[0] || !nubex__utf8_valid(s_locator)) {
    nubex__fail(NUBEX_E_TRANSPORT, "backend returned an empty or non-UTF-8 locator");
    s_locator[0] = '\0';
    return nullptr;
  }
  nubex__clear_error();
  return s_locator;
}

const char *nubex_path_join(const char *parent, const char *name) {
  if (!parent || !name) {
    nubex__fail(NUBEX_E_INVALID_ARG, "join: NULL argument");
    return nullptr;
  }
  if (!name[0] || strcmp(name, ".") == 0 || strcmp(name, "..") == 0 || strchr(name, '/')) {
    nubex__fail(NUBEX_E_INVALID_ARG, "join: name must be one segment, not '.', '..' or empty");
    return nullptr;
  }
  if (!nubex__utf8_valid(name) || !nubex__utf8_valid(parent)) {
    nubex__fail(NUBEX_E_INVALID_ARG, "join: not valid UTF-8");
    return nullptr;
  }
  // Trailing slashes are trimmed so that exactly one separates the parts: "Music//" and "a.wav"
  // give pl = 5 and "Music/a.wav". A parent of "/" or "" trims to length 0 and gives "/a.wav".
  size_t pl = strlen(parent);
  while (pl > 0 && parent[pl - 1] == '/') --pl;
  const size_t nl = strlen(name);
  // The bound equals the size of s_join less its terminator, so it must pass before the copies.
  // The result shares that one buffer and is overwritten by the next join.
  if (pl + 1 + nl > NUBEX_MAX_PATH) {
    nubex__fail(NUBEX_E_INVALID_ARG, "join: result longer than %d", NUBEX_MAX_PATH);
    return nullptr;
  }
  memcpy(s_join, parent, pl);
  s_join[pl] = '/';
  memcpy(s_join + pl + 1, name, nl);
  s_join[pl + 1 + nl] = '\0';
  return s_join;
}

// ---- result JSON and decode ------------------------------------------------

const char *nubex_result_json(void) {
  if (s_res_kind == RES_OWNED && s_res_owned) return s_res_owned;
  // A built text lasts until the next call that builds one or until nubex_reset.
  free(s_res_built);
  s_res_built = nullptr;
  yyjson_mut_doc *doc = yyjson_mut_doc_new(nullptr);
  if (!doc) return "{}";
  yyjson_mut_val *root = yyjson_mut_obj(doc);
  if (root) {
    yyjson_mut_doc_set_root(doc, root);
    if (s_res_kind == RES_GOT) {
      // A got item is reported under the backend open now, while a listing uses the name saved
      // when it was produced.
      yyjson_mut_obj_add_str(doc, root, "backend", s_open >= 0 ? s_reg[s_open].id : "");
      if (s_have_got)
        yyjson_mut_obj_add_val(doc, root, "item", item_to_json(doc, &s_got));
      else
        yyjson_mut_obj_add_null(doc, root, "item");
    } else {
      yyjson_mut_val *arr = yyjson_mut_arr(doc);
      yyjson_mut_obj_add_str(doc, root, "backend", s_listing_backend);
      yyjson_mut_obj_add_str(doc, root, "path", s_list_path ? s_list_path : "");
      yyjson_mut_obj_add_uint(doc, root, "count", s_count);
      yyjson_mut_obj_add_bool(doc, root, "more", s_more != 0);
      yyjson_mut_obj_add_int(doc, root, "rejected", s_rejected);
      if (arr) {
        for (size_t i = 0; i < s_count; ++i) {
          yyjson_mut_val *o = item_to_json(doc, &s_items[i]);
          if (o) yyjson_mut_arr_append(arr, o);
        }
        yyjson_mut_obj_add_val(doc, root, "items", arr);
      }
    }
  }
  size_t len = 0;
  // Written before the document is freed and while the items are unchanged, since the document
  // only points at their texts. The default allocator is used, so free() is the right release for
  // s_res_built. Failure yields the constant "{}".
  s_res_built = yyjson_mut_write_opts(doc, 0, nullptr, &len, nullptr);
  yyjson_mut_doc_free(doc);
  return s_res_built ? s_res_built : "{}";
}

int nubex_decode(const char *json) {
  listing_clear();
  s_res_kind = RES_LISTING;
  if (!json) return nubex__fail(NUBEX_E_INVALID_ARG, "decode: NULL");
  yyjson_doc *doc = yyjson_read_opts(const_cast<char *>(json), strlen(json), 0, nullptr, nullptr);
  if (!doc) return nubex__fail(NUBEX_E_INVALID_ARG, "decode: not JSON");
  yyjson_val *root = yyjson_doc_get_root(doc);
  yyjson_val *items = nullptr;
  const char *listed = nullptr;
  if (yyjson_is_obj(root)) {
    // Accepts either the object form that nubex_result_json writes or a bare array. Its "count",
    // "more" and "rejected" members are not read: the counts are made afresh and no further page
    // is expected.
    items = yyjson_obj_get(root, "items");
    yyjson_val *p = yyjson_obj_get(root, "path");
    if (yyjson_is_str(p)) listed = yyjson_get_str(p);
  } else if (yyjson_is_arr(root)) {
    items = root;
  }
  if (!yyjson_is_arr(items)) {
    yyjson_doc_free(doc);
    return nubex__fail(NUBEX_E_INVALID_ARG, "decode: expected an items array");
  }
  s_list_path = nubex__strdup(listed ? listed : "");
  if (!s_list_path) {
    // A failed copy of the listed path is reported, not ignored.
    yyjson_doc_free(doc);
    return nubex__fail(NUBEX_E_OOM, "out of memory");
  }
  set_listing_backend("decoded");
  int rc = 0;
  size_t idx, max;
  yyjson_val *v;
  yyjson_arr_foreach(items, idx, max, v) {
    nubex_item it;
    item_init(&it);
    if (!decode_item(v, &it)) {
      ++s_rejected;
      // idx is the position in the input array, counting refused entries too, so it can differ
      // from the index in the resulting list.
      nubex__fail(0, "rejected entry %lu: bad JSON shape", static_cast<unsigned long>(idx));
      continue;
    }
    rc = listing_take(&it, listed);
    if (rc) break;
  }
  // The document has to outlive the loop: listed and the texts in each decoded item point into it
  // until listing_take has copied them.
  yyjson_doc_free(doc);
  if (rc) return nubex__fail(rc, "out of memory");
  return 0;
}
