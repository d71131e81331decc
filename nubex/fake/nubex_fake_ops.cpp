// The "fake" backend: serves the in-memory tree through the backend
// interface, with a configurable capability set, injected faults per
// operation, a cancellation trigger and per-operation call counters.
#include <yyjson.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "alloc.h"
#include "nubex_fake_internal.h"
#include "nubex_internal.h"

namespace {

constexpr int FAKE_OPS = 6;
constexpr unsigned long long CURSOR_MAX_BEFORE_DIGIT = 1844674407370955151ull;
constexpr char default_tree[] = R"({"name":"","children":[]})";

unsigned int s_caps = CAP_LIST | CAP_STAT | CAP_META | CAP_IDS;
int s_is_open = 0;
size_t s_page_limit = 0;
char s_cursor_buf[32];
int s_fault[8];
int s_calls[8];

// Offset named by a list cursor: null or "" is 0, otherwise decimal digits
// only (leading zeros allowed). False for anything else or an overflow.
bool parse_cursor(const char *c, unsigned long long *off) {
  *off = 0;
  if (!c) return true;
  for (; *c; ++c) {
    if (*c < '0' || *c > '9') return false;
    if (*off > CURSOR_MAX_BEFORE_DIGIT) return false;
    *off = *off * 10 + static_cast<unsigned>(*c - '0');
  }
  return true;
}

void fill_item(const fnode *n, nubex_item *it) {
  unsigned int f = n->fields;
  if (!(s_caps & CAP_META)) f &= ~(F_TITLE | F_YEAR);
  if (!(s_caps & CAP_IDS)) f &= ~F_ID;
  it->fields = f;
  it->name = n->name;
  it->path = n->path;
  it->is_folder = n->is_folder;
  it->year = n->year;
  it->size = n->size;
  it->mtime_ms = n->mtime;
  it->title = n->title;
  it->backend_id = n->id;
  it->locator = nullptr;
}

// The "page_size" member: absent leaves no limit; 1..INT64_MAX sets it.
bool read_page_size(yyjson_val *root) {
  s_page_limit = 0;
  yyjson_val *v = yyjson_obj_get(root, "page_size");
  if (!v) return true;
  if (!yyjson_is_uint(v)) return false;
  uint64_t n = yyjson_get_uint(v);
  if (n < 1 || n > static_cast<uint64_t>(INT64_MAX)) return false;
  s_page_limit = static_cast<size_t>(n);
  return true;
}

int fake_open(void *, const char *cfg) {
  ++s_calls[NUBEX_FAKE_OPEN];
  if (s_fault[NUBEX_FAKE_OPEN]) return s_fault[NUBEX_FAKE_OPEN];
  if (!cfg) return NUBEX_E_BAD_CONFIG;
  bool oom = false;
  json_doc doc(mem_json_read(cfg, strlen(cfg), 0, &oom));
  if (!doc) return oom ? NUBEX_E_OOM : NUBEX_E_BAD_CONFIG;
  if (!read_page_size(yyjson_doc_get_root(doc.get()))) return NUBEX_E_BAD_CONFIG;
  if (fake_node_count() == 0 && nubex_fake_load_tree(default_tree) != 0) return NUBEX_E_OOM;
  s_is_open = 1;
  return 0;
}

bool cancelled(const nubex_page *pg) { return pg->cancel && *pg->cancel; }

int fake_list(void *, const char *path, nubex_page *pg) {
  ++s_calls[NUBEX_FAKE_LIST];
  if (!s_is_open) return NUBEX_E_NOT_OPEN;
  if (!pg || !pg->items || !path || pg->cap == 0) return NUBEX_E_INVALID_ARG;
  unsigned long long off;
  if (!parse_cursor(pg->cursor, &off)) return NUBEX_E_INVALID_ARG;
  if (off == 0) {
    if (s_fault[NUBEX_FAKE_LIST]) return s_fault[NUBEX_FAKE_LIST];
  } else {
    ++s_calls[NUBEX_FAKE_LIST_NEXT];
    if (s_fault[NUBEX_FAKE_LIST_NEXT]) return s_fault[NUBEX_FAKE_LIST_NEXT];
  }
  const fnode *dir = fake_node(find_node(path));
  if (!dir) return NUBEX_E_NOT_FOUND;
  if (dir->is_folder == 0 || off > dir->nkids) return NUBEX_E_INVALID_ARG;

  size_t limit = (s_page_limit && s_page_limit < pg->cap) ? s_page_limit : pg->cap;
  int cancel_at = s_fault[NUBEX_FAKE_CANCEL_AT];
  pg->count = 0;
  bool more = false;
  size_t i = static_cast<size_t>(off);
  for (; i < dir->nkids; ++i) {
    if (pg->count >= limit) {
      more = true;
      break;
    }
    if (cancel_at > 0 && static_cast<size_t>(cancel_at) == pg->count) {
      s_fault[NUBEX_FAKE_CANCEL_AT] = 0;
      nubex_cancel();
    }
    if (cancelled(pg)) return NUBEX_E_CANCELLED;
    fill_item(fake_node(dir->kids[i]), &pg->items[pg->count++]);
  }
  if (cancelled(pg)) return NUBEX_E_CANCELLED;
  pg->more = more ? 1 : 0;
  if (more) {
    snprintf(s_cursor_buf, sizeof s_cursor_buf, "%lu", static_cast<unsigned long>(i));
    pg->next_cursor = s_cursor_buf;
  } else {
    pg->next_cursor = nullptr;
  }
  return 0;
}

int fake_stat(void *, const char *path, nubex_item *out) {
  ++s_calls[NUBEX_FAKE_STAT];
  if (!s_is_open) return NUBEX_E_NOT_OPEN;
  if (s_fault[NUBEX_FAKE_STAT]) return s_fault[NUBEX_FAKE_STAT];
  if (!(s_caps & CAP_STAT)) return NUBEX_E_UNSUPPORTED;
  if (!path || !out) return NUBEX_E_INVALID_ARG;
  const fnode *n = fake_node(find_node(path));
  if (!n) return NUBEX_E_NOT_FOUND;
  fill_item(n, out);
  return 0;
}

int fake_locator(void *, const char *path, char *out, size_t cap) {
  ++s_calls[NUBEX_FAKE_LOCATOR];
  if (!s_is_open) return NUBEX_E_NOT_OPEN;
  if (s_fault[NUBEX_FAKE_LOCATOR]) return s_fault[NUBEX_FAKE_LOCATOR];
  if (!path || !out) return NUBEX_E_INVALID_ARG;
  const fnode *n = fake_node(find_node(path));
  if (!n) return NUBEX_E_NOT_FOUND;
  if (n->is_folder != 0) return NUBEX_E_INVALID_ARG;
  size_t len = strlen(n->path);
  if (cap < len + 8) return NUBEX_E_INVALID_ARG;
  memcpy(out, "fake://", 7);
  memcpy(out + 7, n->path, len + 1);
  return 0;
}

void fake_close(void *) { s_is_open = 0; }

}  // namespace

