// Remote file access (client_file.cpp) and the reads of the open file with
// their read-ahead (client_file_read.cpp). Private to the client.
#pragma once

#include <cstddef>
#include <cstdint>

#include "exchange.h"

// Opens the file named by file_json on the current connection (the open
// exchange and the open-file state); 0 or the failure code (recorded).
int open_file_locked(client &c, const char *file_json);

// The orva3c_open, orva3c_read_at, orva3c_subtitles and orva3c_close of a
// record.
int client_open(client &c, const char *file_json);
int client_read_at(client &c, long long pos, void *buf, int count);
const char *client_subtitles(client &c, const char *file_json);
void client_close(client &c);

// Reads [pos, pos + want) of the open file (want > 0, inside the file) in
// the exchange x (client lock held): one request, or read-ahead while
// access is sequential. Returns the bytes placed in out (a cli server may
// answer short); on failure x has failed (the connection is to end) and
// nothing queued is kept.
int file_read(client &c, exchange &x, long long pos, unsigned char *out, uint32_t want);
// Lets another call's request follow the read-ahead requests in flight, so
// that it goes out before their replies are received and its answer comes
// right behind them: call it, assemble the request in x, then settle.
void file_read_before_request(client &c, exchange &x);
// Receives every read-ahead reply still in flight (sending what x holds
// first), so that the answer to a request after them can be read; a
// failure fails x with fail_msg and keeps nothing.
void file_read_settle(client &c, exchange &x, const char *fail_msg);
// Forgets all read-ahead state and frees its blocks, without any I/O: the
// connection ended or another file is opened.
void file_read_drop(client &c);
// Bytes of read-ahead blocks held now, and the most held since the last drop.
size_t file_read_held(const client &c);
size_t file_read_peak(const client &c);
