// Private declarations shared by the client units (platform layer, wire
// framing, client state, fake transport) and the host adapters.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

#include "orva3c.h"

// ---- platform layer (plat.cpp) ---------------------------------------------

typedef int sock_t;
typedef pthread_mutex_t plat_mutex;

int plat_net_init();
void plat_sock_close(sock_t s);
void plat_mutex_init(plat_mutex *m);
void plat_mutex_destroy(plat_mutex *m);
void plat_lock(plat_mutex *m);
void plat_unlock(plat_mutex *m);
uint64_t plat_now_ms();
void plat_sleep_ms(int ms);
// Waits for one socket: want bit 0 readable, bit 1 writable. Returns -1 on
// error, 0 on timeout or EINTR, else 1 (readable/error/hang-up) + 2 (writable).
int plat_poll1(sock_t s, int want, int timeout_ms);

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
int wire_send_action(sock_t s, int32_t action, int timeout_ms);
int wire_send_u32(sock_t s, uint32_t v, int timeout_ms);
int wire_send_u64(sock_t s, uint64_t v, int timeout_ms);
int wire_send_string(sock_t s, const char *str, int timeout_ms);
int wire_recv_u32(sock_t s, uint32_t *out, int timeout_ms);
int wire_recv_u64(sock_t s, uint64_t *out, int timeout_ms);
// On success *out is a malloc'ed, NUL-terminated copy the caller frees.
int wire_recv_string(sock_t s, char **out, unsigned int max_string, int timeout_ms);
const char *wire_dialect_name(int d);

// ---- utilities (util.cpp) --------------------------------------------------

void be32_put(unsigned char *p, uint32_t v);
void be64_put(unsigned char *p, uint64_t v);
uint32_t be32_get(const unsigned char *p);
uint64_t be64_get(const unsigned char *p);
// malloc'ed copy of s ("" for null); null only when allocation fails.
char *x_strdup(const char *s);

// A growable byte buffer.
struct orva3c_buf {
  unsigned char *data;
  size_t len;
  size_t cap;
};
int buf_append(orva3c_buf *b, const void *p, size_t n);
void buf_free(orva3c_buf *b);
// 1 when text is one valid JSON document.
int json_valid(const char *text);
// Copies the top-level string member key of a JSON object into out (cut to
// fit cap bytes). 0 when found, -1 otherwise.
int json_get_string(const char *text, const char *key, char *out, size_t cap);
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
};

extern orva3c_state G_S;
extern volatile long g_init_done;

void ensure_init();
void clear_items();
void reset_file_state();
void set_error(int code, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Records success: code 0 and an empty message.
inline void set_ok() {
  G_S.code = 0;
  G_S.err[0] = '\0';
}

// Holds G_S.lock for its scope.
class client_lock {
 public:
  client_lock() { plat_lock(&G_S.lock); }
  ~client_lock() { plat_unlock(&G_S.lock); }
  client_lock(const client_lock &) = delete;
  client_lock &operator=(const client_lock &) = delete;
};

// ---- connection (client_conn.cpp) ------------------------------------------

int parse_handshake(const char *raw, int *dialect, int *version, char *platform, size_t pn);

// ---- browsing (client_browse.cpp) ------------------------------------------

int browse(int action, const char *arg);
int split_items(const char *json_array);

// ---- reads of the open file (client_file_read.cpp) -------------------------

// Reads [pos, pos + want) of the open file (want > 0, inside the file) under
// the client lock: one exchange, or read-ahead while access is sequential.
// Returns the bytes placed in out (a cli server may answer short) or
// ORVA3C_E_IO / ORVA3C_E_PROTO; after a failure nothing queued is kept.
int file_read(long long pos, unsigned char *out, uint32_t want);
// Receives every read-ahead reply still in flight, so that another exchange
// can follow on the connection; 0, or the failure code (nothing is kept then).
int file_read_settle();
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