extern "C" {

NUBEX_API int nubex_fake_register(void) {
  if (nubex__find("fake")) nubex__unregister("fake");
  nubex_backend b{};
  b.struct_size = NUBEX_BACKEND_V1_SIZE;
  b.id = "fake";
  b.capabilities = s_caps;
  b.ctx = nullptr;
  b.open = fake_open;
  b.list = fake_list;
  b.stat = fake_stat;
  b.locator = fake_locator;
  b.close = fake_close;
  return nubex_register(&b);
}

NUBEX_API int nubex_fake_set_caps(unsigned int caps) {
  if (caps & ~NUBEX_CAP_MASK) return nubex__fail(NUBEX_E_INVALID_ARG, "unknown capability bits");
  s_caps = caps;
  return nubex__find("fake") ? nubex_fake_register() : 0;
}

NUBEX_API int nubex_fake_set_fault(int op, int err) {
  if (op == 0) {
    memset(s_fault, 0, sizeof s_fault);
    memset(s_calls, 0, sizeof s_calls);
    return 0;
  }
  if (op < 1 || op > FAKE_OPS) return nubex__fail(NUBEX_E_INVALID_ARG, "unknown fault op %d", op);
  s_fault[op] = err;
  return 0;
}

NUBEX_API int nubex_fake_calls(int op) {
  if (op < 1 || op > FAKE_OPS) return -1;
  return s_calls[op];
}

}  // extern "C"
