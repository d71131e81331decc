// The view of the default client record that the host adapters read.
#include "view/client_view.h"

#include <cstdarg>
#include <cstdio>

#include "client_state.h"
#include "items.h"

namespace client_view {

namespace {

client &rec() { return orva::default_client(); }

}  // namespace

bool connected() { return rec().connected.load(std::memory_order_acquire) != 0; }
const char *host() { return rec().host; }
int port() { return rec().port; }
int dialect() { return rec().dialect.load(std::memory_order_acquire); }
const char *dialect_name() { return wire_dialect_name(dialect()); }
int version() { return rec().version; }
const char *platform() { return rec().platform; }
int timeout_ms() { return rec().timeout_ms; }
bool reconnects() { return rec().reconnect != 0; }
unsigned cancels() { return rec().cancels.load(std::memory_order_acquire); }
unsigned long connection_generation() { return rec().connections; }

unsigned long list_generation() { return rec().list_generation; }
int item_count() { return rec().nitems; }
yyjson_val *items() { return items_array(rec()); }
yyjson_val *item(int i) { return item_value(rec(), i); }
void clear_items() { ::clear_items(rec()); }

int record_error(int code, const char *fmt, ...) {
  char msg[sizeof(client::err)];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(msg, sizeof msg, fmt, ap);
  va_end(ap);
  return set_error(rec(), code, "%s", msg);
}

}  // namespace client_view
