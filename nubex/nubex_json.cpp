// Rendering the current result as JSON (nubex_result_json) and the owned
// result text.
#include <yyjson.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "nubex_internal.h"
#include "nubex_state.h"

using namespace nubex_impl;

namespace {

// ---- result JSON -----------------------------------------------------------

// Null when memory runs out for any part of the object: a rendering never
// leaves a member out silently.
yyjson_mut_val *item_to_json(yyjson_mut_doc *doc, const nubex_item *it) {
  // The yyjson add_str calls store the string pointers without copying, so the item's texts must
  // stay in place until the document has been written out.
  yyjson_mut_val *o = yyjson_mut_obj(doc);
  if (!o) return nullptr;
  const unsigned f = it->fields;
  // These five members appear whatever the flags say: a size or time whose flag is unset is
  // written as -1, so a reader can tell an unknown size from a real 0. The optional members below
  // are left out instead.
  bool ok = yyjson_mut_obj_add_str(doc, o, "name", it->name ? it->name : "") &&
            yyjson_mut_obj_add_str(doc, o, "path", it->path ? it->path : "") &&
            yyjson_mut_obj_add_bool(doc, o, "folder", it->is_folder != 0) &&
            yyjson_mut_obj_add_int(doc, o, "size", (f & F_SIZE) ? it->size : -1) &&
            yyjson_mut_obj_add_int(doc, o, "mtime_ms", (f & F_MTIME) ? it->mtime_ms : -1);
  if (ok && (f & F_TITLE) && it->title) ok = yyjson_mut_obj_add_str(doc, o, "title", it->title);
  if (ok && (f & F_YEAR)) ok = yyjson_mut_obj_add_int(doc, o, "year", it->year);
  if (ok && (f & F_ID) && it->backend_id) ok = yyjson_mut_obj_add_str(doc, o, "id", it->backend_id);
  if (ok && (f & F_LOCATOR) && it->locator) ok = yyjson_mut_obj_add_str(doc, o, "locator", it->locator);
  // A null returned here makes the caller's yyjson add or append call return false, which is how a
  // failure inside one item fails the whole rendering.
  return ok ? o : nullptr;
}

}  // namespace

namespace nubex_impl {

result_record s_result = {RES_LISTING, nullptr, nullptr};

// Changes which source gets rendered and frees nothing; an owned text stays allocated until it is
// replaced or reset.
void result_select(int kind) { s_result.kind = kind; }

void result_reset() {
  free(s_result.owned);
  s_result.owned = nullptr;
  free(s_result.built);
  s_result.built = nullptr;
  s_result.kind = RES_LISTING;
}

}  // namespace nubex_impl

// ============================================================================
// Internal functions
// ============================================================================

void nubex__set_result_owned(char *json) {
  // Takes ownership of json, which must be a block that free() accepts and not the text already
  // held, since that one is released first. With a null json, the rendering falls through to the
  // listing.
  free(s_result.owned);
  s_result.owned = json;
  s_result.kind = RES_OWNED;
}

// ============================================================================
// Public functions
// ============================================================================

const char *nubex_result_json(void) {
  if (s_result.kind == RES_OWNED && s_result.owned) return s_result.owned;
  // Each new rendering frees the previous one, so a pointer returned earlier dies here. The block
  // came from mem_yyjson(), whose memory must therefore suit free().
  free(s_result.built);
  s_result.built = nullptr;
  yyjson_mut_doc *doc = yyjson_mut_doc_new(mem_yyjson());
  if (!doc) return "{}";
  // Every part must be built: a text with a member or an entry missing
  // would be reported as the result, so running out of memory gives "{}".
  yyjson_mut_val *root = yyjson_mut_obj(doc);
  bool ok = root != nullptr;
  if (ok) {
    yyjson_mut_doc_set_root(doc, root);
    if (s_result.kind == RES_GOT) {
      ok = yyjson_mut_obj_add_str(doc, root, "backend", s_reg.open >= 0 ? s_reg.slot[s_reg.open].id : "") &&
           (s_got.held ? yyjson_mut_obj_add_val(doc, root, "item", item_to_json(doc, &s_got.item))
                       : yyjson_mut_obj_add_null(doc, root, "item"));
    } else {
      yyjson_mut_val *arr = yyjson_mut_arr(doc);
      // The count covers accepted entries and matches the length of items: a page of 3 with one
      // refused gives count 2 and rejected 1.
      ok = arr && yyjson_mut_obj_add_str(doc, root, "backend", s_listing.backend) &&
           yyjson_mut_obj_add_str(doc, root, "path", s_listing.path ? s_listing.path : "") &&
           yyjson_mut_obj_add_uint(doc, root, "count", s_listing.count) &&
           yyjson_mut_obj_add_bool(doc, root, "more", s_listing.more != 0) &&
           yyjson_mut_obj_add_int(doc, root, "rejected", s_listing.rejected);
      for (size_t i = 0; ok && i < s_listing.count; ++i)
        ok = yyjson_mut_arr_append(arr, item_to_json(doc, &s_listing.items[i]));
      ok = ok && yyjson_mut_obj_add_val(doc, root, "items", arr);
    }
  }
  if (!ok) {
    yyjson_mut_doc_free(doc);
    return "{}";
  }
  size_t len = 0;
  s_result.built = yyjson_mut_write_opts(doc, 0, mem_yyjson(), &len, nullptr);
  // Freed only after writing, because the writer walks the document's values; the written text is
  // a separate block held in s_result.built.
  yyjson_mut_doc_free(doc);
  return s_result.built ? s_result.built : "{}";
}
