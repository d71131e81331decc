// The client record, its lock, the error record and the resets
// (client_state.cpp). Private to the client.
#pragma once

#include <atomic>
#include <cstddef>

#include "orva3c.h"
#include "owners.h"
#include "plat.h"
#include "text.h"
#include "wire.h"

struct item_store;

struct orva3c_state {
  plat_mutex lock;
  sock_t sock;
  int fake_mode;
  int connected;
  int dialect;
  char handshake_raw[1024];
  int version;
  char platform[128];
  char host[256];
  int port;
  int timeout_ms;
  unsigned int max_string;
  unsigned int max_read;
  int auto_open;
  unsigned int readahead;  // bytes read ahead of sequential reads; 0 is off
  long long fsize;
  long long offset;
  int have_file;
  char *listing;
  int nitems;
  char **items;
  int items_cap;
  char *subtitles;
  char err[1024];
  int code;
  // Calls that fail with a transport failure reconnect and retry this many
  // times (configuration key "reconnect").
  int reconnect;
  // The open request of the open file (heap text), sent again on reconnect.
  char *open_text;
  // Guards `sock` and `fake_mode` between the thread that ends a connection
  // and a thread cancelling its exchange; taken after `lock`, never before.
  plat_mutex line_lock;
  // Set by a cancel until the cancelled connection is ended.
  int cancel_pending;
  // The parsed reply behind the item list (client_items.cpp); null when the
  // list is empty. `items` holds each element's text once it was asked for.
  item_store *item_data;
  // Counts item-list replacements (every clear_items: each browse whose
  // reply arrived, connect, disconnect, the handler's emptying): a reader
  // that saw the same value is looking at the same list.
  unsigned long list_generation;
  // Counts the successful orva3c_connect calls: a reader that saw the same
  // value is on the same connection.
  unsigned long connections;
};

extern orva3c_state G_S;
extern volatile long g_init_done;
// Counts cancels (disconnect, close); an exchange that sees it change was
// cancelled.
extern std::atomic<unsigned> g_cancels;

void ensure_init();
void clear_items();
// Closes the open file (its read-ahead and the subtitle text stay).
void close_file();
// Closes the open file, drops its read-ahead and frees the subtitle text.
void reset_file_state();
// Records code and message; returns code, so that a failure is one statement.
int set_error(int code, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Records success: code 0 and an empty message.
inline void set_ok() { set_error(0, nullptr); }
// Fields that threads outside the lock may read.
inline int load_int(const int &f) { return __atomic_load_n(&f, __ATOMIC_ACQUIRE); }
inline void store_int(int &f, int v) { __atomic_store_n(&f, v, __ATOMIC_RELEASE); }

// Holds G_S.lock for its scope.
class client_lock {
 public:
  client_lock() { plat_lock(&G_S.lock); }
  ~client_lock() { plat_unlock(&G_S.lock); }
  client_lock(const client_lock &) = delete;
  client_lock &operator=(const client_lock &) = delete;
};
