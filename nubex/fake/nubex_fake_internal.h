// Private declarations of the "fake" backend: the in-memory tree
// (nubex_fake_tree.cpp) and the backend operations (nubex_fake_ops.cpp).
// Nothing here is exported from the shared library.
#pragma once

#include <yyjson.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "nubex.h"
#include "owners.h"

// One node of the tree. Its strings live in the tree's text store (released
// with the tree); a computed path holds the node's name as its last segment,
// and name then points there.
struct fnode {
  char *name;          // the node's name as given
  char *path;          // the node's full path
  char *title;         // or null
  char *id;            // served as backend_id, or null
  long long size;      // -1 when never given
  long long mtime;     // milliseconds; -1 when never given
  int *kids;           // child node indices, in the order they were added
  int is_folder;       // 0 for a file; any other value is served as it is
  int year;            // with F_YEAR, else 0
  unsigned int fields; // F_SIZE, F_MTIME, F_TITLE, F_YEAR, F_ID
  // Number of children; kids holds room for 8 or for nkids rounded up to a
  // power of two, whichever is more.
  uint32_t nkids;
};
static_assert(sizeof(fnode) == 72, "a node stays small: a million of them are loaded at once");

// Longest path a lookup can match, in bytes.
constexpr size_t FAKE_MAX_PATH = 4096;
// Largest "count" of one generator.
constexpr int FAKE_MAX_GENERATE = 1000000;
// Deepest nesting below the root.
constexpr int FAKE_MAX_DEPTH = 64;

// ---- tree (nubex_fake_tree.cpp) --------------------------------------------

// Index of the node whose stored path equals the lookup form of path
// (trailing '/' removed, "/" when nothing is left), or -1: for a null path,
// when no tree is loaded, or when the lookup form is longer than 4096 bytes.
int find_node(const char *path);

// Frees the whole tree and its index; afterwards no tree is loaded.
void tree_free();

// The node at idx, or null when idx is out of range. Valid until the tree
// next changes.
const fnode *fake_node(int idx);

// Number of nodes in the tree (0 when none is loaded).
size_t fake_node_count();

// Test hook, the same as nubex__test_fail_alloc_after: after n further
// successful allocations every allocation fails, until called again; n < 0
// turns injection off.
void fake__test_fail_alloc_after(long n);

// ---- small shared helpers --------------------------------------------------

// The integer's low 32 bits, read as a signed value.
inline int fake_low32(yyjson_val *v) {
  return static_cast<int>(static_cast<uint32_t>(yyjson_get_uint(v)));
}
