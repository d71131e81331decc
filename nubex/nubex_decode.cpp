// Decoding a JSON listing into the framework's listing (nubex_decode).
//
// The text is read a stretch at a time: a window copied from it is parsed in
// place, the entries array in batches of entries (reader::batch) and every
// other value (a member key, a member value, an entry where no batch can be
// made) by its own yyjson read that stops at the value's end, so that only a
// small document exists at a time and the entries' texts are copied straight
// from the window into the listing. Between the values the reader steps over
// the JSON punctuation itself (white space, ':', ',' and the brackets of the
// two outer levels). A text whose listed path comes after its entries, or
// whose top level is neither an object nor an array, is read whole instead
// (the entries must be checked against that path).
#include <yyjson.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "nubex_internal.h"
#include "nubex_state.h"

using namespace nubex_impl;

namespace {

// ---- one entry -------------------------------------------------------------

// "size" / "mtime_ms": integer 0..INT64_MAX sets the value; -1 and null
// leave it absent; anything else is a shape error (returns false).
bool json_int(yyjson_val *v, int64_t *out, bool *present) {
  *present = false;
  if (yyjson_is_null(v)) return true;
  if (yyjson_is_uint(v)) {
    const uint64_t u = yyjson_get_uint(v);
    if (u > static_cast<uint64_t>(INT64_MAX)) return false;
    *out = static_cast<int64_t>(u);
    *present = true;
    return true;
  }
  if (yyjson_is_sint(v)) {
    const int64_t s = yyjson_get_sint(v);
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
  if (!yyjson_is_str(v)) return false;
  *out = yyjson_get_str(v);
  return true;
}

// The readers of the entry members: each fills its field (and presence
// bit) of it from v, false on a shape error. bounds receives the JSON
// lengths of the name and the path.
bool read_name(yyjson_val *v, nubex_item *it, size_t *bounds) {
  bounds[LEN_NAME] = yyjson_get_len(v);
  return json_str(v, &it->name);
}
bool read_path(yyjson_val *v, nubex_item *it, size_t *bounds) {
  bounds[LEN_PATH] = yyjson_get_len(v);
  return json_str(v, &it->path);
}
bool read_folder(yyjson_val *v, nubex_item *it, size_t *) {
  it->is_folder = yyjson_is_true(v) ? 1 : 0;
  return yyjson_is_bool(v);
}
bool read_int_bit(yyjson_val *v, int64_t *out, unsigned bit, nubex_item *it) {
  bool present;
  if (!json_int(v, out, &present)) return false;
  if (present) it->fields |= bit;
  return true;
}
bool read_size(yyjson_val *v, nubex_item *it, size_t *) { return read_int_bit(v, &it->size, F_SIZE, it); }
bool read_mtime(yyjson_val *v, nubex_item *it, size_t *) { return read_int_bit(v, &it->mtime_ms, F_MTIME, it); }
bool read_year(yyjson_val *v, nubex_item *it, size_t *) {
  if (yyjson_is_null(v)) return true;
  int64_t y;
  if (yyjson_is_uint(v) && yyjson_get_uint(v) <= 2147483647u)
    y = static_cast<int64_t>(yyjson_get_uint(v));
  else if (yyjson_is_sint(v) && yyjson_get_sint(v) >= -2147483647 && yyjson_get_sint(v) <= 2147483647)
    y = yyjson_get_sint(v);
  else
    return false;
  it->year = static_cast<int32_t>(y);
  it->fields |= F_YEAR;
  return true;
}
bool read_text_bit(yyjson_val *v, const char **out, unsigned bit, nubex_item *it) {
  if (!json_str(v, out)) return false;
  if (*out) it->fields |= bit;
  return true;
}
bool read_title(yyjson_val *v, nubex_item *it, size_t *) { return read_text_bit(v, &it->title, F_TITLE, it); }
bool read_id(yyjson_val *v, nubex_item *it, size_t *) { return read_text_bit(v, &it->backend_id, F_ID, it); }
bool read_locator(yyjson_val *v, nubex_item *it, size_t *) { return read_text_bit(v, &it->locator, F_LOCATOR, it); }

// The entry members; a member's slot is its bit in the "seen" mask.
enum { M_NAME, M_PATH, M_FOLDER, M_SIZE, M_MTIME, M_YEAR, M_TITLE, M_ID, M_LOCATOR, M_NONE };

// Reads member m (not M_NONE) with its reader.
inline bool read_member(int m, yyjson_val *v, nubex_item *it, size_t *bounds) {
  switch (m) {
    case M_NAME: return read_name(v, it, bounds);
    case M_PATH: return read_path(v, it, bounds);
    case M_FOLDER: return read_folder(v, it, bounds);
    case M_SIZE: return read_size(v, it, bounds);
    case M_MTIME: return read_mtime(v, it, bounds);
    case M_YEAR: return read_year(v, it, bounds);
    case M_TITLE: return read_title(v, it, bounds);
    case M_ID: return read_id(v, it, bounds);
    default: return read_locator(v, it, bounds);
  }
}

// 1 when the key at key, of the literal's length (2, or 4..8 bytes), is the
// literal lit: one or two overlapping loads instead of a byte compare.
template <size_t N>
inline bool key_is(const char *key, const char (&lit)[N]) {
  constexpr size_t L = N - 1;
  static_assert(L == 2 || (L >= 4 && L <= 8), "keys of 2 or 4..8 bytes");
  if constexpr (L == 2) {
    uint16_t a, b;
    memcpy(&a, key, 2);
    memcpy(&b, lit, 2);
    return a == b;
  } else {
    uint32_t a0, a1, b0, b1;
    memcpy(&a0, key, 4);
    memcpy(&a1, key + L - 4, 4);
    memcpy(&b0, lit, 4);
    memcpy(&b1, lit + L - 4, 4);
    return a0 == b0 && a1 == b1;
  }
}

// The member slot of a key, or M_NONE.
int member_of(yyjson_val *k) {
  const char *key = yyjson_get_str(k);
  switch (yyjson_get_len(k)) {
    case 2: return key_is(key, "id") ? M_ID : M_NONE;
    case 4:
      if (key_is(key, "name")) return M_NAME;
      if (key_is(key, "path")) return M_PATH;
      if (key_is(key, "size")) return M_SIZE;
      return key_is(key, "year") ? M_YEAR : M_NONE;
    case 5: return key_is(key, "title") ? M_TITLE : M_NONE;
    case 6: return key_is(key, "folder") ? M_FOLDER : M_NONE;
    case 7: return key_is(key, "locator") ? M_LOCATOR : M_NONE;
    case 8: return key_is(key, "mtime_ms") ? M_MTIME : M_NONE;
    default: return M_NONE;
  }
}

// Fills it from one entry; false on a shape error. Every member is looked at
// once, in document order; for a key that occurs twice the first occurrence
// counts. Any shape error rejects the entry with the same message, so the
// order in which members are checked does not show.
bool decode_item(yyjson_val *v, nubex_item *it, size_t *bounds) {
  if (!yyjson_is_obj(v)) return false;
  unsigned seen = 0;
  size_t idx, max;
  yyjson_val *k, *val;
  yyjson_obj_foreach(v, idx, max, k, val) {
    const int m = member_of(k);
    if (m == M_NONE || (seen & (1u << m))) continue;
    seen |= 1u << m;
    if (!read_member(m, val, it, bounds)) return false;
  }
  return true;
}

// Takes entry idx of the input into the listing (or counts its rejection).
// 0, or the code of listing_take's failure. pending: as for listing_take.
int decode_entry(yyjson_val *v, size_t idx, const listed_folder &folder, size_t pending) {
  nubex_item it;
  item_init(&it);
  size_t bounds[LEN_COUNT] = {0, 0, 0, 0, 0};
  if (decode_item(v, &it, bounds)) return listing_take(&it, folder, pending, bounds);
  listing_reject("rejected entry %lu: bad JSON shape", static_cast<unsigned long>(idx));
  return 0;
}

// Starts the decoded listing of the listed path (null: none).
int start_listing(const char *listed) { return listing_start(listed, "decoded"); }

// How a reading ends besides 0 and a code of listing_take: the text is not
// JSON, it holds no entries array, or it must be read whole.
enum : int { R_NOT_JSON = -1, R_NO_ITEMS = -2, R_WHOLE = -3 };

// The end of a decode: 0, or the failure recorded. A text that is not a
// listing leaves the listing empty.
int finish(int rc) {
  if (rc == R_NOT_JSON || rc == R_NO_ITEMS) {
    listing_clear();
    return nubex__fail(NUBEX_E_INVALID_ARG, rc == R_NOT_JSON ? "decode: not JSON" : "decode: expected an items array");
  }
  if (rc) return nubex__fail(rc, "out of memory");
  return 0;
}

// ---- the whole text at once ------------------------------------------------

int decode_whole(const char *json, size_t len) {
  bool oom = false;
  json_doc doc(mem_json_read(json, len, 0, &oom));
  if (!doc) return finish(oom ? NUBEX_E_OOM : R_NOT_JSON);
  yyjson_val *root = yyjson_doc_get_root(doc.get());
  yyjson_val *items = root;
  const char *listed = nullptr;
  if (yyjson_is_obj(root)) {
    items = yyjson_obj_get(root, "items");
    listed = yyjson_get_str(yyjson_obj_get(root, "path"));
    // An empty "path" is what the rendering writes for a listing of no
    // folder: it names none, so that a rendered listing decodes back to
    // the same entries (an entry "/" is no self-loop of no folder).
    if (listed && !*listed) listed = nullptr;
  }
  if (!yyjson_is_arr(items)) return finish(R_NO_ITEMS);
  // A failed copy of the listed path is reported, not ignored.
  if (start_listing(listed)) return finish(NUBEX_E_OOM);
  const listed_folder folder = listed_folder_of(listed);
  size_t idx, max;
  yyjson_val *v;
  yyjson_arr_foreach(items, idx, max, v) {
    if (int rc = decode_entry(v, idx, folder, max - idx)) return finish(rc);
  }
  return 0;
}

// ---- one value at a time ---------------------------------------------------

// The allocator of the per-value documents: one scratch block reused for
// every document that fits, the heap for larger ones.
// It also notes whether any allocation of the reading failed (failed), so
// that a reading cut short for want of memory is not taken for bad JSON.
struct scratch {
  static constexpr size_t k_size = 16384;
  alignas(16) unsigned char buf[k_size];
  bool used = false;
  bool failed = false;

  static void *on_malloc(void *ctx, size_t n) {
    scratch *s = static_cast<scratch *>(ctx);
    if (!s->used && n <= k_size) {
      s->used = true;
      return s->buf;
    }
    return s->note(mem_malloc(n));
  }
  static void *on_realloc(void *ctx, void *p, size_t old, size_t n) {
    scratch *s = static_cast<scratch *>(ctx);
    if (p != s->buf) return s->note(mem_realloc(p, n));
    if (n <= k_size) return p;
    void *q = s->note(mem_malloc(n));
    if (q) {
      memcpy(q, p, old);
      s->used = false;
    }
    return q;
  }
  void *note(void *p) {
    if (!p) failed = true;
    return p;
  }
  static void on_free(void *ctx, void *p) {
    scratch *s = static_cast<scratch *>(ctx);
    if (p == s->buf)
      s->used = false;
    else
      free(p);
  }
};

// Walks the text through a window: a private copy of a stretch of it,
// padded for the in-place reads, that slides along as the values are read.
// A value that the window's end may have cut is read again from a fresh
// copy of the text that starts with it (in a window twice as large when it
// already started there), so the in-place changes of a cut read never
// matter. The window, like the documents' blocks, comes from the
// allocator seam.
struct reader {
  static constexpr size_t k_window = 262144;
  const char *src;
  size_t len;       // of the whole text
  size_t base = 0;  // offset in the text of buf[0]
  heap_text buf;
  size_t cap = 0;   // bytes the window can hold
  char *cur = nullptr;
  char *end = nullptr;
  yyjson_alc alc;
  size_t batch_after = 0;  // no batch is tried before this offset

  size_t offset() const { return base + static_cast<size_t>(cur - buf.get()); }
  bool final() const { return base + static_cast<size_t>(end - buf.get()) == len; }

  // Copies the text from cur on into a window of ncap bytes; false when
  // memory runs out.
  bool refill(size_t ncap) {
    const size_t off = buf ? offset() : 0;
    if (ncap != cap || !buf) {
      char *p = static_cast<char *>(static_cast<scratch *>(alc.ctx)->note(mem_malloc(ncap + YYJSON_PADDING_SIZE)));
      if (!p) return false;
      buf.reset(p);
      cap = ncap;
    }
    const size_t n = len - off < cap ? len - off : cap;
    memcpy(buf.get(), src + off, n);
    memset(buf.get() + n, 0, YYJSON_PADDING_SIZE);
    base = off;
    cur = buf.get();
    end = cur + n;
    return true;
  }
  bool start() { return refill(len < k_window ? len : k_window); }

  // false when memory runs out.
  bool skip_ws() {
    for (;;) {
      while (cur < end && (*cur == ' ' || *cur == '\n' || *cur == '\r' || *cur == '\t')) ++cur;
      if (cur < end || final()) return true;
      if (!refill(cap)) return false;
    }
  }
  // Steps over c (after white space); false when the text has something else.
  bool eat(char c) {
    if (!at(c)) return false;
    ++cur;
    return true;
  }
  bool at(char c) { return skip_ws() && cur < end && *cur == c; }
  // Several elements of an array at once, from cur (an element's start) up
  // to a separator "},{" found near k_batch bytes on, read as one array in
  // place: the byte before cur becomes '[' and the separator's comma ']'
  // for the read, and both are put back. The array read proves that the
  // separator is one (a comma inside a string or a nested value leaves the
  // brackets unbalanced). Null when there is no such separator in the
  // window, or the read fails; then the bytes are copied afresh, and the
  // elements up to the end of the stretch searched are read one at a time
  // (so no byte is searched twice). On success cur is at the separator.
  json_doc batch() {
    static constexpr size_t k_batch = 32768;
    if (offset() < batch_after || cur == buf.get() || end - cur < 512) return nullptr;
    char *const hi = end - cur > static_cast<ptrdiff_t>(k_batch + 8) ? cur + k_batch : end - 8;
    char *sep = hi;
    while (sep > cur + 1 && !(sep[0] == ',' && sep[-1] == '}' && sep[1] == '{')) --sep;
    if (sep <= cur + 1) {
      batch_after = base + static_cast<size_t>(hi - buf.get());
      return nullptr;
    }
    const char before = cur[-1];
    char after[YYJSON_PADDING_SIZE];
    memcpy(after, sep + 1, sizeof after);
    cur[-1] = '[';
    *sep = ']';
    memset(sep + 1, 0, sizeof after);
    json_doc d(yyjson_read_opts(cur - 1, static_cast<size_t>(sep + 1 - (cur - 1)), YYJSON_READ_INSITU, &alc, nullptr));
    cur[-1] = before;
    *sep = ',';
    memcpy(sep + 1, after, sizeof after);
    if (!d || !yyjson_is_arr(yyjson_doc_get_root(d.get()))) {
      d.reset();
      memcpy(cur, src + offset(), static_cast<size_t>(sep - cur));  // undo the in-place changes
      batch_after = base + static_cast<size_t>(sep - buf.get());
      return nullptr;
    }
    cur = sep;
    return d;
  }
  // The value at cur, read in place (null when it is not JSON, or memory
  // ran out); cur moves past it. Its texts live until the window moves.
  json_doc value() {
    for (;;) {
      if (!skip_ws()) return nullptr;
      json_doc d(yyjson_read_opts(cur, static_cast<size_t>(end - cur),
                                 YYJSON_READ_INSITU | YYJSON_READ_STOP_WHEN_DONE, &alc, nullptr));
      const size_t used = d ? yyjson_doc_get_read_size(d.get()) : 0;
      if (final() || (d && used < static_cast<size_t>(end - cur))) {
        cur += used;
        return d;
      }
      d.reset();
      if (cap > SIZE_MAX / 4 || !refill(cur == buf.get() ? cap * 2 : cap)) return nullptr;
    }
  }
};

// The entries array at r.cur: every element is read (the text must be JSON
// to its end); each is taken while taking has not failed. *oom receives the
// first failure of listing_take. R_NOT_JSON or 0.
int read_entries(reader &r, const char *listed, int *oom) {
  const listed_folder folder = listed_folder_of(listed);
  const size_t start = r.offset();
  size_t idx = 0;
  // Takes element v, expecting about rest more in the text after it.
  auto take = [&](yyjson_val *v, size_t rest) {
    if (*oom) return;
    // The array grows to the entries still expected: the rest of the text
    // at the mean length of the entries read so far.
    size_t pending = 0;
    if (!listing_room()) {
      const size_t at = r.offset();
      const size_t mean = (at - start) / (idx + rest + 1) + 1;
      pending = rest + (r.len - at) / mean * 33 / 32 + 1;
    }
    *oom = decode_entry(v, idx, folder, pending);
  };
  ++r.cur;  // '['
  if (r.eat(']')) return 0;
  for (;;) {
    if (json_doc b = r.batch()) {
      yyjson_val *arr = yyjson_doc_get_root(b.get());
      size_t i, max;
      yyjson_val *v;
      yyjson_arr_foreach(arr, i, max, v) {
        take(v, max - i - 1);
        ++idx;
      }
      r.eat(',');  // the batch ended before one
      continue;
    }
    json_doc d = r.value();
    if (!d) return R_NOT_JSON;
    take(yyjson_doc_get_root(d.get()), 0);
    ++idx;
    if (r.eat(']')) return 0;
    if (!r.eat(',')) return R_NOT_JSON;
  }
}

// A top-level object: its members in order; the first "items" and the first
// "path" count. R_WHOLE when the listed path follows the entries.
int read_object(reader &r, int *oom) {
  ++r.cur;  // '{'
  if (r.eat('}')) return R_NO_ITEMS;
  bool have_path = false, have_items = false, items_ok = false;
  heap_text listed;  // the listed path, copied out of the window
  for (;;) {
    json_doc key = r.value();
    yyjson_val *k = key ? yyjson_doc_get_root(key.get()) : nullptr;
    if (!yyjson_is_str(k) || !r.eat(':')) return R_NOT_JSON;
    if (!have_items && yyjson_equals_str(k, "items")) {
      have_items = true;
      if (r.at('[')) {
        items_ok = true;
        if (start_listing(listed.get())) *oom = NUBEX_E_OOM;
        if (int rc = read_entries(r, listed.get(), oom)) return rc;
      } else if (!r.value()) {
        return R_NOT_JSON;
      }
    } else if (!have_path && yyjson_equals_str(k, "path")) {
      have_path = true;
      json_doc p = r.value();
      if (!p) return R_NOT_JSON;
      yyjson_val *v = yyjson_doc_get_root(p.get());
      // An empty "path" names no folder (see decode_whole).
      if (yyjson_is_str(v) && yyjson_get_len(v) > 0) {
        if (items_ok) return R_WHOLE;
        listed.reset(static_cast<char *>(mem_malloc(yyjson_get_len(v) + 1)));
        if (!listed) return NUBEX_E_OOM;
        memcpy(listed.get(), yyjson_get_str(v), yyjson_get_len(v) + 1);
      }
    } else if (!r.value()) {
      return R_NOT_JSON;
    }
    if (r.eat('}')) return items_ok ? 0 : R_NO_ITEMS;
    if (!r.eat(',')) return R_NOT_JSON;
  }
}

// 0, a decode failure (R_NOT_JSON, R_NO_ITEMS, NUBEX_E_OOM) or R_WHOLE.
int decode_values(const char *json, size_t len) {
  std::unique_ptr<scratch> sc(new (std::nothrow) scratch);
  if (!sc) return NUBEX_E_OOM;
  reader r{json, len, 0, nullptr, 0, nullptr, nullptr,
           yyjson_alc{scratch::on_malloc, scratch::on_realloc, scratch::on_free, sc.get()}, 0};
  if (!r.start()) return NUBEX_E_OOM;
  int oom = 0, rc;
  if (r.at('[')) {
    if (start_listing(nullptr)) oom = NUBEX_E_OOM;
    rc = read_entries(r, nullptr, &oom);
  } else if (r.at('{')) {
    rc = read_object(r, &oom);
  } else {
    return R_WHOLE;
  }
  if ((rc == 0 || rc == R_NO_ITEMS) && (!r.skip_ws() || r.cur != r.end)) rc = R_NOT_JSON;
  // A reading that ran out of memory proves nothing about the text.
  if (rc == R_NOT_JSON && sc->failed) return NUBEX_E_OOM;
  return rc ? rc : oom;
}

}  // namespace

// ============================================================================
// Public functions
// ============================================================================

int nubex_decode(const char *json) {
  listing_clear();
  result_select(RES_LISTING);
  if (!json) return nubex__fail(NUBEX_E_INVALID_ARG, "decode: NULL");
  const size_t len = strlen(json);
  // Reading the text whole after all starts afresh: the record as it was.
  error_record saved;
  error_save(&saved);
  const int rc = decode_values(json, len);
  if (rc != R_WHOLE) return finish(rc);
  listing_clear();
  error_restore(saved);
  return decode_whole(json, len);
}
