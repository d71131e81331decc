// validate: checks the settings against the server on a new connection
// and describes that connection.
#include <yyjson.h>

#include <cstdio>

#include "handler_internal.h"

namespace {

// Adds key with a copy of text as a string value; false when out of memory.
bool add_text(yyjson_mut_doc *doc, yyjson_mut_val *obj, const char *key, const char *text) {
  return yyjson_mut_obj_add_strcpy(doc, obj, key, text);
}

bool add_number(yyjson_mut_doc *doc, yyjson_mut_val *obj, const char *key, int value) {
  char digits[16];
  snprintf(digits, sizeof digits, "%d", value);
  return add_text(doc, obj, key, digits);
}

// The description of the connection, written compact (malloc'ed); null
// when it cannot be produced.
char *describe(const char *host, int port, size_t *len) {
  json_mut_doc doc;
  yyjson_mut_val *obj = yyjson_mut_obj(doc.d);
  if (!obj) return nullptr;
  bool ok = add_text(doc.d, obj, "RuntimeType", "ORVA") && add_text(doc.d, obj, "Host", host) &&
            add_number(doc.d, obj, "Port", port) &&
            add_text(doc.d, obj, "Dialect", client_view::dialect_name()) &&
            add_number(doc.d, obj, "Version", client_view::version());
  if (ok && *client_view::platform()) ok = add_text(doc.d, obj, "ServerPlatform", client_view::platform());
  return ok ? answer_write(doc.d, obj, len) : nullptr;
}

}  // namespace

int h_validate(const dezivo_io *, const char *settings_json, char *out, int cap) {
  char host[k_host_cap];
  char reason[k_reason_cap];
  int port = 0;
  if (int rc = load_settings(settings_json, host, sizeof host, &port, reason, sizeof reason)) return rc;
  // Always a new connection: validate is how a user tests the settings
  // they typed, and an open connection says nothing about the server now.
  orva3c_disconnect();
  const int rc = adapter_connect(host, port);
  if (rc < 0) return k_zelko_connect(rc);
  size_t len = 0;
  heap_text text(describe(host, port, &len));
  if (!text.p) {
    orva3c_disconnect();
    return ZELKO_E_PROTOCOL;
  }
  const int delivered = answer_deliver(text.p, len, out, cap, ZELKO_OK);
  if (delivered == ZELKO_E_BUFFER) orva3c_disconnect();
  return delivered;
}
