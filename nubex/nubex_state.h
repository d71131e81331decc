// What the framework's units share with each other: the process-global state,
// one record per job, each defined in its owner file, and the helpers one
// unit provides for the others, in namespace nubex_impl. The framework's
// units are nubex_state.cpp, nubex_item.cpp, nubex_registry.cpp,
// nubex_list.cpp, nubex_get.cpp, nubex_json.cpp, nubex_decode.cpp and
// nubex_arena.cpp (the listing's text arena, declared in nubex_arena.h);
// backends and tests use nubex_internal.h instead. Nothing
// here is exported from the shared library.
//
// All state is process-global and unguarded (one driving thread); the only
// cross-thread operation is nubex_cancel, a single store to s_listing.cancel.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "alloc.h"
#include "nubex_internal.h"
#include "owners.h"

namespace nubex_impl {

// The listing's text arena (its functions are in nubex_arena.h).
struct arena_block;  // a block header, followed by the block's bytes
struct text_arena {
  arena_block *head;  // the newest block (the one being filled), or null
  char *cur;          // next free byte in head
  char *end;          // one past head's last byte
};

// ============================================================================
// State: one record per job, each defined in (and written by) its owner file
// ============================================================================

// ---- error record (nubex_state.cpp) ----------------------------------------

struct error_record {
  int code;
  // Counts recordings (nubex__fail), so that map_rc can tell whether the
  // record was written during one backend call.
  unsigned long gen;
  char msg[1024];
};
extern error_record s_error;

// ---- registry and the open backend (nubex_registry.cpp) --------------------

struct reg_entry {
  nubex_backend b;  // the registry's copy; b.id points at id
  char *id;         // the registry's own copy of the id
};

struct registry {
  reg_entry slot[NUBEX_MAX_BACKENDS];  // registered backends: slot[0..count)
  int count;
  int open;  // slot of the open backend, or -1
};
extern registry s_reg;

// ---- listing (nubex_list.cpp) ----------------------------------------------

struct listing {
  nubex_item *items;  // the accepted entries: items[0..count)
  size_t count;
  size_t cap;         // slots allocated in items
  text_arena texts;   // the entries' texts
  int rejected;
  int more;
  int active;         // 1 while a listing started by nubex_list is current
  char *path;         // the listed folder, or null
  // The backend's cursor of the next page; null before the first page and
  // after the last.
  char *cursor;
  // The backend name of the listing: a copy of the producing backend's id
  // (at most 32 bytes), "decoded" after nubex_decode, "" after a clear.
  char backend[40];
  int page_size;
  volatile int cancel;
};
extern listing s_listing;

// ---- looked-up item (nubex_get.cpp) ----------------------------------------

struct got_record {
  nubex_item item;
  int held;  // 1 while item holds a looked-up item
};
extern got_record s_got;

// ---- current result (nubex_json.cpp) ---------------------------------------

// What nubex_result_json renders: RES_GOT the looked-up item, RES_OWNED the
// text taken by nubex__set_result_owned (the listing while there is none),
// RES_LISTING the listing.
enum { RES_LISTING = 0, RES_GOT = 1, RES_OWNED = 2 };

struct result_record {
  int kind;
  char *owned;  // the text taken by nubex__set_result_owned, or null
  char *built;  // the text nubex_result_json built last, or null
};
extern result_record s_result;

// ============================================================================
// Helpers
// ============================================================================

// ---- allocation ------------------------------------------------------------

// Charges one allocation to the seam without allocating (a copy into an
// arena block already held); false when the fault hook refuses it.
inline bool alloc_allowed() { return mem_suballoc(); }

// malloc and realloc for the framework's own allocations, through the
// library's allocator seam (alloc.h), so that tests can fail them.
inline void *nx_malloc(size_t n) { return mem_malloc(n); }
inline void *nx_realloc(void *p, size_t n) { return mem_realloc(p, n); }

// ---- cancel ----------------------------------------------------------------

inline int cancel_set() { return __atomic_load_n(&s_listing.cancel, __ATOMIC_RELAXED); }
inline void cancel_reset() { __atomic_store_n(&s_listing.cancel, 0, __ATOMIC_RELAXED); }

// ---- items (nubex_item.cpp) ------------------------------------------------

// The blank item: all zero but struct_size, and size and mtime_ms -1.
inline void item_init(nubex_item *it) {
  memset(it, 0, sizeof *it);
  it->struct_size = NUBEX_ITEM_V1_SIZE;
  it->size = -1;
  it->mtime_ms = -1;
}

// Frees the heap texts of an item copied without an arena (the looked-up
// item) and zeroes the record.
void item_free(nubex_item *it);

// Copies a valid item into dst; fields the item's flags leave out get their
// blank values. The texts are copied into arena when it is not null (they
// then live as long as the arena), else into heap blocks of their own
// (released with item_free). lens: the lengths of the texts when the caller
// knows them (validate_impl measured them), else null. 0, or NUBEX_E_OOM
// with dst zeroed. Records nothing.
int item_copy(nubex_item *dst, const nubex_item *src, const size_t *lens = nullptr,
              text_arena *arena = nullptr);

// Slots of the lengths validate_impl measures: name, path and the optional
// texts (set only when their F_* bit is set).
enum { LEN_NAME, LEN_PATH, LEN_TITLE, LEN_ID, LEN_LOCATOR, LEN_COUNT };

// The folder entries are validated against: its path (null: no self-loop
// test) and the length of that path without its trailing '/'s.
struct listed_folder {
  const char *path;
  size_t len;
};

inline listed_folder listed_folder_of(const char *path) {
  size_t n = path ? strlen(path) : 0;
  while (n > 0 && path[n - 1] == '/') --n;
  return listed_folder{path, n};
}

// The validation behind nubex__validate. On success, when lens is not null,
// stores the lengths of the item's texts in lens[0..LEN_COUNT) (for the
// copy). bounds: null, or offsets at which the name and the path are known
// to hold a NUL (bounds[LEN_NAME], bounds[LEN_PATH]; an earlier NUL still
// ends the text), which spares measuring them first.
int validate_impl(const nubex_item *it, const listed_folder &listed, int stat_mode, const char **why,
                  size_t *lens, const size_t *bounds);

// ---- registry and errors (nubex_registry.cpp) ------------------------------

// Maps a backend's answer into the taxonomy. A message recorded under the
// same code is kept only when it was recorded during this backend call,
// i.e. the record's generation moved since gen0.
int map_rc(int rc, const char *op, const char *subject, unsigned long gen0);

// ---- error record (nubex_state.cpp) ----------------------------------------

// Copies the record's code and message into *out / back from saved (the
// generation keeps counting).
void error_save(error_record *out);
void error_restore(const error_record &saved);

// ---- listing (nubex_list.cpp) ----------------------------------------------

// Sets the page size back to NUBEX_DEFAULT_PAGE_SIZE.
void listing_default_page_size();

// Frees the listing (entries, path, cursor), zeroes its counters and empties
// its backend name.
void listing_clear();

// Starts a listing of path (a copy; "" for null) made by the backend named
// backend. 0, or NUBEX_E_OOM with nothing started (recording nothing).
int listing_start(const char *path, const char *backend);

// Counts one rejected entry and records its reason (fmt with one unsigned
// long argument) under code 0.
void listing_reject(const char *fmt, unsigned long arg);

// Free slots in the listing's array.
inline size_t listing_room() { return s_listing.cap - s_listing.count; }

// Validates src against the listed folder and appends a copy of it (its
// texts in the listing's arena). A rejected entry is counted in rejected,
// its reason recorded under code 0, and 0 returned. NUBEX_E_OOM when the
// array or the copy cannot be allocated (recording nothing); 0 when
// appended.
// pending: the number of entries the caller is about to offer, this one
// included (exact or estimated); when the array must grow it grows to hold
// them all. bounds: as for validate_impl.
int listing_take(const nubex_item *src, const listed_folder &listed, size_t pending,
                 const size_t *bounds = nullptr);

// ---- get (nubex_get.cpp) ---------------------------------------------------

// Frees the looked-up item, if there is one.
void got_clear();

// ---- result JSON (nubex_json.cpp) ------------------------------------------

// Frees the owned and the built result texts and sets the result kind to
// RES_LISTING.
void result_reset();

// Makes kind (RES_*) the current result's kind.
void result_select(int kind);

}  // namespace nubex_impl
