// Result JSON in both directions: rendering the current result
// (nubex_result_json) and decoding a listing from JSON (nubex_decode).
#include <yyjson.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "nubex_internal.h"
#include "nubex_state.h"

using namespace nubex_impl;

namespace {

char *s_res_owned;  // the text taken by nubex__set_result_owned, or null
char *s_res_built;  // the text nubex_result_json built last, or null

// ---- result JSON -----------------------------------------------------------

// Null when memory runs out for any part of the object: a rendering never
// leaves a member out silently.
yyjson_mut_val *item_to_json(yyjson_mut_doc *doc, const nubex_item *it) {
  yyjson_mut_val *o = yyjson_mut_obj(doc);
  if (!o) return nullptr;
  const unsigned f = it->fields;
  bool ok = yyjson_mut_obj_add_str(doc, o, "name", it->name ? it->name : "") &&
            yyjson_mut_obj_add_str(doc, o, "path", it->path ? it->path : "") &&
            yyjson_mut_obj_add_bool(doc, o, "folder", it->is_folder != 0) &&
            yyjson_mut_obj_add_int(doc, o, "size", (f & F_SIZE) ? it->size : -1) &&
            yyjson_mut_obj_add_int(doc, o, "mtime_ms", (f & F_MTIME) ? it->mtime_ms : -1);
  if (ok && (f & F_TITLE) && it->title) ok = yyjson_mut_obj_add_str(doc, o, "title", it->title);
  if (ok && (f & F_YEAR)) ok = yyjson_mut_obj_add_int(doc, o, "year", it->year);
  if (ok && (f & F_ID) && it->backend_id) ok = yyjson_mut_obj_add_str(doc, o, "id", it->backend_id);
  if (ok && (f & F_LOCATOR) && it->locator) ok = yyjson_mut_obj_add_str(doc, o, "locator", it->locator);
  return ok ? o : nullptr;
}

// ---- decode ----------------------------------------------------------------

// "size" / "mtime_ms": integer 0..INT64_MAX sets the value; -1 and null
// leave it absent; anything else is a shape error (returns false).
bool json_int(yyjson_val *v, int64_t *out, bool *present) {
  *present = false;
  if (yyjson_is_null(v)) return true;
  if (yyjson_is_uint(v)) {
    uint64_t u = yyjson_get_uint(v);
    if (u > static_cast<uint64_t>(INT64_MAX)) return false;
    *out = static_cast<int64_t>(u);
    *present = true;
    return true;
  }
  if (yyjson_is_sint(v)) {
    int64_t s = yyjson_get_sint(v);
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
  if (yyjson_is_str(v)) {
    *out = yyjson_get_str(v);
    return true;
  }
  return false;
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

// Fills it from one entry; false on a shape error. Every member is looked at
// once, in document order; for a key that occurs twice the first occurrence
// counts. Any shape error rejects the entry with the same message, so the
// order in which members are checked does not show. bounds receives the
// JSON lengths of the name and the path (bounds[LEN_NAME], bounds[LEN_PATH])
// when they are strings.
bool decode_item(yyjson_val *v, nubex_item *it, size_t *bounds) {
  if (!yyjson_is_obj(v)) return false;
  enum : unsigned { S_NAME = 1, S_PATH = 2, S_FOLDER = 4, S_SIZE = 8, S_MTIME = 16, S_YEAR = 32,
                    S_TITLE = 64, S_ID = 128, S_LOC = 256 };
  unsigned seen = 0;
  size_t idx, max;
  yyjson_val *k, *val;
  yyjson_obj_foreach(v, idx, max, k, val) {
    const char *key = yyjson_get_str(k);
    const size_t kl = yyjson_get_len(k);
    unsigned bit = 0;
    switch (kl) {
      case 2:
        if (key_is(key, "id")) bit = S_ID;
        break;
      case 4:
        if (key_is(key, "name")) bit = S_NAME;
        else if (key_is(key, "path")) bit = S_PATH;
        else if (key_is(key, "size")) bit = S_SIZE;
        else if (key_is(key, "year")) bit = S_YEAR;
        break;
      case 5:
        if (key_is(key, "title")) bit = S_TITLE;
        break;
      case 6:
        if (key_is(key, "folder")) bit = S_FOLDER;
        break;
      case 7:
        if (key_is(key, "locator")) bit = S_LOC;
        break;
      case 8:
        if (key_is(key, "mtime_ms")) bit = S_MTIME;
        break;
      default:
        break;
    }
    if (!bit || (seen & bit)) continue;
    seen |= bit;
    switch (bit) {
      case S_NAME:
        if (!json_str(val, &it->name)) return false;
        bounds[LEN_NAME] = yyjson_get_len(val);
        break;
      case S_PATH:
        if (!json_str(val, &it->path)) return false;
        bounds[LEN_PATH] = yyjson_get_len(val);
        break;
      case S_FOLDER:
        if (!yyjson_is_bool(val)) return false;
        it->is_folder = yyjson_get_bool(val) ? 1 : 0;
        break;
      case S_SIZE: {
        bool present;
        if (!json_int(val, &it->size, &present)) return false;
        if (present) it->fields |= F_SIZE;
        break;
      }
      case S_MTIME: {
        bool present;
        if (!json_int(val, &it->mtime_ms, &present)) return false;
        if (present) it->fields |= F_MTIME;
        break;
      }
      case S_YEAR:
        if (yyjson_is_null(val)) break;
        if (yyjson_is_uint(val)) {
          uint64_t u = yyjson_get_uint(val);
          if (u > 2147483647u) return false;
          it->year = static_cast<int32_t>(u);
        } else if (yyjson_is_sint(val)) {
          int64_t s = yyjson_get_sint(val);
          if (s < -2147483647 || s > 2147483647) return false;
          it->year = static_cast<int32_t>(s);
        } else {
          return false;
        }
        it->fields |= F_YEAR;
        break;
      case S_TITLE:
        if (!json_str(val, &it->title)) return false;
        if (it->title) it->fields |= F_TITLE;
        break;
      case S_ID:
        if (!json_str(val, &it->backend_id)) return false;
        if (it->backend_id) it->fields |= F_ID;
        break;
      case S_LOC:
        if (!json_str(val, &it->locator)) return false;
        if (it->locator) it->fields |= F_LOCATOR;
        break;
      default:
        break;
    }
  }
  return true;
}

}  // namespace

namespace nubex_impl {

void result_reset() {
  free(s_res_owned);
  s_res_owned = nullptr;
  free(s_res_built);
  s_res_built = nullptr;
  s_res_kind = RES_LISTING;
}

}  // namespace nubex_impl

// ============================================================================
// Internal functions
// ============================================================================

void nubex__set_result_owned(char *json) {
  free(s_res_owned);
  s_res_owned = json;
  s_res_kind = RES_OWNED;
}

// ============================================================================
// Public functions
// ============================================================================

const char *nubex_result_json(void) {
  if (s_res_kind == RES_OWNED && s_res_owned) return s_res_owned;
  free(s_res_built);
  s_res_built = nullptr;
  yyjson_mut_doc *doc = yyjson_mut_doc_new(mem_yyjson());
  if (!doc) return "{}";
  // Every part must be built: a text with a member or an entry missing
  // would be reported as the result, so running out of memory gives "{}".
  yyjson_mut_val *root = yyjson_mut_obj(doc);
  bool ok = root != nullptr;
  if (ok) {
    yyjson_mut_doc_set_root(doc, root);
    if (s_res_kind == RES_GOT) {
      ok = yyjson_mut_obj_add_str(doc, root, "backend", s_open >= 0 ? s_reg[s_open].id : "") &&
           (s_have_got ? yyjson_mut_obj_add_val(doc, root, "item", item_to_json(doc, &s_got))
                       : yyjson_mut_obj_add_null(doc, root, "item"));
    } else {
      yyjson_mut_val *arr = yyjson_mut_arr(doc);
      ok = arr && yyjson_mut_obj_add_str(doc, root, "backend", s_listing_backend) &&
           yyjson_mut_obj_add_str(doc, root, "path", s_list_path ? s_list_path : "") &&
           yyjson_mut_obj_add_uint(doc, root, "count", s_count) &&
           yyjson_mut_obj_add_bool(doc, root, "more", s_more != 0) &&
           yyjson_mut_obj_add_int(doc, root, "rejected", s_rejected);
      for (size_t i = 0; ok && i < s_count; ++i) ok = yyjson_mut_arr_append(arr, item_to_json(doc, &s_items[i]));
      ok = ok && yyjson_mut_obj_add_val(doc, root, "items", arr);
    }
  }
  if (!ok) {
    yyjson_mut_doc_free(doc);
    return "{}";
  }
  size_t len = 0;
  s_res_built = yyjson_mut_write_opts(doc, 0, mem_yyjson(), &len, nullptr);
  yyjson_mut_doc_free(doc);
  return s_res_built ? s_res_built : "{}";
}

int nubex_decode(const char *json) {
  listing_clear();
  s_res_kind = RES_LISTING;
  if (!json) return nubex__fail(NUBEX_E_INVALID_ARG, "decode: NULL");
  bool oom = false;
  yyjson_doc *doc = mem_json_read(json, strlen(json), 0, &oom);
  if (!doc) return oom ? nubex__fail(NUBEX_E_OOM, "out of memory") : nubex__fail(NUBEX_E_INVALID_ARG, "decode: not JSON");
  yyjson_val *root = yyjson_doc_get_root(doc);
  yyjson_val *items = nullptr;
  const char *listed = nullptr;
  if (yyjson_is_obj(root)) {
    items = yyjson_obj_get(root, "items");
    yyjson_val *p = yyjson_obj_get(root, "path");
    // An empty "path" is what the rendering writes for a listing of no
    // folder: it names none, so that a rendered listing decodes back to
    // the same entries (an entry "/" is no self-loop of no folder).
    if (yyjson_is_str(p) && yyjson_get_len(p) > 0) listed = yyjson_get_str(p);
  } else if (yyjson_is_arr(root)) {
    items = root;
  }
  if (!yyjson_is_arr(items)) {
    yyjson_doc_free(doc);
    return nubex__fail(NUBEX_E_INVALID_ARG, "decode: expected an items array");
  }
  s_list_path = nubex__strdup(listed ? listed : "");
  if (!s_list_path) {
    // A failed copy of the listed path is reported, not ignored.
    yyjson_doc_free(doc);
    return nubex__fail(NUBEX_E_OOM, "out of memory");
  }
  set_listing_backend("decoded");
  const listed_folder folder = listed_folder_of(listed);
  int rc = 0;
  size_t idx, max;
  yyjson_val *v;
  yyjson_arr_foreach(items, idx, max, v) {
    nubex_item it;
    item_init(&it);
    size_t bounds[LEN_COUNT] = {0, 0, 0, 0, 0};
    if (!decode_item(v, &it, bounds)) {
      ++s_rejected;
      nubex__fail(0, "rejected entry %lu: bad JSON shape", static_cast<unsigned long>(idx));
      continue;
    }
    rc = listing_take(&it, folder, max - idx, bounds);
    if (rc) break;
  }
  yyjson_doc_free(doc);
  if (rc) return nubex__fail(rc, "out of memory");
  return 0;
}
