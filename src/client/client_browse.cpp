// Browsing: the four list requests share one exchange; the reply, a JSON
// array, becomes the item list (client_items.cpp).
#include <cstdlib>
#include <cstring>

#include "internal.h"

namespace {

// Rebuilds the item list from text, which becomes the list's `listing`
// (null: out of memory). A text that is not JSON gives the empty list, or,
// when strict, ORVA3C_E_PROTO (not recorded) with the previous list kept and
// the text freed.
int split_into_list(char *text, bool strict) {
  if (!text) {
    clear_items();
    return set_error(ORVA3C_E_NOMEM, "out of memory");
  }
  const size_t len = strlen(text);
  item_doc parsed;
  int rc = items_parse(text, len, &parsed);
  if (rc == ORVA3C_E_PROTO && strict && len > 0) {
    free(text);
    return ORVA3C_E_PROTO;
  }
  clear_items();
  G_S.listing = text;
  // A reply that could not be parsed for want of memory is no empty list.
  if (rc == 0) rc = items_adopt(&parsed);
  return rc == ORVA3C_E_NOMEM ? set_error(ORVA3C_E_NOMEM, "out of memory") : 0;
}

}  // namespace

int split_items(const char *json_array) { return split_into_list(x_strdup(json_array ? json_array : "[]"), false); }

int browse(int action, const char *arg) {
  client_lock guard;
  return run_call([&](exchange &x) {
    file_read_settle(x, "no reply (connection closed or timeout)");
    x.send_action(action, "send failed");
    if (arg && *arg) x.send_string(arg, "send failed");
    char *reply = x.recv_string(G_S.max_string, "no reply (connection closed or timeout)");
    if (!x.ok()) return 0;
    // The reply itself becomes the list's private copy; a listing that is
    // not JSON was still read whole, so the connection stays.
    const int rc = split_into_list(reply, true);
    if (rc == ORVA3C_E_PROTO) x.fail(XC_REFUSED, rc, "folder listing is not valid JSON");
    return rc != 0 ? rc : G_S.nitems;
  });
}

extern "C" {

ORVA3C_API int orva3c_folders(void) {
  ensure_init();
  return browse(ACT_FOLDERS, nullptr);
}

ORVA3C_API int orva3c_subfolders(const char *fullname) {
  ensure_init();
  if (!fullname || !*fullname) {
    set_error(ORVA3C_E_ARG, "fullname is empty");
    return ORVA3C_E_ARG;
  }
  return browse(ACT_SUBFOLDERS, fullname);
}

ORVA3C_API int orva3c_open_folder(const char *fullname_or_name) {
  ensure_init();
  if (!fullname_or_name || !*fullname_or_name) {
    set_error(ORVA3C_E_ARG, "folder id is empty");
    return ORVA3C_E_ARG;
  }
  return browse(ACT_OPEN_FOLDER, fullname_or_name);
}

ORVA3C_API int orva3c_files(void) {
  ensure_init();
  return browse(ACT_FILES, nullptr);
}

ORVA3C_API int orva3c_item_count(void) {
  ensure_init();
  return G_S.nitems;
}

ORVA3C_API const char *orva3c_item_json(int i) {
  ensure_init();
  if (i < 0 || i >= G_S.nitems) {
    set_error(ORVA3C_E_ARG, "item index out of range");
    return "";
  }
  // The text is written on first use; only that can run out of memory.
  const char *text = item_text(i);
  if (text) return text;
  set_error(ORVA3C_E_NOMEM, "out of memory");
  return "";
}

}  // extern "C"
