// Private declarations shared by the client units (platform layer, wire
// framing, client state, fake transport) and the host adapters.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "alloc.h"
#include "orva3c.h"

// ---- platform layer (plat.cpp) ---------------------------------------------

typedef int sock_t;
typedef pthread_mutex_t plat_mutex;

int plat_net_init();
void plat_sock_close(sock_t s);
void plat_mutex_init(plat_mutex *m);
void plat_mutex_destroy(plat_mutex *m);
void plat_lock(plat_mutex *m);
// 1 when the mutex was free and is now held, 0 when another thread holds it.
int plat_trylock(plat_mutex *m);
void plat_unlock(plat_mutex *m);
uint64_t plat_now_ms();
void plat_sleep_ms(int ms);
// Waits for one socket: want bit 0 readable, bit 1 writable. A wait cut
// short by a signal resumes with the time that remains. Returns -1 on error,
// 0 on timeout, else 1 (readable/error/hang-up) + 2 (writable).
int plat_poll1(sock_t s, int want, int timeout_ms);
// One send of a then b (b may be empty) without waiting: the bytes taken
// (possibly fewer), or -1 with the reason left for plat_would_block and
// plat_interrupted. Never raises SIGPIPE.
long plat_send(sock_t s, const unsigned char *a, size_t an, const unsigned char *b, size_t bn);
// One receive of up to an bytes into a, then up to bn into b, without
// waiting: the bytes taken, 0 when the peer closed, or -1 (see
// plat_would_block, plat_interrupted).
long plat_recv(sock_t s, unsigned char *a, size_t an, unsigned char *b = nullptr, size_t bn = 0);
// After a -1 from plat_send or plat_recv: 1 when nothing could be moved
// now, resp. when a signal cut the call short.
int plat_would_block();
int plat_interrupted();
// Number of socket calls (send, receive, wait) made so far, for tests that
// count what an operation costs.
unsigned long plat_sock_calls();
// Shuts both directions of s: a thread waiting on it wakes at once and its
// transfer fails. The descriptor stays open. Does nothing for -1.
void plat_sock_shutdown(sock_t s);

// ---- transport hooks and wire framing (wire.cpp) ---------------------------

struct orva3c_io {
  int (*recv_exact)(sock_t s, unsigned char *buf, size_t n, int timeout_ms);
  int (*send_all)(sock_t s, const unsigned char *buf, size_t n, int timeout_ms);
};

// The installed hook table; null means real sockets.
extern const orva3c_io *G_IO;

// Wire action codes.
enum orva3c_action : int32_t {
  ACT_CLOSE = 0,
  ACT_SIZE = 1,
  ACT_READ = 2,
  ACT_FILES = 3,
  ACT_OPEN_FILE = 4,
  ACT_FOLDERS = 5,
  ACT_OPEN_FOLDER = 6,
  ACT_SEEK = 7,
  ACT_SUBTITLE = 8,
  ACT_SUBFOLDERS = 9,
  ACT_READ_AT = 10,
  ACT_HANDSHAKE = 3320,
};

// Each returns 0 on success, non-zero on failure.
int wire_send_all(sock_t s, const unsigned char *buf, size_t n, int timeout_ms);
int wire_recv_exact(sock_t s, unsigned char *buf, size_t n, int timeout_ms);
// A whole request: head, then bn bytes of body (a string's bytes after its
// length), as one send over a socket; through the hook, head and body each
// by one send_all call.
int wire_send_request(sock_t s, const unsigned char *head, size_t hn, const char *body, size_t bn, int timeout_ms);
// Receives at least n bytes into buf and, of what has already arrived, up
// to max (the rest of the same reply, never beyond it); the count in *got.
// Through the hook: exactly n.
int wire_recv_some(sock_t s, unsigned char *buf, size_t n, size_t max, size_t *got, int timeout_ms);
// Receives exactly hn bytes into head, and with them whatever bytes of
// body come in the same receives (at most bmax; *got says how many): a
// length word and, in the same system call, the data it announces. Only
// for a reply that nothing else follows. Through the hook: head alone.
int wire_recv_split(sock_t s, unsigned char *head, size_t hn, unsigned char *body, size_t bmax, size_t *got,
                    int timeout_ms);
// Waits until s is readable (a request was just sent: its reply cannot be
// there yet, so waiting first saves a receive that would find nothing).
// 0 at once with a receive hook installed.
int wire_await(sock_t s, int timeout_ms);
int wire_send_action(sock_t s, int32_t action, int timeout_ms);
int wire_send_u32(sock_t s, uint32_t v, int timeout_ms);
int wire_send_u64(sock_t s, uint64_t v, int timeout_ms);
int wire_send_string(sock_t s, const char *str, int timeout_ms);
int wire_recv_u32(sock_t s, uint32_t *out, int timeout_ms);
int wire_recv_u64(sock_t s, uint64_t *out, int timeout_ms);
// On success *out is a malloc'ed, NUL-terminated copy the caller frees.
int wire_recv_string(sock_t s, char **out, unsigned int max_string, int timeout_ms);
// The n bytes of a string whose length was already received, as a malloc'ed
// NUL-terminated text; null on failure (out of memory, then *oom is set
// when oom is not null, or transfer).
char *wire_recv_body(sock_t s, uint32_t n, int timeout_ms, bool *oom = nullptr);
const char *wire_dialect_name(int d);

