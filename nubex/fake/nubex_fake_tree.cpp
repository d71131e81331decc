// The fake backend's in-memory tree: the node table, the per-folder child
// lists, the open-addressing path index and the loader of the tree JSON
// (nodes with "children", and "generate" for many entries at once).
#include <yyjson.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "alloc.h"
#include "nubex_fake_internal.h"
#include "nubex_internal.h"

namespace {

// The node table: chunks of k_chunk nodes. Chunks never move, so a million
// nodes are built without copying the table.
constexpr size_t k_chunk = 4096;
struct node_chunk {
  fnode node[k_chunk];
};
node_chunk **s_chunks = nullptr;
size_t s_nchunks = 0;   // chunks allocated
size_t s_chunkcap = 0;  // slots in s_chunks
size_t s_nn = 0;

// Path index: s_hcap slots (a power of two, at least 1024, or 0 without a
// tree), each node index + 1 in the low 32 bits and the low 32 bits of the
// node's path hash in the high ones, or 0 for an empty slot: probing
// compares paths only on a hash match, and growing the index needs no path
// at all. Kept at most half full.
uint64_t *s_hash = nullptr;
size_t s_hcap = 0;

// The nodes' texts: blocks filled one after the other, released with the
// tree.
struct text_block {
  text_block *prev;
};
constexpr size_t k_text_block = 65536;
text_block *s_text_head = nullptr;
char *s_text_cur = nullptr;
char *s_text_end = nullptr;

// The tree's allocations, through the library's allocator seam (alloc.h).
void *t_malloc(size_t n) { return mem_malloc(n); }
void *t_calloc(size_t n, size_t sz) { return mem_calloc(n, sz); }
void *t_realloc(void *p, size_t n) { return mem_realloc(p, n); }

inline fnode &node_at(size_t idx) { return s_chunks[idx / k_chunk]->node[idx % k_chunk]; }

// Room for n bytes in the text store, or null. Each text counts as one
// allocation for the seam's fault hook.
char *text_room(size_t n) {
  if (!mem_suballoc()) return nullptr;
  if (static_cast<size_t>(s_text_end - s_text_cur) < n) {
    const size_t size = sizeof(text_block) + (n > k_text_block ? n : k_text_block);
    auto *b = static_cast<text_block *>(t_malloc(size));
    if (!b) return nullptr;
    b->prev = s_text_head;
    s_text_head = b;
    s_text_cur = reinterpret_cast<char *>(b + 1);
    s_text_end = reinterpret_cast<char *>(b) + size;
  }
  char *d = s_text_cur;
  s_text_cur += n;
  return d;
}

// A copy of the n bytes at s, NUL-terminated, in the text store.
char *t_strndup(const char *s, size_t n) {
  char *d = text_room(n + 1);
  if (d) {
    memcpy(d, s, n);
    d[n] = '\0';
  }
  return d;
}

char *t_strdup(const char *s) { return t_strndup(s, strlen(s)); }

// hash_str of a text that begins with the text whose hash is h and goes on
// with s.
inline uint64_t hash_more(uint64_t h, std::string_view s) {
  for (unsigned char c : s) h = (h ^ c) * 16777619u;
  return h;
}

inline uint64_t hash_str(std::string_view s) { return hash_more(1469598103u, s); }

// Lookup form of path: trailing '/' removed, "/" when nothing is left; its
// hash_str in *h. Longer than FAKE_MAX_PATH bytes: no form at all (false).
bool norm_path(const char *path, std::string_view *out, uint64_t *h) {
  size_t n = strlen(path);
  while (n > 0 && path[n - 1] == '/') --n;
  if (n > FAKE_MAX_PATH) return false;
  *out = n ? std::string_view(path, n) : std::string_view("/");
  *h = hash_str(*out);
  return true;
}

// parent + "/" + name, except that a parent of exactly "/" gives "/" + name,
// in the text store. The node's name is the path's last segment: *name_at
// receives where it starts (the name's own copy counts as an allocation for
// the fault-injection hook all the same). Null when memory runs out.
char *join_raw(std::string_view parent, std::string_view name, char **name_at) {
  if (parent == "/") parent = "";
  const size_t n = parent.size() + 1 + name.size();
  char *d = mem_suballoc() ? text_room(n + 1) : nullptr;
  if (!d) return nullptr;
  memcpy(d, parent.data(), parent.size());
  d[parent.size()] = '/';
  memcpy(d + parent.size() + 1, name.data(), name.size());
  d[n] = '\0';
  *name_at = d + parent.size() + 1;
  return d;
}

// Appends a fresh node; its index, or -1 when memory runs out.
int new_node() {
  if (s_nn >= static_cast<size_t>(INT_MAX)) return -1;
  if (s_nn == s_nchunks * k_chunk) {
    if (s_nchunks == s_chunkcap) {
      const size_t cap = s_chunkcap ? s_chunkcap * 2 : 16;
      void *t = t_realloc(s_chunks, cap * sizeof *s_chunks);
      if (!t) return -1;
      s_chunks = static_cast<node_chunk **>(t);
      s_chunkcap = cap;
    }
    void *c = t_malloc(sizeof(node_chunk));
    if (!c) return -1;
    s_chunks[s_nchunks++] = static_cast<node_chunk *>(c);
  }
  fnode &n = node_at(s_nn);
  n = fnode{};
  n.size = -1;
  n.mtime = -1;
  return static_cast<int>(s_nn++);
}

// The slot holding the node whose path is byte-equal to path (hash h), or
// the first empty slot at or after the path's home slot.
// The home slot of a path hash in an index of cap slots: the hash's low 32
// bits spread by a multiplicative step and taken from the top, since the
// hash's low bits alone vary too little between paths that differ in a few
// digits (the step to the next slot then lands on long runs).
inline size_t home_slot(uint32_t h32, size_t cap) {
  return static_cast<size_t>((static_cast<uint64_t>(h32) * 0x9E3779B97F4A7C15ull) >> 32) & (cap - 1);
}

size_t probe(std::string_view path, uint64_t h) {
  size_t mask = s_hcap - 1;
  uint32_t h32 = static_cast<uint32_t>(h);
  for (size_t i = home_slot(h32, s_hcap);; i = (i + 1) & mask) {
    const uint64_t v = s_hash[i];
    if (v == 0) return i;
    if (static_cast<uint32_t>(v >> 32) != h32) continue;
    const char *p = node_at(static_cast<uint32_t>(v) - 1).path;
    if (strncmp(p, path.data(), path.size()) == 0 && p[path.size()] == '\0') return i;
  }
}

int grow_index() {
  size_t cap = s_hcap ? s_hcap * 2 : 1024;
  auto *table = static_cast<uint64_t *>(t_calloc(cap, sizeof(uint64_t)));
  if (!table) return NUBEX_E_OOM;
  size_t mask = cap - 1;
  for (size_t s = 0; s < s_hcap; ++s) {
    const uint64_t v = s_hash[s];
    if (v == 0) continue;
    size_t i = home_slot(static_cast<uint32_t>(v >> 32), cap);
    while (table[i] != 0) i = (i + 1) & mask;
    table[i] = v;
  }
  free(s_hash);
  s_hash = table;
  s_hcap = cap;
  return 0;
}

// Enters node idx into the index; a node with the same path that was
// entered earlier keeps it.
int hash_insert(int idx) {
  if (s_hcap < 2 * s_nn + 2 && grow_index() != 0) return NUBEX_E_OOM;
  std::string_view path = node_at(idx).path;
  uint64_t h = hash_str(path);
  size_t i = probe(path, h);
  if (s_hash[i] == 0) s_hash[i] = (h << 32) | (static_cast<uint64_t>(idx) + 1);
  return 0;
}

int add_kid(int parent, int kid) {
  fnode &p = node_at(parent);
  const uint32_t n = p.nkids;
  // Full at 0, at 8 and at every larger power of two.
  if (n == UINT32_MAX) return NUBEX_E_OOM;
  if (n == 0 || (n >= 8 && (n & (n - 1)) == 0)) {
    const size_t cap = n ? 2 * static_cast<size_t>(n) : 8;
    void *k = t_realloc(p.kids, cap * sizeof(int));
    if (!k) return NUBEX_E_OOM;
    p.kids = static_cast<int *>(k);
  }
  p.kids[p.nkids++] = kid;
  return 0;
}

int oom() { return nubex__fail(NUBEX_E_OOM, "out of memory"); }

// Reads the optional members of one node object into node idx.
int load_attrs(yyjson_val *o, int idx) {
  fnode *n = &node_at(idx);
  yyjson_val *v = yyjson_obj_get(o, "size");
  if (yyjson_is_int(v)) {
    n->size = yyjson_get_sint(v);
    // "raw_size" passes a negative size through as a present one.
    if (n->size >= 0 || yyjson_obj_get(o, "raw_size")) n->fields |= F_SIZE;
  }
  v = yyjson_obj_get(o, "mtime_ms");
  if (yyjson_is_int(v) && yyjson_get_sint(v) >= 0) {
    n->mtime = yyjson_get_sint(v);
    n->fields |= F_MTIME;
  }
  v = yyjson_obj_get(o, "title");
  if (yyjson_is_str(v)) {
    if (!(n->title = t_strdup(yyjson_get_str(v)))) return oom();
    n->fields |= F_TITLE;
  }
  v = yyjson_obj_get(o, "year");
  if (yyjson_is_int(v)) {
    n->year = fake_low32(v);
    n->fields |= F_YEAR;
  }
  v = yyjson_obj_get(o, "id");
  if (yyjson_is_str(v)) {
    if (!(n->id = t_strdup(yyjson_get_str(v)))) return oom();
    n->fields |= F_ID;
  }
  return 0;
}

int load_node(yyjson_val *o, int parent, int depth) {
  if (depth > FAKE_MAX_DEPTH)
    return nubex__fail(NUBEX_E_BAD_CONFIG, "fake tree deeper than %d", FAKE_MAX_DEPTH);
  if (!yyjson_is_obj(o)) return nubex__fail(NUBEX_E_BAD_CONFIG, "fake tree: node is not an object");
  yyjson_val *name = yyjson_obj_get(o, "name");
  if (!yyjson_is_str(name))
    return nubex__fail(NUBEX_E_BAD_CONFIG, "fake tree: node without string name");
  int idx = new_node();
  if (idx < 0) return oom();
  fnode *n = &node_at(idx);
  yyjson_val *path = yyjson_obj_get(o, "path");
  const std::string_view nm(yyjson_get_str(name));  // up to an escaped NUL, if any
  if (yyjson_is_str(path) || parent < 0) {
    n->name = t_strndup(nm.data(), nm.size());
    n->path = !n->name ? nullptr : yyjson_is_str(path) ? t_strdup(yyjson_get_str(path)) : t_strdup("/");
  } else {
    n->path = join_raw(node_at(parent).path, nm, &n->name);
  }
  if (!n->name || !n->path) return oom();

  yyjson_val *kids = yyjson_obj_get(o, "children");
  yyjson_val *folder = yyjson_obj_get(o, "folder");
  n->is_folder = (parent < 0 || kids || yyjson_is_true(folder)) ? 1 : 0;
  if (yyjson_is_int(folder)) n->is_folder = fake_low32(folder);
  if (int rc = load_attrs(o, idx)) return rc;
  if (hash_insert(idx) != 0) return oom();
  if (parent >= 0 && add_kid(parent, idx) != 0) return oom();

  if (!kids) return 0;
  if (!yyjson_is_arr(kids))
    return nubex__fail(NUBEX_E_BAD_CONFIG, "fake tree: children is not an array");
  size_t i, max;
  yyjson_val *kid;
  yyjson_arr_foreach(kids, i, max, kid) {
    if (int rc = load_node(kid, idx, depth + 1)) return rc;
  }
  return 0;
}

// Creates the missing folder named by a generator, below its parent.
int make_gen_folder(const char *path, int *dir) {
  size_t n = strlen(path);
  while (n > 0 && path[n - 1] == '/') --n;
  std::string_view p = n ? std::string_view(path, n) : std::string_view("/");
  size_t slash = p.rfind('/');
  int parent = 0;
  if (slash != std::string_view::npos && slash != 0) {
    // A heap copy of its own: the text store keeps only the nodes' texts.
    char *up = static_cast<char *>(t_malloc(slash + 1));
    if (!up) return oom();
    memcpy(up, p.data(), slash);
    up[slash] = '\0';
    parent = find_node(up);
    free(up);
    if (parent < 0) {
      return nubex__fail(NUBEX_E_BAD_CONFIG, "fake generate: parent of '%.*s' missing",
                         static_cast<int>(p.size()), p.data());
    }
  }
  int idx = new_node();
  if (idx < 0) return oom();
  fnode *f = &node_at(idx);
  f->is_folder = 1;
  f->path = t_strndup(p.data(), p.size());
  std::string_view name = slash == std::string_view::npos ? p : p.substr(slash + 1);
  f->name = f->path ? t_strndup(name.data(), name.size()) : nullptr;
  if (!f->path || !f->name) return oom();
  if (hash_insert(idx) != 0 || add_kid(parent, idx) != 0) return oom();
  *dir = idx;
  return 0;
}

// Name of generated entry i (0..999999): "d%06d" for a folder, "f%06d.bin"
// for a file. Returns its length.
size_t gen_name(char *out, bool folder, int i) {
  out[0] = folder ? 'd' : 'f';
  for (int k = 6; k >= 1; --k, i /= 10) out[k] = static_cast<char>('0' + i % 10);
  if (folder) {
    out[7] = '\0';
    return 7;
  }
  memcpy(out + 7, ".bin", 5);
  return 11;
}

// Reads a generator's "count" on its full value: 0..FAKE_MAX_GENERATE.
bool gen_count(yyjson_val *v, int *count) {
  if (yyjson_is_uint(v)) {
    if (yyjson_get_uint(v) > FAKE_MAX_GENERATE) return false;
    *count = static_cast<int>(yyjson_get_uint(v));
    return true;
  }
  int64_t c = yyjson_get_sint(v);
  if (c < 0 || c > FAKE_MAX_GENERATE) return false;
  *count = static_cast<int>(c);
  return true;
}

int generate(yyjson_val *g) {
  yyjson_val *path = yyjson_obj_get(g, "path");
  yyjson_val *cnt = yyjson_obj_get(g, "count");
  if (!yyjson_is_obj(g) || !yyjson_is_str(path) || !yyjson_is_int(cnt))
    return nubex__fail(NUBEX_E_BAD_CONFIG, "fake generate: need path + count");
  int count = 0;
  if (!gen_count(cnt, &count))
    return nubex__fail(NUBEX_E_BAD_CONFIG, "fake generate: count 0..%d", FAKE_MAX_GENERATE);
  yyjson_val *sz = yyjson_obj_get(g, "size");
  long long size = yyjson_is_int(sz) ? yyjson_get_sint(sz) : -1;
  yyjson_val *fv = yyjson_obj_get(g, "folders");
  int folders = yyjson_is_int(fv) ? fake_low32(fv) : 0;

  int dir = find_node(yyjson_get_str(path));
  if (dir < 0) {
    if (int rc = make_gen_folder(yyjson_get_str(path), &dir)) return rc;
  }
  if (node_at(dir).is_folder == 0) return nubex__fail(NUBEX_E_BAD_CONFIG, "fake generate: not a folder");
  std::string_view dpath = node_at(dir).path;
  // The index slots of the entries a few steps ahead are fetched into the
  // cache early: their paths' hashes continue the folder's.
  constexpr int k_ahead = 16;
  const uint64_t h_dir = hash_more(hash_str(dpath == "/" ? std::string_view() : dpath), "/");
  char name[16];
  for (int i = 0; i < count; ++i) {
    if (i + k_ahead < count && s_hcap) {
      const size_t len = gen_name(name, i + k_ahead < folders, i + k_ahead);
      const uint64_t h = hash_more(h_dir, std::string_view(name, len));
      __builtin_prefetch(&s_hash[home_slot(static_cast<uint32_t>(h), s_hcap)], 1);
    }
    int idx = new_node();
    if (idx < 0) return oom();
    fnode *n = &node_at(idx);
    n->is_folder = i < folders ? 1 : 0;
    size_t len = gen_name(name, n->is_folder, i);
    if (!(n->path = join_raw(dpath, std::string_view(name, len), &n->name))) return oom();
    if (!n->is_folder && size >= 0) {
      n->size = size;
      n->fields |= F_SIZE;
    }
    if (hash_insert(idx) != 0 || add_kid(dir, idx) != 0) return oom();
  }
  return 0;
}

int load_root(yyjson_val *root) {
  if (int rc = load_node(root, -1, 0)) return rc;
  yyjson_val *gens = yyjson_obj_get(root, "generate");
  if (!gens) return 0;
  if (!yyjson_is_arr(gens)) return nubex__fail(NUBEX_E_BAD_CONFIG, "fake generate: not an array");
  size_t i, max;
  yyjson_val *g;
  yyjson_arr_foreach(gens, i, max, g) {
    if (int rc = generate(g)) return rc;
  }
  return 0;
}

}  // namespace

