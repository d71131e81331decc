// The content-handler table and its accessors, and what its callbacks
// share: reading the settings, and writing and delivering an answer.
#include <yyjson.h>

#include <cstring>

#include "handler_internal.h"

const zelko_handler g_handler = {
    "ORVA", 35u, h_validate, h_list, h_stream_url, h_download,
};

extern "C" ZELKO_API const zelko_handler *zelko_get(void) { return &g_handler; }

extern "C" ORVA3C_API const zelko_handler *orva3c_zelko(void) { return &g_handler; }

// ---- settings --------------------------------------------------------------

namespace {

constexpr const char *k_host_members[] = {"Host", "Server", "IP", "ServerHost",
                                          "RemoteHostName"};

// The first host member that is a non-empty string; null when none is.
yyjson_val *pick_host(yyjson_val *root) {
  for (const char *key : k_host_members) {
    yyjson_val *v = yyjson_obj_get(root, key);
    if (yyjson_is_str(v) && yyjson_get_len(v) > 0) return v;
  }
  return nullptr;
}

// Records the reason of a rejection and answers ZELKO_E_CONFIG.
int reject(char *err, size_t en, const char *reason) {
  if (err && en > 0) {
    size_t n = strlen(reason);
    if (n >= en) n = en - 1;
    memcpy(err, reason, n);
    err[n] = '\0';
  }
  client_view::record_error(ORVA3C_E_ARG, "%s", reason);
  return ZELKO_E_CONFIG;
}

}  // namespace

int load_settings(const char *settings_json, char *host, size_t hn, int *port, char *err,
                  size_t en) {
  if (!settings_json) return reject(err, en, "settings JSON is NULL");
  bool oom = false;
  json_doc doc = json_parse(settings_json, &oom);
  if (oom) {
    client_view::record_error(ORVA3C_E_NOMEM, "out of memory");
    return ZELKO_E_PROTOCOL;
  }
  if (!yyjson_is_obj(doc.root())) return reject(err, en, "settings are not a JSON object");
  yyjson_val *h = pick_host(doc.root());
  if (!h)
    return reject(err, en,
                  "settings key Host is missing (the ORVA source needs the server address)");
  const size_t len = yyjson_get_len(h);
  if (len >= hn) return reject(err, en, "settings host is longer than 255 bytes");
  if (memchr(yyjson_get_str(h), '\0', len))
    return reject(err, en, "settings host contains a NUL byte");
  const int p = adapter_port(settings_json, doc.root(), "Port");
  memcpy(host, yyjson_get_str(h), len);
  host[len] = '\0';
  if (p == 0) return reject(err, en, "Port is not a TCP port (1..65535)");
  *port = p;
  return 0;
}

bool handler_same_server(const char *host, int port) {
  return client_view::connected() && client_view::port() == port && strcmp(client_view::host(), host) == 0;
}

// ---- answers ---------------------------------------------------------------

char *answer_write(yyjson_mut_doc *doc, yyjson_mut_val *root, size_t *len) {
  if (!doc || !root) return nullptr;
  yyjson_mut_doc_set_root(doc, root);
  return yyjson_mut_write_opts(doc, 0, mem_yyjson(), len, nullptr);
}

int answer_deliver(const char *text, size_t len, char *out, int cap, int no_buffer) {
  if (!out || cap <= 0) return no_buffer;
  if (len >= static_cast<size_t>(cap)) {
    out[0] = '\0';
    return ZELKO_E_BUFFER;
  }
  memcpy(out, text, len + 1);
  return ZELKO_OK;
}