// ---- utilities (util.cpp) --------------------------------------------------

void be32_put(unsigned char *p, uint32_t v);
void be64_put(unsigned char *p, uint64_t v);
uint32_t be32_get(const unsigned char *p);
uint64_t be64_get(const unsigned char *p);
// malloc'ed copy of s ("" for null); null only when allocation fails.
char *x_strdup(const char *s);

// 1 when the top-level member key of the JSON object text is an integer too
// large for 64 bits (which the reader otherwise turns into a real number).
int json_member_is_huge_integer(const char *text, const char *key);

// Owner of a malloc'ed block, released with free.
struct heap_text {
  char *p = nullptr;
  heap_text() = default;
  explicit heap_text(char *q) : p(q) {}
  heap_text(const heap_text &) = delete;
  heap_text &operator=(const heap_text &) = delete;
  ~heap_text();
  char *release() {
    char *q = p;
    p = nullptr;
    return q;
  }
};

// ---- client state (client_state.cpp) ---------------------------------------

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

// ---- one exchange (client_exchange.cpp) -------------------------------------

// The dialects by name.
enum orva3c_dialect_id : int {
  DIALECT_NONE = ORVA3C_DIALECT_NONE,
  DIALECT_CORE = ORVA3C_DIALECT_CORE,
  DIALECT_CLI = ORVA3C_DIALECT_CLI,
  DIALECT_STORE = ORVA3C_DIALECT_STORE,
  DIALECT_UNKNOWN = ORVA3C_DIALECT_UNKNOWN,
};

// Where an exchange stands.
enum exchange_state : int {
  XC_IN_STEP = 0,  // every step so far succeeded
  XC_REFUSED,      // a reply read whole was refused: the stream is in step
  XC_BROKEN,       // a transfer failed part-way (send, receive, timeout, close)
  XC_MISREAD,      // a reply was refused part-way: the stream is out of step
};

// One request/reply exchange on the connection, run under the client lock.
// The first failed step is kept and makes every later step a no-op; the
// exchange's end decides what the failure means for the connection.
// Sending steps only assemble the request; it goes out whole, with one
// send, before the next receiving step (or at flush). The first receive
// after a request went out waits for readiness first, since its reply
// cannot be there yet; later receives try first.
struct exchange {
  sock_t sock;
  int timeout_ms;
  unsigned cancels;  // g_cancels when the exchange began
  int state;
  int code;
  const char *msg;
  unsigned char out[128] = {};    // the request being assembled
  size_t out_len = 0;
  const char *out_msg = nullptr;  // failure message of its first step
  bool awaiting = false;          // a request went out; nothing received since

  bool ok() const { return state == XC_IN_STEP; }
  // Sends what was assembled (and a string body of bn bytes at body after
  // it); the next receive waits first.
  void flush(const char *body = nullptr, size_t bn = 0);
  // Replies sent for earlier are in flight: the next receive tries first.
  void expect_data() { awaiting = false; }
  // At least n bytes into buf and, of what has arrived, up to max; returns
  // the count (see wire_recv_some).
  size_t recv_some(unsigned char *buf, size_t n, size_t max, const char *fail_msg);
  // A length word and what follows of the data it announces, up to bmax
  // bytes into body; returns how many body bytes came (see wire_recv_split).
  size_t recv_split(unsigned char *head, size_t hn, unsigned char *body, size_t bmax, const char *fail_msg);
  void send_action(int32_t action, const char *fail_msg);
  void send_u32(uint32_t v, const char *fail_msg);
  void send_u64(uint64_t v, const char *fail_msg);
  void send_string(const char *s, const char *fail_msg);
  void recv_u32(uint32_t *v, const char *fail_msg);
  void recv_u64(uint64_t *v, const char *fail_msg);
  void recv_exact(unsigned char *buf, size_t n, const char *fail_msg);
  // A length-prefixed string; a length over limit is refused before its
  // body is read (the stream is then out of step). Null after any failure.
  char *recv_string(uint32_t limit, const char *fail_msg);
  // The n bytes of a string whose length was received (malloc'ed text).
  char *recv_body(uint32_t n, const char *fail_msg);
  void fail(int state, int code, const char *fail_msg);
};

