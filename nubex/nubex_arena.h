// The listing's text arena: the texts of the listing's entries are copied
// into a few large blocks instead of one heap block each, and the whole
// arena is released at once when the listing is cleared. Blocks never move,
// so a copied text stays valid until the arena is released (or rolled back
// past it). Part of the framework's units; see nubex_state.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "nubex_state.h"

namespace nubex_impl {

// text_arena is declared in nubex_state.h, with the listing that holds one.

// A position in the arena to roll back to (arena_mark / arena_rollback).
struct arena_pos {
  arena_block *head;
  char *cur;
  char *end;
};

// Copies the n bytes at s to d. Texts of 8..32 bytes (most names and
// paths) take a few overlapping eight-byte moves (the first and the last
// eight bytes, then, beyond 16 bytes, the second and the last but one),
// others memcpy.
inline void arena_move(char *d, const char *s, size_t n) {
  if (n < 8 || n > 32) {
    memcpy(d, s, n);
    return;
  }
  uint64_t w[4];
  memcpy(&w[0], s, 8);
  memcpy(&w[1], s + n - 8, 8);
  if (n > 16) {
    memcpy(&w[2], s + 8, 8);
    memcpy(&w[3], s + n - 16, 8);
    memcpy(d + 8, &w[2], 8);
    memcpy(d + n - 16, &w[3], 8);
  }
  memcpy(d, &w[0], 8);
  memcpy(d + n - 8, &w[1], 8);
}

// Copies n + 1 bytes (s[n] is the terminating NUL) into a new block; the
// slow path of arena_copy. Null when the block cannot be allocated.
char *arena_copy_new_block(text_arena *a, const char *s, size_t n);

// Copy of the text s of length n (s[n] == '\0') in the arena, or null when
// memory runs out. Each copy counts as one of the framework's allocations
// for the fault-injection hook (nubex__test_fail_alloc_after), whether or
// not it needs a new block: a copy into the current block draws on the
// hook's budget itself, a new block is allocated through nx_malloc.
inline char *arena_copy(text_arena *a, const char *s, size_t n) {
  if (static_cast<size_t>(a->end - a->cur) > n) {
    if (!alloc_allowed()) return nullptr;
    char *d = a->cur;
    arena_move(d, s, n + 1);
    a->cur = d + n + 1;
    return d;
  }
  return arena_copy_new_block(a, s, n);
}

inline arena_pos arena_mark(const text_arena *a) { return arena_pos{a->head, a->cur, a->end}; }

// Forgets every text copied since m was taken, freeing the blocks added
// since then.
void arena_rollback(text_arena *a, const arena_pos &m);

// Frees every block and empties the arena.
void arena_release(text_arena *a);

}  // namespace nubex_impl
