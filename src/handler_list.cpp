// list: the top-level folders of the server, or a folder's subfolders, or
// its items when it has no subfolders.
#include <yyjson.h>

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
  const bool was_connected = G_S.connected != 0;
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

// A string member's value copied into doc; "" when absent or not a string.
yyjson_mut_val *text_of(yyjson_mut_doc *doc, yyjson_val *obj, const char *key) {
  yyjson_val *v = yyjson_obj_get(obj, key);
  if (!yyjson_is_str(v)) return yyjson_mut_strn(doc, "", 0);
  return yyjson_mut_strncpy(doc, yyjson_get_str(v), yyjson_get_len(v));
}

// One answer entry for a server item text; null when out of memory. A text
// that is not a JSON object gives an entry with empty name and path.
yyjson_mut_val *entry_of(yyjson_mut_doc *doc, const char *item_json) {
  bool oom = false;
  json_doc item = json_parse(item_json, &oom);
  if (oom) return nullptr;
  yyjson_val *obj = yyjson_is_obj(item.root()) ? item.root() : nullptr;
  yyjson_mut_val *e = yyjson_mut_obj(doc);
  yyjson_mut_val *name = text_of(doc, obj, "Name");
  yyjson_mut_val *path = text_of(doc, obj, "FullName");
  const bool folder = yyjson_is_bool(yyjson_obj_get(obj, "HasSubFolder"));
  if (!e || !name || !path) return nullptr;
  const bool ok = yyjson_mut_obj_add_val(doc, e, "name", name) &&
                  yyjson_mut_obj_add_val(doc, e, "path", path) &&
                  yyjson_mut_obj_add_bool(doc, e, "folder", folder) &&
                  yyjson_mut_obj_add_int(doc, e, "size", -1);
  return ok ? e : nullptr;
}

// The array of entries for the client's item list, written compact
// (malloc'ed); null when it cannot be produced.
char *entries_text(size_t *len) {
  json_mut_doc doc;
  yyjson_mut_val *arr = yyjson_mut_arr(doc.d);
  if (!arr) return nullptr;
  for (int i = 0; i < orva3c_item_count(); i++) {
    yyjson_mut_val *e = entry_of(doc.d, orva3c_item_json(i));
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
    clear_items();
    return ZELKO_E_NOTFOUND;
  }
  size_t len = 0;
  heap_text text(entries_text(&len));
  if (!text.p) return ZELKO_E_PROTOCOL;
  return answer_deliver(text.p, len, out, cap, ZELKO_E_BUFFER);
}
