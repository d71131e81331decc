// The listing's text arena (declared in nubex_arena.h): block growth,
// rollback and release.
#include "nubex_arena.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace nubex_impl {

struct arena_block {
  arena_block *prev;  // the block filled before this one, or null
  size_t size;        // bytes of the whole block, header included
};

namespace {

// Block sizes, header included: the first block of an arena is small (most
// listings are), each further one twice the previous, up to the largest.
// A text too long for that gets a block of its own size.
constexpr size_t k_first_block = 4096;
constexpr size_t k_max_block = 65536;

}  // namespace

char *arena_copy_new_block(text_arena *a, const char *s, size_t n) {
  if (n >= SIZE_MAX - sizeof(arena_block)) return nullptr;
  const size_t need = sizeof(arena_block) + n + 1;
  size_t size = a->head ? a->head->size * 2 : k_first_block;
  if (size > k_max_block) size = k_max_block;
  if (size < need) size = need;
  arena_block *b = static_cast<arena_block *>(nx_malloc(size));
  if (!b) return nullptr;
  b->prev = a->head;
  b->size = size;
  char *d = reinterpret_cast<char *>(b + 1);
  memcpy(d, s, n + 1);
  a->head = b;
  a->cur = d + n + 1;
  a->end = reinterpret_cast<char *>(b) + size;
  return d;
}

void arena_rollback(text_arena *a, const arena_pos &m) {
  while (a->head != m.head) {
    arena_block *b = a->head;
    a->head = b->prev;
    free(b);
  }
  a->cur = m.cur;
  a->end = m.end;
}

void arena_release(text_arena *a) { arena_rollback(a, arena_pos{nullptr, nullptr, nullptr}); }

}  // namespace nubex_impl
