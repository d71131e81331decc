// The item model: validation (one walk per text, with the UTF-8 check),
// item copies and frees, and the public item accessors.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <tuple>

#include "nubex_arena.h"
#include "nubex_internal.h"
#include "nubex_state.h"

using namespace nubex_impl;

namespace {

// Copy of the text s (s[lens[slot]] == '\0' when lens is not null): in the
// arena when there is one, else in a heap block of its own. Null when memory
// runs out.
inline const char *copy_text(const char *s, const size_t *lens, int slot, text_arena *arena) {
  const size_t n = lens ? lens[slot] : strlen(s);
  if (arena) return arena_copy(arena, s, n);
  char *d = static_cast<char *>(nx_malloc(n + 1));
  if (d) memcpy(d, s, n + 1);
  return d;
}

// Trailing-slash-insensitive comparison of the path a of length la with the
// listed folder.
bool path_eq_len(const char *a, size_t la, const listed_folder &b) {
  if (!a || !b.path) return false;
  while (la > 0 && a[la - 1] == '/') --la;
  return la == b.len && memcmp(a, b.path, la) == 0;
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

// Non-zero when the eight bytes w hold a byte that is not ASCII, is NUL or,
// with stop_slash, is '/'.
inline uint64_t word_stops(uint64_t w, bool stop_slash) {
  constexpr uint64_t k01 = 0x0101010101010101ull, k80 = 0x8080808080808080ull, k2f = 0x2f2f2f2f2f2f2f2full;
  uint64_t stop = (w | ((w - k01) & ~w)) & k80;  // a high bit, or a zero byte
  if (stop_slash) {
    const uint64_t x = w ^ k2f;
    stop |= (x - k01) & ~x & k80;
  }
  return stop;
}

inline uint64_t load8(const unsigned char *p) {
  uint64_t w;
  memcpy(&w, p, 8);
  return w;
}

inline uint64_t load4(const unsigned char *p) {
  uint32_t w;
  memcpy(&w, p, 4);
  return w;
}

// 1 when none of the n bytes at p is non-ASCII, NUL or, with stop_slash,
// '/': the common case, checked eight bytes at a time (the last eight, or
// for 4..7 bytes the two halves, overlapping the ones before).
inline bool ascii_clean(const unsigned char *p, size_t n, bool stop_slash) {
  uint64_t stops = 0;
  if (n >= 8) {
    for (size_t i = 0; i + 8 < n; i += 8) stops |= word_stops(load8(p + i), stop_slash);
    stops |= word_stops(load8(p + n - 8), stop_slash);
  } else if (n >= 4) {
    stops = word_stops(load4(p) | load4(p + n - 4) << 32, stop_slash);
  } else {
    for (size_t i = 0; i < n; ++i)
      if (p[i] >= 0x80 || p[i] == 0 || (stop_slash && p[i] == '/')) return false;
  }
  return stops == 0;
}

// 1 when the NUL-terminated text str is well-formed UTF-8, storing its
// length in *len; 0 otherwise.
inline bool utf8_measure(const char *str, size_t *len) {
  const unsigned char *const p0 = reinterpret_cast<const unsigned char *>(str);
  const unsigned char *p = p0;
  for (;;) {
    const unsigned char c = *p;
    if (c < 0x80) {
      if (c == 0) {
        *len = static_cast<size_t>(p - p0);
        return true;
      }
      ++p;
      continue;
    }
    const size_t n = utf8_seq(p);
    if (!n) return false;
    p += n;
  }
}

// What the rules look at: the item, where it is listed, and what the walks
// over its texts found (each text is walked once, by the first rule that
// needs it).
struct item_check {
  const nubex_item *it;
  const listed_folder &listed;
  bool stat_mode;
  const size_t *bounds;  // see validate_impl, or null
  size_t lens[LEN_COUNT];
  bool name_slash;  // the name holds a '/'
  bool name_bad;    // the name is not valid UTF-8
};

// Walks the name once for rules 5 and 6: a '/' anywhere wins over invalid
// UTF-8 (rule 5 comes first), so after an invalid sequence the walk goes on
// byte by byte looking for '/'. A plain ASCII name ends at its bound.
void walk_name(item_check &c) {
  const unsigned char *const n0 = reinterpret_cast<const unsigned char *>(c.it->name);
  const size_t bound = c.bounds ? c.bounds[LEN_NAME] : strlen(c.it->name);
  const unsigned char *p = ascii_clean(n0, bound, true) ? n0 + bound : n0;
  for (;;) {
    const unsigned char ch = *p;
    if (ch == 0) break;
    if (ch == '/') {
      c.name_slash = true;
      break;
    }
    if (ch < 0x80 || c.name_bad) {
      ++p;
    } else if (const size_t n = utf8_seq(p)) {
      p += n;
    } else {
      c.name_bad = true;
      ++p;
    }
  }
  c.lens[LEN_NAME] = static_cast<size_t>(p - n0);
}

// Walks the path; false when it is not valid UTF-8.
bool walk_path(item_check &c) {
  const unsigned char *const p0 = reinterpret_cast<const unsigned char *>(c.it->path);
  const size_t bound = c.bounds ? c.bounds[LEN_PATH] : strlen(c.it->path);
  if (ascii_clean(p0, bound, false)) {
    c.lens[LEN_PATH] = bound;
    return true;
  }
  return utf8_measure(c.it->path, &c.lens[LEN_PATH]);
}

bool has(const item_check &c, unsigned bit) { return (c.it->fields & bit) != 0; }
bool is_dot_or_dotdot(const char *n) { return n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0')); }

template <class F>
struct rule {
  const char *why;
  F fails;
};
template <class F>
rule(const char *, F) -> rule<F>;

// The rules in their order, one line each: the reason and the test that
// fails.
constexpr std::tuple k_rules{
    rule{"null item", [](item_check &c) { return !c.it; }},
    rule{"name is NULL", [](item_check &c) { return !c.it->name; }},
    rule{"empty name", [](item_check &c) { return !c.stat_mode && c.it->name[0] == '\0'; }},
    rule{"name is '.' or '..' (cycle)", [](item_check &c) { return is_dot_or_dotdot(c.it->name); }},
    rule{"name contains '/'", [](item_check &c) { return walk_name(c), c.name_slash; }},
    rule{"name is not valid UTF-8", [](item_check &c) { return c.name_bad; }},
    rule{"path is empty", [](item_check &c) { return !c.it->path || c.it->path[0] == '\0'; }},
    rule{"path is not valid UTF-8", [](item_check &c) { return !walk_path(c); }},
    rule{"path equals the listed folder (self-loop)",
         [](item_check &c) { return c.listed.path && !c.stat_mode && path_eq_len(c.it->path, c.lens[LEN_PATH], c.listed); }},
    rule{"is_folder not 0/1", [](item_check &c) { return static_cast<uint32_t>(c.it->is_folder) > 1u; }},
    rule{"F_SIZE with negative size", [](item_check &c) { return has(c, F_SIZE) && c.it->size < 0; }},
    rule{"F_MTIME with negative mtime", [](item_check &c) { return has(c, F_MTIME) && c.it->mtime_ms < 0; }},
    rule{"F_YEAR outside 1800..9999",
         [](item_check &c) { return has(c, F_YEAR) && (c.it->year < 1800 || c.it->year > 9999); }},
    rule{"F_TITLE with NULL title", [](item_check &c) { return has(c, F_TITLE) && !c.it->title; }},
    rule{"title is not valid UTF-8",
         [](item_check &c) { return has(c, F_TITLE) && !utf8_measure(c.it->title, &c.lens[LEN_TITLE]); }},
    rule{"F_ID with NULL id", [](item_check &c) { return has(c, F_ID) && !c.it->backend_id; }},
    rule{"id is not valid UTF-8",
         [](item_check &c) { return has(c, F_ID) && !utf8_measure(c.it->backend_id, &c.lens[LEN_ID]); }},
    rule{"F_LOCATOR with NULL locator", [](item_check &c) { return has(c, F_LOCATOR) && !c.it->locator; }},
    rule{"locator is not valid UTF-8",
         [](item_check &c) { return has(c, F_LOCATOR) && !utf8_measure(c.it->locator, &c.lens[LEN_LOCATOR]); }},
};

}  // namespace

namespace nubex_impl {

void item_free(nubex_item *it) {
  free(const_cast<char *>(it->name));
  free(const_cast<char *>(it->path));
  if (it->title) free(const_cast<char *>(it->title));
  if (it->backend_id) free(const_cast<char *>(it->backend_id));
  if (it->locator) free(const_cast<char *>(it->locator));
  memset(it, 0, sizeof *it);
}

int item_copy(nubex_item *dst, const nubex_item *src, const size_t *lens, text_arena *arena) {
  // The blank item, then the source's values (every field is written).
  const unsigned f = src->fields & NUBEX_F_MASK;
  dst->struct_size = NUBEX_ITEM_V1_SIZE;
  dst->fields = f;
  dst->is_folder = src->is_folder;
  dst->size = (f & F_SIZE) ? src->size : -1;
  dst->mtime_ms = (f & F_MTIME) ? src->mtime_ms : -1;
  dst->year = (f & F_YEAR) ? src->year : 0;
  dst->name = nullptr;
  dst->path = nullptr;
  dst->title = nullptr;
  dst->backend_id = nullptr;
  dst->locator = nullptr;
  // Stops at the first copy that fails: every later one would fail too
  // under the fault-injection hook, and the result is the same either way.
  auto take = [&](const char *text, int slot, const char **out) {
    *out = copy_text(text, lens, slot, arena);
    return *out != nullptr;
  };
  const bool ok = take(src->name, LEN_NAME, &dst->name) && take(src->path, LEN_PATH, &dst->path) &&
                  (!(f & F_TITLE) || take(src->title, LEN_TITLE, &dst->title)) &&
                  (!(f & F_ID) || take(src->backend_id, LEN_ID, &dst->backend_id)) &&
                  (!(f & F_LOCATOR) || take(src->locator, LEN_LOCATOR, &dst->locator));
  if (!ok) {
    // Texts already copied into an arena stay there until it is released.
    if (arena)
      memset(dst, 0, sizeof *dst);
    else
      item_free(dst);  // frees what was duplicated, zeroes the record
    return NUBEX_E_OOM;
  }
  return 0;
}

int validate_impl(const nubex_item *it, const listed_folder &listed, int stat_mode, const char **why,
                  size_t *lens, const size_t *bounds) {
  item_check c{it, listed, stat_mode != 0, bounds, {0, 0, 0, 0, 0}, false, false};
  const char *r = nullptr;
  // The first rule that fails gives the reason; the rest are not tested.
  std::apply([&](const auto &...rule) { (void)((rule.fails(c) && (r = rule.why)) || ...); }, k_rules);
  if (r) {
    if (why) *why = r;
    return 0;
  }
  if (lens) memcpy(lens, c.lens, sizeof c.lens);
  return 1;
}

}  // namespace nubex_impl

// ============================================================================
// Internal functions
// ============================================================================

int nubex__utf8_valid(const char *str) {
  size_t len;
  return str && utf8_measure(str, &len) ? 1 : 0;
}

int nubex__validate(const nubex_item *it, const char *listed_path, int stat_mode, const char **why) {
  return validate_impl(it, listed_folder_of(listed_path), stat_mode, why, nullptr, nullptr);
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
