// The view of the default client record that the host adapters read.
#include "view/client_view.h"

#include <cstdarg>
#include <cstdio>

#include "client_state.h"
#include "items.h"

namespace client_view {

bool connected() {
  ensure_init();
  return load_int(G_S.connected) != 0;
}

const char *host() {
  ensure_init();
  return G_S.host;
}

int port() {
  ensure_init();
  return G_S.port;
}

int dialect() {
  ensure_init();
  return load_int(G_S.dialect);
}

const char *dialect_name() { return wire_dialect_name(dialect()); }

int version() {
  ensure_init();
  return G_S.version;
}

const char *platform() {
  ensure_init();
  return G_S.platform;
}

int timeout_ms() {
  ensure_init();
  return G_S.timeout_ms;
}

bool reconnects() {
  ensure_init();
  return G_S.reconnect != 0;
}

unsigned cancels() { return g_cancels.load(std::memory_order_acquire); }

unsigned long connection_generation() {
  ensure_init();
  return G_S.connections;
}

unsigned long list_generation() {
  ensure_init();
  return G_S.list_generation;
}

int item_count() {
  ensure_init();
  return G_S.nitems;
}

yyjson_val *items() {
  ensure_init();
  return items_array();
}

yyjson_val *item(int i) {
  ensure_init();
  return item_value(i);
}

void clear_items() {
  ensure_init();
  ::clear_items();
}

int record_error(int code, const char *fmt, ...) {
  ensure_init();
  char msg[sizeof G_S.err];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(msg, sizeof msg, fmt, ap);
  va_end(ap);
  return set_error(code, "%s", msg);
}

}  // namespace client_view
