// Browsing: the four list requests share one exchange; the reply, a JSON
// array, becomes one compact item text per element.
#include <yyjson.h>

#include <cstdlib>
#include <cstring>

#include "internal.h"

namespace {

// Writes one element alone as compact text (malloc'ed, trimmed to its
// length), null on failure.
char *element_text(yyjson_val *elem) {
  size_t len = 0;
  char *text = yyjson_val_write_opts(elem, 0, mem_yyjson(), &len, nullptr);
  if (!text) return nullptr;
  // The writer sizes its buffer by estimate; give the rest back.
  void *fit = mem_realloc(text, len + 1);
  return fit ? static_cast<char *>(fit) : text;
}

// Appends text to the item list, growing it as needed. 0, or -1 when the
// slots cannot grow (text not taken).
int append_item(char *text) {
  if (G_S.nitems == G_S.items_cap) {
    int cap = G_S.nitems ? G_S.nitems * 2 : 16;
    void *p = mem_realloc(G_S.items, sizeof(char *) * static_cast<size_t>(cap));
    if (!p) return -1;
    G_S.items = static_cast<char **>(p);
    G_S.items_cap = cap;
  }
  G_S.items[G_S.nitems++] = text;
  return 0;
}

struct doc_owner {
  yyjson_doc *d;
  ~doc_owner() { yyjson_doc_free(d); }
};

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
  yyjson_read_err err;
  doc_owner doc{yyjson_read_opts(text, len, 0, mem_yyjson(), &err)};
  if (!doc.d && strict && len > 0 && err.code != YYJSON_READ_ERROR_MEMORY_ALLOCATION) {
    free(text);
    return ORVA3C_E_PROTO;
  }
  clear_items();
  G_S.listing = text;
  // A reply that could not be parsed for want of memory is no empty list.
  if (!doc.d && err.code == YYJSON_READ_ERROR_MEMORY_ALLOCATION) return set_error(ORVA3C_E_NOMEM, "out of memory");
  yyjson_val *root = yyjson_doc_get_root(doc.d);
  if (!yyjson_is_arr(root) || yyjson_arr_size(root) == 0) return 0;
  size_t idx, max;
  yyjson_val *elem;
  yyjson_arr_foreach(root, idx, max, elem) {
    char *item = element_text(elem);
    if (!item || append_item(item) != 0) {
      free(item);
      return set_error(ORVA3C_E_NOMEM, "out of memory");
    }
  }
  return 0;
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
  return G_S.items[i];
}

}  // extern "C"
