// The client record: everything that belongs to one connection, with its
// lock; the error record and the resets (client_state.cpp). Private to the
// client.
//
// The orva3c_* functions work on the default record, default_client(); the
// internal functions take the record they work on. Records are independent:
// two of them may run in one process, each from its own thread.
//
// Locks: `lock` is held for each exchange on the connection and the field
// changes that belong with it; `line_lock` guards `sock` and `fake_mode`
// between the thread that ends a connection and a thread cancelling its
// exchange, and is taken after `lock`, never before. Neither is nested with
// a lock of another record. The fields another thread may read without
// `lock` (connected, dialect, code, cancel_pending, cancels) are atomic;
// the rest is for one caller at a time.
#pragma once

#include <atomic>
#include <cstddef>

#include "orva3c.h"
#include "owners.h"
#include "plat.h"
#include "read_ahead.h"
#include "text.h"
#include "wire.h"

struct item_store;

// The scripted in-memory transport's state (io_fake.cpp): the server bytes
// still to serve and the capture of what the client sent.
struct fake_transport {
  unsigned char *srv = nullptr;
  size_t srv_n = 0;
  size_t srv_off = 0;
  unsigned char *cli = nullptr;
  size_t cli_n = 0;
  size_t cli_cap = 0;
  // Receives let through before every receive fails (0: no limit; -1:
  // failing).
  int fail_after = 0;
};

namespace orva {

struct client {
  plat_mutex lock = PTHREAD_MUTEX_INITIALIZER;
  plat_mutex line_lock = PTHREAD_MUTEX_INITIALIZER;
  // The connection's socket; -1 when there is none, the placeholder 1 over
  // a hook table (fake_mode 1: nothing to close).
  sock_t sock = -1;
  int fake_mode = 0;
  std::atomic<int> connected{0};
  std::atomic<int> dialect{0};
  // Set by a cancel until the cancelled connection is ended.
  std::atomic<int> cancel_pending{0};
  // Counts cancels (disconnect, close); an exchange that sees it change was
  // cancelled.
  std::atomic<unsigned> cancels{0};
  // The transport hook table; null means real sockets. Its context is
  // `fake`.
  const orva3c_io *io = nullptr;
  fake_transport fake;

  // The last successful connection, described.
  char handshake_raw[1024] = {};
  int version = 0;
  char platform[128] = {};
  char host[256] = {};
  int port = 0;
  // Counts the successful connects: a reader that saw the same value is on
  // the same connection.
  unsigned long connections = 0;

  // Configuration.
  int timeout_ms = 10000;
  unsigned int max_string = 8388608u;
  unsigned int max_read = 4194304u;
  int auto_open = 1;
  unsigned int readahead = 0;  // bytes read ahead of sequential reads; 0 is off
  // Calls that fail with a transport failure reconnect and retry this many
  // times (configuration key "reconnect").
  int reconnect = 0;

  // The open file; open_text is its open request (heap text), sent again
  // on reconnect.
  long long fsize = 0;
  long long offset = 0;
  int have_file = 0;
  char *open_text = nullptr;
  char *subtitles = nullptr;
  read_ahead ahead;

  // The item list: the last browse reply (`listing`), and the parsed reply
  // behind it (client_items.cpp; null when the list is empty). `items`
  // holds each element's text once it was asked for.
  char *listing = nullptr;
  int nitems = 0;
  char **items = nullptr;
  int items_cap = 0;
  item_store *item_data = nullptr;
  // Counts item-list replacements (every clear_items: each browse whose
  // reply arrived, connect, disconnect, the handler's emptying): a reader
  // that saw the same value is looking at the same list.
  unsigned long list_generation = 0;

  // The error record.
  char err[1024] = {};
  std::atomic<int> code{0};

  client() = default;
  client(const client &) = delete;
  client &operator=(const client &) = delete;
};

// The record the orva3c_* functions work on: constant-initialised, never
// torn down.
client &default_client();

// Ends the record's connection and frees every block it holds, for a
// record other than the default one before it goes.
void release(client &c);

}  // namespace orva

using orva::client;

void clear_items(client &c);
// Closes the open file (its read-ahead and the subtitle text stay).
void close_file(client &c);
// Closes the open file, drops its read-ahead and frees the subtitle text.
void reset_file_state(client &c);
// Records code and message; returns code, so that a failure is one statement.
int set_error(client &c, int code, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
// Records success: code 0 and an empty message.
inline void set_ok(client &c) { set_error(c, 0, nullptr); }

// Holds a record's lock for its scope.
class client_lock {
 public:
  explicit client_lock(client &c) : c_(c) { plat_lock(&c_.lock); }
  ~client_lock() { plat_unlock(&c_.lock); }
  client_lock(const client_lock &) = delete;
  client_lock &operator=(const client_lock &) = delete;

 private:
  client &c_;
};