// Starts an exchange on the current connection.
exchange exchange_begin();
// The failure message of a call whose wait a disconnect or close ended.
constexpr const char *k_cancelled = "cancelled by disconnect";
// Ends an exchange: 0 when it stayed in step; otherwise records its failure
// and returns the code, ending the connection when the stream is out of step
// (a cancelled wait is reported as "cancelled by disconnect").
int exchange_end(exchange &x);
// The entry check of every call on the connection, under the client lock:
// 0, or "not connected" recorded and returned.
int require_connected();
// Ends the connection as disconnect does, under the client lock.
void end_connection();
// Wakes an exchange waiting on the connection (no client lock needed).
void cancel_connection();
// Installs the connection's descriptor and mode (under the client lock), as
// a cancelling thread sees them.
void set_line(sock_t s, int fake_mode);
// What a call keeps across its attempts.
struct retry_state {
  int attempt = 0;
  int dialect = 0;        // the dialect every reconnect must find again
  heap_text open_text;    // the open file's request, taken when the connection ends
};
// Ends the failed exchange x. 0 when the call is to run again on a new
// connection (reconnected, file reopened); otherwise the failure code, with
// the failure recorded.
int after_failure(exchange &x, retry_state &r);

// Runs a call's exchange under the client lock held by the caller: the
// entry check, then fn(exchange &) -> result. With "reconnect" set, a
// transport failure reconnects and runs fn again.
template <typename F>
int run_call(F &&fn) {
  if (int rc = require_connected()) return rc;
  retry_state r;
  r.dialect = G_S.dialect;
  for (;;) {
    exchange x = exchange_begin();
    const int result = fn(x);
    if (x.ok()) return result;
    if (int rc = after_failure(x, r)) return rc;
  }
}

// ---- connection (client_conn.cpp) ------------------------------------------

// Classifies a greeting into *dialect, *version and platform (pn bytes).
// 0, or ORVA3C_E_NOMEM when it could not be parsed for want of memory.
int parse_handshake(const char *raw, int *dialect, int *version, char *platform, size_t pn);
// Connects over a socket and handshakes, under the client lock: the dialect,
// or the failure code (recorded).
int socket_connect_locked(const char *host, int port, int timeout_ms, unsigned cancels);

// ---- remote file access (client_file.cpp) ----------------------------------

// Opens the file named by file_json on the current connection (the open
// exchange and the open-file state); 0 or the failure code (recorded).
int open_file_locked(const char *file_json);

// ---- browsing (client_browse.cpp) ------------------------------------------

int browse(int action, const char *arg);
int split_items(const char *json_array);

// ---- the item list (client_items.cpp) --------------------------------------

struct yyjson_doc;
struct yyjson_val;

// A reply parsed for the item list: a working copy of the text, parsed in
// place, and its document.
struct item_doc {
  char *work;
  yyjson_doc *doc;
};
// Parses len bytes of text strictly into *out. 0; ORVA3C_E_PROTO when the
// text is not JSON; ORVA3C_E_NOMEM when memory ran out. Nothing recorded.
int items_parse(const char *text, size_t len, item_doc *out);
void items_doc_free(item_doc *d);
// Makes the parsed reply the item list, which clear_items has just emptied:
// its elements when its root is a non-empty array, else no item. 0, or
// ORVA3C_E_NOMEM (not recorded, the list left empty). *d is taken either way.
int items_adopt(item_doc *d);
// The list's elements as one parsed array (element i is the list's item
// i), owned by the list and valid until it is replaced; null when the list
// is empty.
yyjson_val *items_array();
// Element i of the list as a parsed value, owned by the list and valid
// until it is replaced; null when i is out of range.
yyjson_val *item_value(int i);
// The compact text of element i (0 <= i < nitems), written on first use
// and owned by the list until it is replaced; null when out of memory.
const char *item_text(int i);

// ---- reads of the open file (client_file_read.cpp) -------------------------

// Reads [pos, pos + want) of the open file (want > 0, inside the file) in
// the exchange x (client lock held): one request, or read-ahead while
// access is sequential. Returns the bytes placed in out (a cli server may
// answer short); on failure x has failed (the connection is to end) and
// nothing queued is kept.
int file_read(exchange &x, long long pos, unsigned char *out, uint32_t want);
// Receives every read-ahead reply still in flight, so that another request
// can follow in x; a failure fails x with fail_msg and keeps nothing.
void file_read_settle(exchange &x, const char *fail_msg);
// Forgets all read-ahead state and frees its blocks, without any I/O: the
// connection ended or another file is opened.
void file_read_drop();
// Bytes of read-ahead blocks held now, and the most held since the last drop.
size_t file_read_held();
size_t file_read_peak();

// ---- fake transport (io_fake.cpp) ------------------------------------------

extern const orva3c_io g_fio;
int fake_install();
void fake_reset_all();
int fake_client_copy(unsigned char *out, int cap);
int fake_feed(const unsigned char *data, size_t n);  // 0, or -1 out of memory
int fake_recv(sock_t s, unsigned char *buf, size_t n, int timeout_ms);
int fake_send(sock_t s, const unsigned char *buf, size_t n, int timeout_ms);
// Allocated size of the capture (for tests).
size_t fake_capture_capacity();
// Receive-failure counter of the fake transport.
extern int FAKE_FAIL_AFTER;
