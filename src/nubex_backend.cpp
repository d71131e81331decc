// The "orva" folder-access backend: lists the media server's folders
// through the client's browse requests, one fresh browse per page, on the
// client's one global connection.
#include "nubex_backend.h"

#include <yyjson.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal.h"
#include "nubex_internal.h"

namespace {

constexpr int DEFAULT_PORT = 3320;
constexpr size_t MAX_HOST = sizeof(orva_ctx::host) - 1;
constexpr char LOCATOR_PREFIX[] = "orva://";

// Owner of a parsed yyjson document.
struct json_doc {
  bool oom = false;  // the text could not be parsed for want of memory
  yyjson_doc *doc;
  explicit json_doc(const char *text) : doc(mem_json_read(text, strlen(text), 0, &oom)) {}
  ~json_doc() { yyjson_doc_free(doc); }
  json_doc(const json_doc &) = delete;
  json_doc &operator=(const json_doc &) = delete;
  yyjson_val *root() const { return yyjson_doc_get_root(doc); }
};

// ---- entry texts of the last page ------------------------------------------

void texts_clear(orva_ctx *c) {
  for (size_t i = 0; i < c->ntexts; i++) free(c->texts[i]);
  free(c->texts);
  c->texts = nullptr;
  c->ntexts = 0;
  c->texts_cap = 0;
  c->cursor[0] = '\0';
}

// A heap copy of s kept until the next texts_clear, or null when memory
// runs out.
const char *texts_keep(orva_ctx *c, const char *s) {
  if (c->ntexts == c->texts_cap) {
    size_t cap = c->texts_cap ? c->texts_cap * 2 : 64;
    void *grown = mem_realloc(c->texts, cap * sizeof(char *));
    if (!grown) return nullptr;
    c->texts = static_cast<char **>(grown);
    c->texts_cap = cap;
  }
  size_t n = strlen(s) + 1;
  char *copy = static_cast<char *>(mem_malloc(n));
  if (!copy) return nullptr;
  memcpy(copy, s, n);
  c->texts[c->ntexts++] = copy;
  return copy;
}

// ---- configuration ---------------------------------------------------------

// "host" when it is a non-empty string, else "Host" when it is a string,
// else null.
const char *config_host(yyjson_val *root) {
  yyjson_val *host = yyjson_obj_get(root, "host");
  if (yyjson_is_str(host) && yyjson_get_len(host) > 0) return yyjson_get_str(host);
  return yyjson_get_str(yyjson_obj_get(root, "Host"));
}

// "port" as an integer or as the leading decimal integer of a string
// (no digits give 0); the default when missing or of another type. The
// whole value is kept, so a range check sees what was written.
long long config_port(const char *config_json, yyjson_val *root) {
  yyjson_val *port = yyjson_obj_get(root, "port");
  if (yyjson_is_uint(port)) {
    uint64_t v = yyjson_get_uint(port);
    return v > static_cast<uint64_t>(LLONG_MAX) ? LLONG_MAX : static_cast<long long>(v);
  }
  if (yyjson_is_sint(port)) return yyjson_get_sint(port);
  if (yyjson_is_str(port)) return strtoll(yyjson_get_str(port), nullptr, 10);
  // An integer too large for 64 bits reads as a real: out of range, not the
  // default.
  if (yyjson_is_real(port) && json_member_is_huge_integer(config_json, "port")) return LLONG_MAX;
  return DEFAULT_PORT;
}

// ---- callbacks -------------------------------------------------------------

int orva_open(void *ctx, const char *config_json) {
  auto *c = static_cast<orva_ctx *>(ctx);
  if (!c) return NUBEX_E_INVALID_ARG;
  json_doc cfg(config_json ? config_json : "");
  if (cfg.oom) return nubex__fail(NUBEX_E_OOM, "out of memory");
  yyjson_val *root = cfg.root();
  if (!yyjson_is_obj(root)) return nubex__fail(NUBEX_E_BAD_CONFIG, "config_json is not a JSON object");
  const char *host = config_host(root);
  long long port = config_port(config_json, root);
  if (!host || !*host) return nubex__fail(NUBEX_E_BAD_CONFIG, "config needs host");
  if (port < 1 || port > 65535) return nubex__fail(NUBEX_E_BAD_CONFIG, "port is not a TCP port");
  size_t len = strlen(host);
  if (len > MAX_HOST) {
    return nubex__fail(NUBEX_E_BAD_CONFIG, "config host is longer than %zu bytes", MAX_HOST);
  }
  memcpy(c->host, host, len + 1);
  c->port = static_cast<int>(port);
  return NUBEX_OK;
}

// Fills one blank page slot from a server item text. 0, or NUBEX_E_OOM
// when a text cannot be kept.
int fill_entry(orva_ctx *c, const char *item_json, nubex_item *slot) {
  *slot = nubex_item{};
  slot->struct_size = NUBEX_ITEM_V1_SIZE;
  slot->size = -1;
  slot->mtime_ms = -1;

  json_doc item(item_json);
  if (item.oom) return NUBEX_E_OOM;
  yyjson_val *root = item.root();
  const char *name = nullptr;
  const char *full = nullptr;
  if (yyjson_is_obj(root)) {
    name = yyjson_get_str(yyjson_obj_get(root, "Name"));
    full = yyjson_get_str(yyjson_obj_get(root, "FullName"));
    slot->is_folder = yyjson_obj_get(root, "HasSubFolder") ? 1 : 0;
  }
  slot->name = (name && *name) ? texts_keep(c, name) : "item";
  if (!slot->name) return NUBEX_E_OOM;
  slot->path = (full && *full) ? texts_keep(c, full) : slot->name;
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

int orva_list(void *ctx, const char *path, nubex_page *page) {
  auto *c = static_cast<orva_ctx *>(ctx);
  if (!c || !page || !page->items || page->cap == 0) return NUBEX_E_INVALID_ARG;
  // Read the cursor first: it may be the text this backend handed out last.
  long long start = cursor_start(page->cursor);
  texts_clear(c);

  if (!G_S.connected) {
    const int rc = orva3c_connect(c->host, c->port, G_S.timeout_ms);
    if (rc < 0) return rc == ORVA3C_E_NOMEM ? NUBEX_E_OOM : NUBEX_E_TRANSPORT;
  }
  int n = (path && *path) ? orva3c_open_folder(path) : orva3c_folders();
  if (n == ORVA3C_E_NOMEM) return NUBEX_E_OOM;
  if (n < 0) return orva3c_last_code() == ORVA3C_E_NOFILE ? NUBEX_E_NOT_FOUND : NUBEX_E_TRANSPORT;

  size_t k = 0;
  for (; k < page->cap && start + static_cast<long long>(k) < orva3c_item_count(); k++) {
    int rc = fill_entry(c, orva3c_item_json(static_cast<int>(start + k)), &page->items[k]);
    if (rc != NUBEX_OK) return rc;
  }
  page->count = k;
  long long next = start + static_cast<long long>(k);
  page->more = next < orva3c_item_count() ? 1 : 0;
  page->next_cursor = nullptr;
  if (page->more) {
    snprintf(c->cursor, sizeof c->cursor, "%lld", next);
    page->next_cursor = c->cursor;
  }
  return NUBEX_OK;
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
  if (ctx) texts_clear(static_cast<orva_ctx *>(ctx));
}

// ---- registration ----------------------------------------------------------

// The context of the latest successful registration, kept so that a
// registration made after the registry forgot the backend reuses it.
orva_ctx *s_ctx = nullptr;

bool registered_with(const orva_ctx *c) {
  const nubex_backend *b = nubex__find(g_nubex.id);
  return c && b && b->ctx == c;
}

void ctx_free(orva_ctx *c) {
  texts_clear(c);
  free(c);
}

// A zero-filled context: the latest one when no registration uses it any
// more, else a new one. Null when memory runs out.
orva_ctx *ctx_take() {
  if (s_ctx && !registered_with(s_ctx)) {
    orva_ctx *c = s_ctx;
    s_ctx = nullptr;
    texts_clear(c);
    memset(c, 0, sizeof *c);
    return c;
  }
  return static_cast<orva_ctx *>(mem_calloc(1, sizeof(orva_ctx)));
}

}  // namespace

nubex_backend g_nubex = {
    NUBEX_BACKEND_V1_SIZE, "orva", CAP_LIST | CAP_REMOTE, nullptr,
    orva_open,             orva_list, nullptr,           orva_locator,
    orva_close,
};

int orva3c_nubex_register_impl() {
  ensure_init();
  orva_ctx *c = ctx_take();
  if (!c) {
    set_error(ORVA3C_E_NOMEM, "out of memory");
    return ORVA3C_E_NOMEM;
  }
  g_nubex.ctx = c;
  if (nubex_register(&g_nubex) != NUBEX_OK) {
    ctx_free(c);
    g_nubex.ctx = nullptr;
    set_error(ORVA3C_E_REGISTER, "nubex_register failed");
    return ORVA3C_E_REGISTER;
  }
  s_ctx = c;
  return 0;
}

int nubex__builtin_register(const char *id) {
  if (!id || strcmp(id, g_nubex.id) != 0) return -1;
  int rc = orva3c_nubex_register_impl();
  if (rc == 0) return NUBEX_OK;
  if (rc == ORVA3C_E_NOMEM) return nubex__fail(NUBEX_E_OOM, "out of memory");
  int code = nubex_last_code();  // the registry's reason
  return code >= NUBEX_E_NO_BACKEND && code <= NUBEX_E_OOM ? code : NUBEX_E_INVALID_ARG;
}
