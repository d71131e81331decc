// The item model: validation (one walk per text, with the UTF-8 check),
// item copies and frees, and the public item accessors.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "nubex_internal.h"
#include "nubex_state.h"

using namespace nubex_impl;

namespace {

inline char *dup_len(const char *s, size_t n) {
  char *d = static_cast<char *>(nx_malloc(n + 1));
  if (d) memcpy(d, s, n + 1);
  return d;
}

// Trailing-slash-insensitive path comparison, with the length of a already
// known.
bool path_eq_len(const char *a, size_t la, const char *b) {
  if (!a || !b) return false;
  size_t lb = strlen(b);
  while (la > 0 && a[la - 1] == '/') --la;
  while (lb > 0 && b[lb - 1] == '/') --lb;
  return la == lb && memcmp(a, b, la) == 0;
}

inline bool is_cont(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the valid UTF-8 sequence at p (p[0] >= 0x80), or 0 when invalid.
inline size_t utf8_seq(const unsigned char *p) {
  const unsigned char c = p[0];
  if (c >= 0xC2 && c <= 0xDF) return is_cont(p[1]) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!is_cont(p[1])) return 0;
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
    memcpy(&w, p + i, 8);
    uint64_t stop = w & k80;
    if (stop_slash) {
      const uint64_t x = w ^ k2f;
      stop |= (x - k01) & ~x & k80;
    }
    if (stop) break;
  }
  for (; i < n; ++i)
    if (p[i] >= 0x80 || (stop_slash && p[i] == '/')) return i;
  return n;
}

}  // namespace

namespace nubex_impl {

void item_free(nubex_item *it) {
  item_free_texts(it);
  memset(it, 0, sizeof *it);
}

int item_copy(nubex_item *dst, const nubex_item *src, const size_t *lens) {
  // The blank item, then the source's values (every field is written).
  const unsigned f = src->fields & NUBEX_F_MASK;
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
  if (!ok) {
    item_free(dst);  // frees what was duplicated, zeroes the record
    return NUBEX_E_OOM;
  }
  return 0;
}

int validate_impl(const nubex_item *it, const char *listed_path, int stat_mode, const char **why, size_t *lens) {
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
        ++p;
      } else if (bad) {
        ++p;
      } else {
        const size_t n = utf8_seq(p);
        if (n) {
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
        r = "path equals the listed folder (self-loop)";
      } else if (static_cast<uint32_t>(it->is_folder) > 1u) {
        r = "is_folder not 0/1";
      } else if (it->fields & (F_SIZE | F_MTIME | F_YEAR | F_TITLE | F_ID | F_LOCATOR)) {
        const unsigned f = it->fields;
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

}  // namespace nubex_impl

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

int nubex__validate(const nubex_item *it, const char *listed_path, int stat_mode, const char **why) {
  return validate_impl(it, listed_path, stat_mode, why, nullptr);
}

// ============================================================================
// Public functions
// ============================================================================

int nubex_validate_item(const nubex_item *it, const char *listed_path) {
  const char *why = nullptr;
  if (nubex__validate(it, listed_path, 0, &why)) return 0;
  return nubex__fail(NUBEX_E_INVALID_ARG, "item rejected: %s", why ? why : "?");
}

const char *nubex_item_name(const nubex_item *it) { return it && it->name ? it->name : ""; }
const char *nubex_item_path(const nubex_item *it) { return it && it->path ? it->path : ""; }
int nubex_item_is_folder(const nubex_item *it) { return it ? it->is_folder : 0; }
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
  return it && field != 0 && (it->fields & field) == field ? 1 : 0;
}
