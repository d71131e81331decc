// The settings reader: server host and port from the settings JSON.
#include <yyjson.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "handler_internal.h"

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

// Port from a decimal string: leading blanks and one sign, digits up to the
// first other character, 0 without digits. false when the value overflows.
bool port_from_text(const char *text, long long *port) {
  errno = 0;
  const long long v = strtoll(text, nullptr, 10);
  if (errno == ERANGE) return false;
  *port = v;
  return true;
}

// The port member's value, checked on its full width; false when it cannot
// be a port. A missing member or a value of another type gives the default.
bool read_port(const char *settings_json, yyjson_val *v, long long *port) {
  if (yyjson_is_uint(v)) {
    uint64_t u = yyjson_get_uint(v);
    if (u > 65535) return false;
    *port = static_cast<long long>(u);
    return true;
  }
  if (yyjson_is_sint(v)) {
    *port = yyjson_get_sint(v);
    return true;
  }
  if (yyjson_is_str(v)) return port_from_text(yyjson_get_str(v), port);
  // An integer too large for 64 bits reads as a real: refused, not the
  // default.
  if (yyjson_is_real(v) && json_member_is_huge_integer(settings_json, "Port")) return false;
  *port = k_default_port;
  return true;
}

// Records the reason of a rejection and answers ZELKO_E_CONFIG.
int reject(char *err, size_t en, const char *reason) {
  if (err && en > 0) {
    size_t n = strlen(reason);
    if (n >= en) n = en - 1;
    memcpy(err, reason, n);
    err[n] = '\0';
  }
  set_error(ORVA3C_E_ARG, "%s", reason);
  return ZELKO_E_CONFIG;
}

}  // namespace

int load_settings(const char *settings_json, char *host, size_t hn, int *port, char *err,
                  size_t en) {
  ensure_init();
  if (!settings_json) return reject(err, en, "settings JSON is NULL");
  bool oom = false;
  json_doc doc(mem_json_read(settings_json, strlen(settings_json), 0, &oom));
  if (oom) {
    set_error(ORVA3C_E_NOMEM, "out of memory");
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
  long long p = 0;
  const bool port_ok = read_port(settings_json, yyjson_obj_get(doc.root(), "Port"), &p);
  memcpy(host, yyjson_get_str(h), len);
  host[len] = '\0';
  if (!port_ok || p < 1 || p > 65535) return reject(err, en, "Port is not a TCP port (1..65535)");
  *port = static_cast<int>(p);
  return 0;
}
