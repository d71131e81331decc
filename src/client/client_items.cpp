// The item list: a reply parsed once and kept as parsed values, with each
// element's compact text written only when it is first asked for.
//
// Behind the record's `listing` (the reply as received) the store keeps a working copy
// of the reply that yyjson parses in place (its strings stay there), the
// parsed document, the position of each element among the document's
// values, and an arena holding the texts written so far. Everything is
// released together by clear_items.
#include <yyjson.h>

#include <cstdlib>
#include <cstring>

#include "items.h"

namespace {

// One block of the text arena; texts are laid out after the header.
struct arena_block {
  arena_block *next;
  size_t used;
  size_t cap;
  char *data() { return reinterpret_cast<char *>(this + 1); }
};

constexpr size_t k_arena_min = 64u << 10;
constexpr size_t k_arena_max = 4u << 20;

}  // namespace

struct item_store {
  char *work;         // the reply, parsed in place (the document's strings)
  yyjson_doc *doc;    // the parsed reply; its root is the array
  uint32_t *offset;   // element i is root + offset[i] (in values); null
                      // when each element is one value: root + 1 + i
  arena_block *texts; // the newest arena block first
};

namespace {

void store_free(item_store *s) {
  if (!s) return;
  for (arena_block *b = s->texts; b;) {
    arena_block *next = b->next;
    free(b);
    b = next;
  }
  free(s->offset);
  yyjson_doc_free(s->doc);
  free(s->work);
  free(s);
}

// Room for n bytes at the end of the arena's newest block, starting a
// block when it has less; null when out of memory. Nothing is taken until
// arena_keep. Blocks grow with the texts written (64 KiB up to 4 MiB), so a
// few texts cost little and all of them a handful of blocks.
char *arena_room(item_store *s, size_t n) {
  arena_block *b = s->texts;
  if (!b || b->cap - b->used < n) {
    size_t cap = b ? b->cap * 2 : k_arena_min;
    if (cap > k_arena_max) cap = k_arena_max;
    if (cap < n) cap = n;
    auto *nb = static_cast<arena_block *>(mem_malloc(sizeof(arena_block) + cap));
    if (!nb) return nullptr;
    *nb = arena_block{b, 0, cap};
    s->texts = b = nb;
  }
  return b->data() + b->used;
}

// Takes the n bytes at the end of the newest block, which arena_room
// offered.
void arena_keep(item_store *s, size_t n) { s->texts->used += n; }

// The writer's allocator: its buffer is the free end of the arena, grown in
// place while the block has room, so a text is written where it stays.
void *writer_malloc(void *ctx, size_t n) {
  return mem_suballoc() ? arena_room(static_cast<item_store *>(ctx), n) : nullptr;
}
void *writer_realloc(void *ctx, void *p, size_t old, size_t n) {
  auto *s = static_cast<item_store *>(ctx);
  arena_block *b = s->texts;
  if (p == b->data() + b->used && b->cap - b->used >= n) return p;
  char *q = arena_room(s, n);
  if (q) memcpy(q, p, old);
  return q;
}
void writer_free(void *, void *) {}

// The slot count the list ends with: 16, doubled until every element fits.
int slot_count(size_t n) {
  size_t cap = 16;
  while (cap < n) cap *= 2;
  return static_cast<int>(cap);
}

}  // namespace

void clear_items(client &c) {
  store_free(c.item_data);
  c.item_data = nullptr;
  free(c.items);
  c.items = nullptr;
  c.items_cap = 0;
  c.nitems = 0;
  free(c.listing);
  c.listing = nullptr;
  c.list_generation++;
}

int items_parse(const char *text, size_t len, item_doc *out) {
  *out = item_doc{};
  // The copy yyjson parses in place, with the padding it reads past the
  // end. Two blanks after an opening bracket keep the same value and make
  // yyjson size its first block of values from the length, as it does for
  // indented text, instead of at about 2.7 times the length.
  const bool array = len > 0 && text[0] == '[';
  const size_t wlen = len + (array ? 2 : 0);
  char *work = static_cast<char *>(mem_malloc(wlen + YYJSON_PADDING_SIZE));
  if (!work) return ORVA3C_E_NOMEM;
  if (array) {
    memcpy(work, "[  ", 3);
    memcpy(work + 3, text + 1, len - 1);
  } else {
    memcpy(work, text, len);
  }
  // yyjson reads the padding as part of the text: it must be zeros.
  memset(work + wlen, 0, YYJSON_PADDING_SIZE);
  yyjson_read_err err;
  yyjson_doc *doc = yyjson_read_opts(work, wlen, YYJSON_READ_INSITU, mem_yyjson(), &err);
  if (!doc) {
    free(work);
    return err.code == YYJSON_READ_ERROR_MEMORY_ALLOCATION ? ORVA3C_E_NOMEM : ORVA3C_E_PROTO;
  }
  out->work = work;
  out->doc = doc;
  return 0;
}

void items_doc_free(item_doc *d) {
  yyjson_doc_free(d->doc);
  free(d->work);
  *d = item_doc{};
}

int items_adopt(client &c, item_doc *d) {
  yyjson_val *root = yyjson_doc_get_root(d->doc);
  if (!yyjson_is_arr(root) || yyjson_arr_size(root) == 0) {
    items_doc_free(d);
    return 0;
  }
  const size_t n = yyjson_arr_size(root);
  const int cap = slot_count(n);
  auto *s = static_cast<item_store *>(mem_malloc(sizeof(item_store)));
  auto *slots = static_cast<char **>(mem_calloc(static_cast<size_t>(cap), sizeof(char *)));
  // An array whose elements are one value each (scalars, empty containers)
  // needs no table of positions.
  const bool flat = yyjson_doc_get_val_count(d->doc) == n + 1;
  auto *offset = flat ? nullptr : static_cast<uint32_t *>(mem_malloc(n * sizeof(uint32_t)));
  if (!s || !slots || (!flat && !offset)) {
    free(s);
    free(slots);
    free(offset);
    items_doc_free(d);
    return ORVA3C_E_NOMEM;
  }
  size_t idx, max;
  yyjson_val *elem;
  if (offset) yyjson_arr_foreach(root, idx, max, elem) offset[idx] = static_cast<uint32_t>(elem - root);
  *s = item_store{d->work, d->doc, offset, nullptr};
  *d = item_doc{};
  c.item_data = s;
  c.items = slots;
  c.items_cap = cap;
  c.nitems = static_cast<int>(n);
  return 0;
}

yyjson_val *items_array(const client &c) { return c.item_data ? yyjson_doc_get_root(c.item_data->doc) : nullptr; }

yyjson_val *item_value(const client &c, int i) {
  if (i < 0 || i >= c.nitems || !c.item_data) return nullptr;
  const item_store *s = c.item_data;
  return yyjson_doc_get_root(s->doc) + (s->offset ? s->offset[i] : static_cast<uint32_t>(i) + 1);
}

const char *item_text(client &c, int i) {
  if (c.items[i]) return c.items[i];
  item_store *s = c.item_data;
  const yyjson_alc writer = {writer_malloc, writer_realloc, writer_free, s};
  size_t len = 0;
  char *text = yyjson_val_write_opts(item_value(c, i), 0, &writer, &len, nullptr);
  if (!text) return nullptr;
  arena_keep(s, len + 1);
  c.items[i] = text;
  return text;
}
