// The client as the content handler and the "orva" backend see it: the
// default client record (the one the orva3c_* functions work on), read
// through these functions and nothing else. Connecting, browsing and
// disconnecting go through the public functions of orva3c.h.
//
// Threading: for one caller at a time, like the adapters themselves; the
// reads take no lock (the fields another thread may change are atomic).
#pragma once

struct yyjson_val;

namespace client_view {

// ---- the connection --------------------------------------------------------

// True while the client holds a connection whose handshake succeeded.
bool connected();
// The host, port and dialect (0..4) of the last successful connect; they
// describe it after a disconnect too, until the next connect replaces them.
const char *host();
int port();
int dialect();
// The name of that dialect ("none", "core", "cli", "store", "unknown").
const char *dialect_name();
// The server version and platform text of the last handshake (0 and "" when
// the server sent none).
int version();
const char *platform();
// The configured limit of one wait, in milliseconds.
int timeout_ms();
// True when the client reconnects by itself after a transport failure
// (configuration key "reconnect" above 0).
bool reconnects();
// Counts the cancels (a disconnect or close from another thread): a request
// that sees it change was cancelled.
unsigned cancels();
// Counts the successful connects: a reader that saw the same value is on
// the same connection.
unsigned long connection_generation();

// ---- the item list of the last browse --------------------------------------

// Counts the item-list replacements: a reader that saw the same value is
// looking at the same list.
unsigned long list_generation();
// The number of items, the items as one parsed array (null when there are
// none) and item i (null when out of range); valid until the list changes.
int item_count();
yyjson_val *items();
yyjson_val *item(int i);
// Empties the item list.
void clear_items();

// ---- the error record ------------------------------------------------------

// Records a client code and a printf-formatted message in the client's
// error record (orva3c_last_code, orva3c_last_error); returns code.
int record_error(int code, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

}  // namespace client_view
