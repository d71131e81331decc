// list: the top-level folders of the server, or a folder's subfolders, or
// its items when it has no subfolders.
#include <yyjson.h>

#include <string_view>

#include "handler_internal.h"

namespace {

// Connection for a listing: reuses the open one when the settings name the
// same server, otherwise (also when the settings are refused while
// connected) drops it and connects anew. ZELKO_OK with *reused set, or the
// status code of the failure.
int list_connection(const char *settings_json, bool *reused) {
  char host[k_host_cap];
  char reason[k_reason_cap];
  int port = 0;
  const bool was_connected = client_view::connected();
  const int rc = load_settings(settings_json, host, sizeof host, &port, reason, sizeof reason);
  *reused = was_connected && rc == 0 && handler_same_server(host, port);
  if (*reused) return ZELKO_OK;
  if (was_connected) orva3c_disconnect();
  if (rc != 0) return rc;
  const int c = adapter_connect(host, port);
  return c < 0 ? k_zelko_connect(c) : ZELKO_OK;
}

// The browse for the request, filling the client's item list: the top
// level's folders, else the folder's subfolders, else its items. The
// client result: the item count or a client code.
int browse_for(const char *folder_id) {
  if (!folder_id || !*folder_id) return orva3c_folders();
  const int n = orva3c_subfolders(folder_id);
  return n == 0 ? orva3c_open_folder(folder_id) : n;
}

// The three members an entry is made of, each the first of its name; null
// when absent (or when the item is not an object).
struct item_members {
  yyjson_val *name = nullptr;
  yyjson_val *full = nullptr;
  yyjson_val *has_sub = nullptr;
};

// Reads the members in one pass over the object.
item_members members_of(yyjson_val *item) {
  item_members m;
  if (!yyjson_is_obj(item)) return m;
  size_t idx, max;
  yyjson_val *key, *val;
  yyjson_obj_foreach(item, idx, max, key, val) {
    const std::string_view k(yyjson_get_str(key), yyjson_get_len(key));
    yyjson_val **slot = k == "Name" ? &m.name : k == "FullName" ? &m.full : k == "HasSubFolder" ? &m.has_sub : nullptr;
    if (slot && !*slot) *slot = val;
  }
  return m;
}

// A member's string in doc; "" when it is no string. The answer is written
// before the item list can change, so the document may refer to the list's
// strings instead of copying them.
yyjson_mut_val *text_of(yyjson_mut_doc *doc, yyjson_val *v) {
  if (!yyjson_is_str(v)) return yyjson_mut_strn(doc, "", 0);
  return yyjson_mut_strn(doc, yyjson_get_str(v), yyjson_get_len(v));
}

// One answer entry for a server item; null when out of memory. An item
// that is not a JSON object gives an entry with empty name and path.
yyjson_mut_val *entry_of(yyjson_mut_doc *doc, yyjson_val *item) {
  const item_members m = members_of(item);
  yyjson_mut_val *e = yyjson_mut_obj(doc);
  yyjson_mut_val *name = text_of(doc, m.name);
  yyjson_mut_val *path = text_of(doc, m.full);
  if (!e || !name || !path) return nullptr;
  const bool ok = yyjson_mut_obj_add_val(doc, e, "name", name) &&
                  yyjson_mut_obj_add_val(doc, e, "path", path) &&
                  yyjson_mut_obj_add_bool(doc, e, "folder", yyjson_is_bool(m.has_sub)) &&
                  yyjson_mut_obj_add_int(doc, e, "size", -1);
  return ok ? e : nullptr;
}

// Values of one entry: the object, four keys and four values.
constexpr size_t k_entry_values = 9;

// The array of entries for the client's item list, built from its parsed
// elements and written compact (malloc'ed); null when it cannot be
// produced.
char *entries_text(size_t *len) {
  json_mut_doc doc;
  const size_t n = static_cast<size_t>(orva3c_item_count());
  if (!doc.d || !yyjson_mut_doc_set_val_pool_size(doc.d, n * k_entry_values + 2)) return nullptr;
  yyjson_mut_val *arr = yyjson_mut_arr(doc.d);
  if (!arr) return nullptr;
  size_t idx, max;
  yyjson_val *item;
  yyjson_arr_foreach(client_view::items(), idx, max, item) {
    yyjson_mut_val *e = entry_of(doc.d, item);
    if (!e || !yyjson_mut_arr_append(arr, e)) return nullptr;
  }
  return answer_write(doc.d, arr, len);
}

}  // namespace

int h_list(const dezivo_io *, const char *settings_json, const char *folder_id, char *out,
           int cap) {
  bool reused = false;
  const int rc = list_connection(settings_json, &reused);
  if (rc != ZELKO_OK) return rc;
  const adapter_result r = adapter_request(reused, [folder_id] { return browse_for(folder_id); });
  if (r.value < 0) return zelko_code(r);
  if (r.value == 0 && folder_id && *folder_id) {
    client_view::clear_items();
    return ZELKO_E_NOTFOUND;
  }
  size_t len = 0;
  heap_text text(entries_text(&len));
  if (!text.p) return ZELKO_E_PROTOCOL;
  return answer_deliver(text.p, len, out, cap, ZELKO_E_BUFFER);
}
