// The "orva" folder-access backend: lists the media server's folders
// through the client's browse requests on the default client's
// connection, one browse per listing, paging through its item list.
#include "orva_backend.h"

#include <yyjson.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "adapter.h"
#include "nubex_builtin.h"
#include "text.h"

namespace {

constexpr size_t MAX_HOST = sizeof(orva_ctx::host) - 1;
constexpr char LOCATOR_PREFIX[] = "orva://";

// ---- entry texts of the last page ------------------------------------------

// Forgets the texts of the last page; the buffer stays for the next.
void texts_clear(orva_ctx *c) {
  c->text_len = 0;
  c->cursor[0] = '\0';
}

void texts_free(orva_ctx *c) {
  free(c->text_buf);
  c->text_buf = nullptr;
  c->text_cap = 0;
  texts_clear(c);
}

// Makes room for n bytes of texts after texts_clear; false when memory runs
// out. Texts never move once kept: the room is made before the first.
bool texts_reserve(orva_ctx *c, size_t n) {
  if (n <= c->text_cap) return true;
  char *grown = static_cast<char *>(mem_malloc(n));
  if (!grown) return false;
  free(c->text_buf);
  c->text_buf = grown;
  c->text_cap = n;
  return true;
}

// A NUL-terminated copy of the n bytes at s in the page's buffer, kept
// until the next texts_clear; null when the reserved room is used up.
const char *texts_keep(orva_ctx *c, const char *s, size_t n) {
  if (c->text_cap - c->text_len < n + 1) return nullptr;
  char *copy = c->text_buf + c->text_len;
  memcpy(copy, s, n);
  copy[n] = '\0';
  c->text_len += n + 1;
  return copy;
}

// ---- configuration and open ------------------------------------------------

// "host" when it is a non-empty string, else "Host" when it is a string,
// else null.
const char *config_host(yyjson_val *root) {
  yyjson_val *host = yyjson_obj_get(root, "host");
  if (yyjson_is_str(host) && yyjson_get_len(host) > 0) return yyjson_get_str(host);
  return yyjson_get_str(yyjson_obj_get(root, "Host"));
}

int orva_open(void *ctx, const char *config_json) {
  auto *c = static_cast<orva_ctx *>(ctx);
  if (!c) return NUBEX_E_INVALID_ARG;
  bool oom = false;
  json_doc cfg = json_parse(config_json ? config_json : "", &oom);
  if (oom) return nubex__fail(NUBEX_E_OOM, "out of memory");
  yyjson_val *root = cfg.root();
  if (!yyjson_is_obj(root)) return nubex__fail(NUBEX_E_BAD_CONFIG, "config_json is not a JSON object");
  const char *host = config_host(root);
  const int port = adapter_port(config_json, root, "port");
  if (!host || !*host) return nubex__fail(NUBEX_E_BAD_CONFIG, "config needs host");
  if (port == 0) return nubex__fail(NUBEX_E_BAD_CONFIG, "port is not a TCP port");
  size_t len = strlen(host);
  if (len > MAX_HOST) {
    return nubex__fail(NUBEX_E_BAD_CONFIG, "config host is longer than %zu bytes", MAX_HOST);
  }
  memcpy(c->host, host, len + 1);
  c->port = port;
  return NUBEX_OK;
}

// ---- the browse a listing pages through ------------------------------------

void snapshot_forget(orva_ctx *c) {
  free(c->snap_path);
  c->snap_path = nullptr;
  c->snap_list = 0;
  c->snap_count = 0;
  c->snap_generation = 0;
  c->snap_next = -1;
}

// True when a page of path starting at start continues the browse the last
// page came from: the cursor that page handed out, the same path, and the
// client still holding the item list of that browse, on the connection it
// came on.
bool snapshot_holds(const orva_ctx *c, const char *path, const char *cursor, long long start) {
  if (!cursor || !c->snap_path || start != c->snap_next || start <= 0) return false;
  if (strcmp(c->snap_path, path) != 0) return false;
  if (!client_view::connected() || c->snap_generation != client_view::connection_generation()) return false;
  const int count = client_view::item_count();
  return client_view::list_generation() == c->snap_list && count == c->snap_count && start <= count;
}

// Records the item list a browse of path has just produced. 0, or
// NUBEX_E_OOM.
int snapshot_take(orva_ctx *c, const char *path) {
  snapshot_forget(c);
  c->snap_path = x_strdup(path);
  if (!c->snap_path) return NUBEX_E_OOM;
  c->snap_list = client_view::list_generation();
  c->snap_count = client_view::item_count();
  c->snap_generation = client_view::connection_generation();
  return NUBEX_OK;
}

// Notes where the next page starts (next > 0).
void snapshot_advance(orva_ctx *c, long long next) { c->snap_next = next; }

// Browses path (the top level when empty) on the client's connection,
// connecting first when there is none; an open connection is used whatever
// server it goes to. 0, or the backend's answer for the failure.
int browse_path(orva_ctx *c, const char *path) {
  const bool reused = client_view::connected();
  if (!reused) {
    const int rc = adapter_connect(c->host, c->port);
    if (rc < 0) return k_nubex_connect(rc);
  }
  const adapter_result r = adapter_request(
      reused, [path] { return *path ? orva3c_open_folder(path) : orva3c_folders(); });
  if (r.value < 0) return nubex_code(r);
  return snapshot_take(c, path);
}

// ---- entries ---------------------------------------------------------------

// The text of a string member and its length; null when the member is
// missing or no string.
const char *member_text(yyjson_val *obj, const char *key, size_t *len) {
  yyjson_val *v = yyjson_obj_get(obj, key);
  if (!yyjson_is_str(v)) return nullptr;
  *len = yyjson_get_len(v);
  return yyjson_get_str(v);
}

// Fills one blank page slot from a server item (a parsed element of the
// client's item list). 0, or NUBEX_E_OOM when a text cannot be kept. A name
// or full name holding a NUL byte leaves the name null, which the framework
// refuses: a text is never cut to something the server did not send.
int fill_entry(orva_ctx *c, yyjson_val *item, nubex_item *slot) {
  *slot = nubex_item{};
  slot->struct_size = NUBEX_ITEM_V1_SIZE;
  slot->size = -1;
  slot->mtime_ms = -1;

  size_t name_len = 0;
  size_t full_len = 0;
  const char *name = nullptr;
  const char *full = nullptr;
  if (yyjson_is_obj(item)) {
    name = member_text(item, "Name", &name_len);
    full = member_text(item, "FullName", &full_len);
    slot->is_folder = yyjson_obj_get(item, "HasSubFolder") ? 1 : 0;
  }
  if ((name && memchr(name, '\0', name_len)) || (full && memchr(full, '\0', full_len)))
    return NUBEX_OK;
  slot->name = name_len > 0 ? texts_keep(c, name, name_len) : "item";
  if (!slot->name) return NUBEX_E_OOM;
  slot->path = full_len > 0 ? texts_keep(c, full, full_len) : slot->name;
  if (!slot->path) return NUBEX_E_OOM;
  return NUBEX_OK;
}

// The first item index of a page: the cursor's leading decimal integer,
// 0 without a cursor, without digits or when negative.
long long cursor_start(const char *cursor) {
  if (!cursor) return 0;
  long long v = strtoll(cursor, nullptr, 10);
  return v < 0 ? 0 : v;
}

// Room for the texts of the entries of items [start, end): each entry
// keeps at most its item's name and full name, each with a NUL. False when
// out of memory.
bool reserve_page_texts(orva_ctx *c, long long start, long long end) {
  size_t n = 0;
  for (long long i = start; i < end; i++) {
    yyjson_val *item = client_view::item(static_cast<int>(i));
    if (!yyjson_is_obj(item)) continue;
    size_t len = 0;
    if (member_text(item, "Name", &len)) n += len + 1;
    if (member_text(item, "FullName", &len)) n += len + 1;
  }
  return texts_reserve(c, n);
}

// Fills the page from the client's item list, from start on, and sets its
// count, more flag and cursor. 0, or NUBEX_E_OOM.
int fill_page(orva_ctx *c, long long start, nubex_page *page) {
  const long long count = orva3c_item_count();
  const long long end = start < count ? start + std::min<long long>(count - start, page->cap) : start;
  if (!reserve_page_texts(c, start, end)) return NUBEX_E_OOM;
  size_t k = 0;
  for (; start + static_cast<long long>(k) < end; k++) {
    int rc = fill_entry(c, client_view::item(static_cast<int>(start + k)), &page->items[k]);
    if (rc != NUBEX_OK) return rc;
  }
  page->count = k;
  const long long next = start + static_cast<long long>(k);
  page->more = next < count ? 1 : 0;
  page->next_cursor = nullptr;
  if (!page->more) {
    snapshot_forget(c);
    return NUBEX_OK;
  }
  snapshot_advance(c, next);
  snprintf(c->cursor, sizeof c->cursor, "%lld", next);
  page->next_cursor = c->cursor;
  return NUBEX_OK;
}

// Frees what the context holds for its listings: the page texts and the
// browse being paged through.
void ctx_release(orva_ctx *c) {
  texts_free(c);
  snapshot_forget(c);
}

// ---- callbacks -------------------------------------------------------------

// A page of path. The first page browses; a page at the cursor the last
// one handed out pages on through the same item list while it is still
// the one that browse produced. Anything else (another path, another
// cursor, a reconnect, another browse in between) browses afresh.
int orva_list(void *ctx, const char *path, nubex_page *page) {
  auto *c = static_cast<orva_ctx *>(ctx);
  if (!c || !page || !page->items || page->cap == 0) return NUBEX_E_INVALID_ARG;
  if (!path) path = "";
  // Read the cursor first: it may be the text this backend handed out last.
  const long long start = cursor_start(page->cursor);
  const bool continues = snapshot_holds(c, path, page->cursor, start);
  texts_clear(c);
  if (!continues) {
    const int rc = browse_path(c, path);
    if (rc != NUBEX_OK) {
      snapshot_forget(c);
      return rc;
    }
  }
  const int rc = fill_page(c, start, page);
  if (rc != NUBEX_OK) snapshot_forget(c);
  return rc;
}

int orva_locator(void *, const char *path, char *out, size_t n) {
  if (!path || !*path) return NUBEX_E_NOT_FOUND;
  size_t need = sizeof LOCATOR_PREFIX + strlen(path);  // prefix, path and NUL
  if (!out || need > n) return NUBEX_E_INVALID_ARG;
  snprintf(out, n, "%s%s", LOCATOR_PREFIX, path);
  return NUBEX_OK;
}

// Ends this use of the backend: the connection and the context stay for
// the next opening; only the last page's texts go.
void orva_close(void *ctx) {
  if (ctx) ctx_release(static_cast<orva_ctx *>(ctx));
}

// ---- registration ----------------------------------------------------------

// The context of the latest successful registration, kept so that a
// registration made after the registry forgot the backend reuses it.
orva_ctx *s_ctx = nullptr;

bool registered_with(const orva_ctx *c) {
  const nubex_backend *b = nubex__find(g_orva.id);
  return c && b && b->ctx == c;
}

void ctx_free(orva_ctx *c) {
  ctx_release(c);
  free(c);
}

// A zero-filled context: the latest one when no registration uses it any
// more, else a new one. Null when memory runs out.
orva_ctx *ctx_take() {
  if (s_ctx && !registered_with(s_ctx)) {
    orva_ctx *c = s_ctx;
    s_ctx = nullptr;
    ctx_release(c);
    memset(c, 0, sizeof *c);
    return c;
  }
  return static_cast<orva_ctx *>(mem_calloc(1, sizeof(orva_ctx)));
}

}  // namespace

nubex_backend g_orva = {
    NUBEX_BACKEND_V1_SIZE, "orva", CAP_LIST | CAP_REMOTE, nullptr,
    orva_open,             orva_list, nullptr,           orva_locator,
    orva_close,
};

int orva3c_nubex_register_impl() {
  orva_ctx *c = ctx_take();
  if (!c) return client_view::record_error(ORVA3C_E_NOMEM, "out of memory");
  g_orva.ctx = c;
  if (nubex_register(&g_orva) != NUBEX_OK) {
    ctx_free(c);
    g_orva.ctx = nullptr;
    return client_view::record_error(ORVA3C_E_REGISTER, "nubex_register failed");
  }
  s_ctx = c;
  return 0;
}

int nubex__builtin_register(const char *id) {
  if (!id || strcmp(id, g_orva.id) != 0) return -1;
  int rc = orva3c_nubex_register_impl();
  if (rc == 0) return NUBEX_OK;
  if (rc == ORVA3C_E_NOMEM) return nubex__fail(NUBEX_E_OOM, "out of memory");
  int code = nubex_last_code();  // the registry's reason
  return code >= NUBEX_E_NO_BACKEND && code <= NUBEX_E_OOM ? code : NUBEX_E_INVALID_ARG;
}
