// Wire framing (wire.cpp), the transport hooks and the byte order
// (byte_order.cpp). Private to the client.
#pragma once

#include <cstddef>
#include <cstdint>

#include "orva3c.h"
#include "plat.h"

// A transport hook table: what a connection's bytes go through instead of
// a socket. ctx is the line's hook context (the client's fake transport).
struct orva3c_io {
  int (*recv_exact)(void *ctx, unsigned char *buf, size_t n, int timeout_ms);
  int (*send_all)(void *ctx, const unsigned char *buf, size_t n, int timeout_ms);
};

// Where the bytes of a connection go: the socket, or, when io is not null,
// the hook table with its context.
struct wire_line {
  sock_t sock = -1;
  const orva3c_io *io = nullptr;
  void *ctx = nullptr;
};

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
int wire_send_all(const wire_line &l, const unsigned char *buf, size_t n, int timeout_ms);
int wire_recv_exact(const wire_line &l, unsigned char *buf, size_t n, int timeout_ms);
// A whole request: head, then bn bytes of body (a string's bytes after its
// length), as one send over a socket; through the hook, head and body each
// by one send_all call.
int wire_send_request(const wire_line &l, const unsigned char *head, size_t hn, const char *body, size_t bn, int timeout_ms);
// Receives at least n bytes into buf and, of what has already arrived, up
// to max (the rest of the same reply, never beyond it); the count in *got.
// Through the hook: exactly n.
int wire_recv_some(const wire_line &l, unsigned char *buf, size_t n, size_t max, size_t *got, int timeout_ms);
// Receives exactly hn bytes into head, and with them whatever bytes of
// body come in the same receives (at most bmax; *got says how many): a
// length word and, in the same system call, the data it announces. Only
// for a reply that nothing else follows. Through the hook: head alone.
int wire_recv_split(const wire_line &l, unsigned char *head, size_t hn, unsigned char *body, size_t bmax, size_t *got,
                    int timeout_ms);
// Waits until s is readable (a request was just sent: its reply cannot be
// there yet, so waiting first saves a receive that would find nothing).
// 0 at once with a receive hook installed.
int wire_await(const wire_line &l, int timeout_ms);
int wire_send_action(const wire_line &l, int32_t action, int timeout_ms);
int wire_send_u32(const wire_line &l, uint32_t v, int timeout_ms);
int wire_send_u64(const wire_line &l, uint64_t v, int timeout_ms);
int wire_send_string(const wire_line &l, const char *str, int timeout_ms);
int wire_recv_u32(const wire_line &l, uint32_t *out, int timeout_ms);
int wire_recv_u64(const wire_line &l, uint64_t *out, int timeout_ms);
// On success *out is a malloc'ed, NUL-terminated copy the caller frees.
int wire_recv_string(const wire_line &l, char **out, unsigned int max_string, int timeout_ms);
// The n bytes of a string whose length was already received, as a malloc'ed
// NUL-terminated text; null on failure (out of memory, then *oom is set
// when oom is not null, or transfer).
char *wire_recv_body(const wire_line &l, uint32_t n, int timeout_ms, bool *oom = nullptr);
const char *wire_dialect_name(int d);

// The dialects by name.
enum orva3c_dialect_id : int {
  DIALECT_NONE = ORVA3C_DIALECT_NONE,
  DIALECT_CORE = ORVA3C_DIALECT_CORE,
  DIALECT_CLI = ORVA3C_DIALECT_CLI,
  DIALECT_STORE = ORVA3C_DIALECT_STORE,
  DIALECT_UNKNOWN = ORVA3C_DIALECT_UNKNOWN,
};


// ---- byte order (byte_order.cpp) -------------------------------------------

void be32_put(unsigned char *p, uint32_t v);
void be64_put(unsigned char *p, uint64_t v);
uint32_t be32_get(const unsigned char *p);
uint64_t be64_get(const unsigned char *p);
