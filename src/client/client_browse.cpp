// Browsing: the four list requests share one exchange; the reply, a JSON
// array, becomes the item list (client_items.cpp).
#include <cstdlib>
#include <cstring>

#include "exchange.h"
#include "file.h"
#include "items.h"

namespace {

// Rebuilds the item list from text, which becomes the list's `listing`
// (null: out of memory). A text that is not JSON gives the empty list, or,
// when strict, ORVA3C_E_PROTO (not recorded) with the previous list kept and
// the text freed.
int split_into_list(client &c, char *text, bool strict) {
  if (!text) {
    clear_items(c);
    return set_error(c, ORVA3C_E_NOMEM, "out of memory");
  }
  const size_t len = strlen(text);
  item_doc parsed;
  int rc = items_parse(text, len, &parsed);
  if (rc == ORVA3C_E_PROTO && strict && len > 0) {
    free(text);
    return ORVA3C_E_PROTO;
  }
  clear_items(c);
  c.listing = text;
  // A reply that could not be parsed for want of memory is no empty list.
  if (rc == 0) rc = items_adopt(c, &parsed);
  return rc == ORVA3C_E_NOMEM ? set_error(c, ORVA3C_E_NOMEM, "out of memory") : 0;
}

}  // namespace

int split_items(client &c, const char *json_array) {
  return split_into_list(c, x_strdup(json_array ? json_array : "[]"), false);
}

int browse(client &c, int action, const char *arg) {
  client_lock guard(c);
  return run_call(c, [&](exchange &x) {
    // The request goes out before the read-ahead replies in flight are
    // taken: its answer comes right behind them.
    file_read_before_request(c, x);
    x.send_action(action, "send failed");
    if (arg && *arg) x.send_string(arg, "send failed");
    file_read_settle(c, x, "no reply (connection closed or timeout)");
    char *reply = x.recv_string(c.max_string, "no reply (connection closed or timeout)");
    if (!x.ok()) return 0;
    // The reply itself becomes the list's private copy; a listing that is
    // not JSON was still read whole, so the connection stays.
    const int rc = split_into_list(c, reply, true);
    if (rc == ORVA3C_E_PROTO) x.fail(XC_REFUSED, rc, "folder listing is not valid JSON");
    return rc != 0 ? rc : c.nitems;
  });
}

extern "C" {

ORVA3C_API int orva3c_folders(void) {
  client &c = orva::default_client();
  return browse(c, ACT_FOLDERS, nullptr);
}

ORVA3C_API int orva3c_subfolders(const char *fullname) {
  client &c = orva::default_client();
  if (!fullname || !*fullname) {
    set_error(c, ORVA3C_E_ARG, "fullname is empty");
    return ORVA3C_E_ARG;
  }
  return browse(c, ACT_SUBFOLDERS, fullname);
}

ORVA3C_API int orva3c_open_folder(const char *fullname_or_name) {
  client &c = orva::default_client();
  if (!fullname_or_name || !*fullname_or_name) {
    set_error(c, ORVA3C_E_ARG, "folder id is empty");
    return ORVA3C_E_ARG;
  }
  return browse(c, ACT_OPEN_FOLDER, fullname_or_name);
}

ORVA3C_API int orva3c_files(void) {
  client &c = orva::default_client();
  return browse(c, ACT_FILES, nullptr);
}

ORVA3C_API int orva3c_item_count(void) {
  client &c = orva::default_client();
  return c.nitems;
}

ORVA3C_API const char *orva3c_item_json(int i) {
  client &c = orva::default_client();
  if (i < 0 || i >= c.nitems) {
    set_error(c, ORVA3C_E_ARG, "item index out of range");
    return "";
  }
  // The text is written on first use; only that can run out of memory.
  const char *text = item_text(c, i);
  if (text) return text;
  set_error(c, ORVA3C_E_NOMEM, "out of memory");
  return "";
}

}  // extern "C"
