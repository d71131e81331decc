// list: the top-level folders of the server, or a folder's subfolders, or
// its items when it has no subfolders.
#include <yyjson.h>

#include "handler_internal.h"

namespace {

// Connection for a listing: reuses the open one when the settings name the
// same server, otherwise (also when the settings are refused while
// connected) drops it and connects anew.
int list_connection(const char *settings_json) {
  char host[k_host_cap];
  char reason[k_reason_cap];
  int port = 0;
  const bool was_connected = G_S.connected != 0;
  const int rc = load_settings(settings_json, host, sizeof host, &port, reason, sizeof reason);
  if (was_connected && rc == 0 && handler_same_server(host, port)) return ZELKO_OK;
  if (was_connected) orva3c_disconnect();
  if (rc != 0) return rc;
  return handler_connect(host, port);
}

// Fills the client's item list for the request: the count of items, 0 for
// an empty top level, or a negative status code.
int fetch(const char *folder_id) {
  int n = 0;
  if (!folder_id || !*folder_id) {
    n = orva3c_folders();
  } else {
    n = orva3c_subfolders(folder_id);
    if (n == 0) n = orva3c_open_folder(folder_id);
    if (n == 0) {
      clear_items();
      return ZELKO_E_NOTFOUND;
    }
  }
  return n < 0 ? zelko_from_browse(orva3c_last_code()) : n;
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
  int rc = list_connection(settings_json);
  if (rc != ZELKO_OK) return rc;
  rc = fetch(folder_id);
  if (rc < 0) return rc;
  size_t len = 0;
  heap_text text(entries_text(&len));
  if (!text.p) return ZELKO_E_PROTOCOL;
  return answer_deliver(text.p, len, out, cap, ZELKO_E_BUFFER);
}