int find_node(const char *path) {
  if (!path || s_hcap == 0) return -1;
  std::string_view p;
  uint64_t h;
  if (!norm_path(path, &p, &h)) return -1;
  const uint64_t v = s_hash[probe(p, h)];
  return v ? static_cast<int>(static_cast<uint32_t>(v) - 1) : -1;
}

void tree_free() {
  for (size_t i = 0; i < s_nn; ++i) free(node_at(i).kids);
  for (size_t c = 0; c < s_nchunks; ++c) free(s_chunks[c]);
  free(s_chunks);
  while (s_text_head) {
    text_block *b = s_text_head;
    s_text_head = b->prev;
    free(b);
  }
  s_text_cur = s_text_end = nullptr;
  free(s_hash);
  s_chunks = nullptr;
  s_hash = nullptr;
  s_nn = s_nchunks = s_chunkcap = s_hcap = 0;
}

const fnode *fake_node(int idx) {
  if (idx < 0 || static_cast<size_t>(idx) >= s_nn) return nullptr;
  return &node_at(static_cast<size_t>(idx));
}

size_t fake_node_count() { return s_nn; }

void fake__test_fail_alloc_after(long n) { nubex__test_fail_alloc_after(n); }

extern "C" NUBEX_API int nubex_fake_load_tree(const char *json) {
  if (!json) return nubex__fail(NUBEX_E_INVALID_ARG, "fake tree: NULL");
  bool oom = false;
  json_doc doc(mem_json_read(json, strlen(json), YYJSON_READ_ALLOW_INVALID_UNICODE, &oom));
  if (!doc) return oom ? nubex__fail(NUBEX_E_OOM, "out of memory") : nubex__fail(NUBEX_E_BAD_CONFIG, "fake tree: not JSON");
  tree_free();
  if (int rc = load_root(yyjson_doc_get_root(doc.get()))) {
    tree_free();
    return rc;
  }
  nubex__clear_error();
  return 0;
}
