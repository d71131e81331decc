/**
 * @file orva3c.h
 * @brief Client for version 3 of the ORVA media-server protocol.
 *
 * One process-global connection to one server.
 *
 * Threads: every function may be called from any thread. Each call that
 * talks to the server (connect, the browse calls, open, read, subtitles,
 * close) makes its checks and runs its whole exchange under the client
 * lock, so calls from several threads run one after another, never
 * interleaved, and a call never uses a connection that was closed or
 * replaced while it waited for the lock. orva3c_disconnect() and
 * orva3c_close() from another thread cancel an exchange that is waiting on
 * the server: it ends at once with ORVA3C_E_IO "cancelled by disconnect".
 * This is how a player stops a blocked read. orva3c_last_code(),
 * orva3c_is_connected() and orva3c_dialect() may be read from any thread;
 * the texts the client returns (item texts, subtitles, the last error
 * message, the connection description) and orva3c_size()/orva3c_position()
 * are replaced by other threads' calls: read them in the thread that made
 * the call before another thread calls in. Set the configuration and drive
 * the fake transport while no other thread calls in.
 *
 * Results: functions return a count, a dialect or a byte count, or one of the
 * negative ORVA3C_E_* codes below. A failure records its code and a message
 * that orva3c_last_code() / orva3c_last_error() return.
 *
 * After a transport failure: an exchange that fails once its request has
 * begun (a send or receive failure, a timeout, a closed peer, a reply longer
 * than allowed or cut short, a cancel) ends the connection exactly as
 * orva3c_disconnect() does, item list and open file included; the call
 * still returns its code and message. Later calls report ORVA3C_E_STATE
 * "not connected" until the host connects again, so a reply given up on is
 * never read as the answer to a later request. Set "reconnect" (see
 * orva3c_config) to have the client connect again and retry by itself.
 *
 * Ownership: every text returned lives in library storage and stays valid
 * until the call that replaces it (each function says which); never free it.
 *
 * Example:
 * @code
 * #include <stdio.h>
 * #include "orva3c.h"
 *
 * // Reads the first 64 KiB of a remote file.
 * int read_start(void) {
 *   if (orva3c_connect("127.0.0.1", 3320, 5000) < 0) {
 *     fprintf(stderr, "connect: %s\n", orva3c_last_error());
 *     return -1;
 *   }
 *   int n = -1;
 *   if (orva3c_open("{\"FullName\":\"Music/Tones/tone.wav\"}") == 0) {
 *     static char buf[65536];
 *     n = orva3c_read_at(0, buf, sizeof buf);  // bytes, or a negative code
 *     orva3c_close();                          // also disconnects
 *   } else {
 *     orva3c_disconnect();
 *   }
 *   return n;
 * }
 * @endcode
 */
#ifndef ORVA3C_H
#define ORVA3C_H

/** Marks the functions that the shared library exports. */
#if defined(__GNUC__) || defined(__clang__)
#define ORVA3C_API __attribute__((visibility("default")))
#else
#define ORVA3C_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/** Success. */
#define ORVA3C_OK 0
/** Invalid argument or configuration value. */
#define ORVA3C_E_ARG (-1)
/** The connection or file is not in the state the call needs. */
#define ORVA3C_E_STATE (-2)
/** Network or transport failure, a timeout or a closed connection. */
#define ORVA3C_E_IO (-3)
/** The server reports that the file does not exist. */
#define ORVA3C_E_NOFILE (-4)
/** Out of memory. */
#define ORVA3C_E_NOMEM (-5)
/** Registering the folder-access backend failed. */
#define ORVA3C_E_REGISTER (-6)
/** The server's answer is impossible: more bytes than were asked for, a
 *  listing that is not JSON, a file size of 2^63 or more, another dialect on
 *  reconnect. */
#define ORVA3C_E_PROTO (-7)

/** Server dialects, as returned by orva3c_connect() and orva3c_dialect(). */
#define ORVA3C_DIALECT_NONE 0    /**< not connected */
#define ORVA3C_DIALECT_CORE 1    /**< JSON greeting with an integer "Version" */
#define ORVA3C_DIALECT_CLI 2     /**< greeting "OK": Seek + Read file access */
#define ORVA3C_DIALECT_STORE 3   /**< JSON greeting, "Platform" "Windows_Desktop" */
#define ORVA3C_DIALECT_UNKNOWN 4 /**< any other greeting */

struct zelko_handler;

/* ---- version, errors, configuration ------------------------------------- */

/** The library version, the static text "1.0.0". Does not initialise the
 *  client. */
ORVA3C_API const char *orva3c_version(void);

/** Code of the last recorded failure; 0 when the last recording was a
 *  success (or nothing was recorded yet). */
ORVA3C_API int orva3c_last_code(void);

/** Message of the last recorded failure ("" when none). The pointer is the
 *  client's own buffer: valid for the life of the process, its text changes
 *  with the next recorded error. */
ORVA3C_API const char *orva3c_last_error(void);

/**
 * Sets a configuration value; a NULL value restores the key's default.
 * Keys (case-sensitive): "timeout_ms" (100..3600000, default 10000),
 * "max_string" (1024..67108864, default 8388608), "max_read"
 * (1..33554432, default 4194304), "auto_open" (any integer, default 1),
 * "reconnect" (0..10, default 0), "readahead" (0..16777216 bytes,
 * default 0).
 * "readahead" n > 0: once two reads in a row are sequential (each starts
 * where the previous one ended), orva3c_read_at also asks for up to n bytes
 * beyond the read, in blocks of at most "max_read" (n/2 each; a run starts
 * with 64 KiB and doubles), with up to 4 block requests in flight, and
 * answers the next sequential reads from what has arrived. A read outside
 * what was read ahead drops it and makes one request per call until access
 * is sequential again. At most n bytes plus one block
 * are held; they are freed on close, disconnect and the next open. A
 * failure while blocks are in flight ends the connection like any transport
 * failure, and nothing read ahead on it is returned afterwards.
 * "reconnect" n > 0: a browse call, orva3c_open, orva3c_read_at or
 * orva3c_subtitles that fails with a transport failure (not a protocol
 * failure) connects again to the same host and port with the same timeout,
 * requires the same dialect (else ORVA3C_E_PROTO "server changed dialect on
 * reconnect"), opens the open file again with the same text, and retries
 * the call: up to n attempts, waiting 100 ms, 200 ms, 400 ms... (at most
 * 2 s) before each. A disconnect from another thread ends the waiting. No
 * effect over the fake transport.
 * Takes effect at the start of the next exchange.
 * @return 0, or ORVA3C_E_ARG ("key is NULL", "unknown config key %s" or the
 *         key's range message); a failure leaves the value unchanged.
 */
ORVA3C_API int orva3c_config(const char *key, const char *value);

/* ---- connection and handshake ------------------------------------------- */

/**
 * Connects to host:port (dotted IPv4 address or host name) and performs the
 * handshake. timeout_ms <= 0 uses the configured timeout; it bounds the
 * connect wait and, after a socket connect, becomes the configured timeout.
 * It also sets the socket's TCP keepalive (first probe after that timeout
 * of silence, in whole seconds, then 1 s apart) and TCP_USER_TIMEOUT to it:
 * a server host that vanished without closing is known dead about a timeout
 * and a second after its last packet, idle or not, and the next call then
 * fails at once with ORVA3C_E_IO.
 * With the fake transport installed no network is used.
 * The handshake runs under the client lock: no other call uses the new
 * connection before it is classified.
 * @return the dialect (1..4); ORVA3C_E_ARG for a bad host or port,
 *         ORVA3C_E_STATE when already connected (the existing connection is
 *         kept), ORVA3C_E_IO when resolution, connect or handshake fails
 *         ("handshake reply too long" for a greeting over 65536 bytes,
 *         "cancelled by disconnect" when another thread disconnects).
 */
ORVA3C_API int orva3c_connect(const char *host, int port, int timeout_ms);

/** Closes the connection without sending anything and releases the item
 *  list, the open-file state and the subtitle text. Safe at any time and
 *  from any thread: an exchange that another thread is waiting on ends at
 *  once with ORVA3C_E_IO "cancelled by disconnect" (a reconnect wait too),
 *  and the connection is closed as soon as no exchange uses it; the call
 *  returns after that. The last host, port, version, platform and handshake
 *  stay readable. */
ORVA3C_API void orva3c_disconnect(void);

/** 1 while connected (handshake done), else 0. */
ORVA3C_API int orva3c_is_connected(void);

/** The current dialect, ORVA3C_DIALECT_NONE when not connected. */
ORVA3C_API int orva3c_dialect(void);

/** A compact JSON object describing the connection: "dialect",
 *  "dialect_id", "version", "platform", "host", "port", "connected".
 *  Static buffer rewritten by each call. */
ORVA3C_API const char *orva3c_server_info_json(void);

/** The last handshake reply (at most 1023 bytes), "" before the first
 *  successful handshake. The client's own buffer; valid for the life of the
 *  process. */
ORVA3C_API const char *orva3c_handshake_raw(void);

/* ---- browsing ----------------------------------------------------------- */

/* The browse calls: a reply that is not valid JSON fails with ORVA3C_E_PROTO
 * "folder listing is not valid JSON" and keeps the previous list (the
 * connection stays); valid JSON that is not an array, and an empty reply,
 * give an empty list. A transport failure ends the connection. */

/** Lists the top-level folders into the item list.
 *  @return the item count; ORVA3C_E_STATE, ORVA3C_E_IO, ORVA3C_E_PROTO or
 *          ORVA3C_E_NOMEM. */
ORVA3C_API int orva3c_folders(void);

/** Lists the subfolders of the folder with this full name.
 *  @return the item count; ORVA3C_E_ARG for a NULL or empty name,
 *          ORVA3C_E_STATE, ORVA3C_E_IO or ORVA3C_E_NOMEM. */
ORVA3C_API int orva3c_subfolders(const char *fullname);

/** Lists the content of a folder, named by full name or name.
 *  @return the item count; ORVA3C_E_ARG for a NULL or empty name,
 *          ORVA3C_E_STATE, ORVA3C_E_IO or ORVA3C_E_NOMEM. */
ORVA3C_API int orva3c_open_folder(const char *fullname_or_name);

/** Lists the server's file list.
 *  @return the item count; ORVA3C_E_STATE, ORVA3C_E_IO or ORVA3C_E_NOMEM. */
ORVA3C_API int orva3c_files(void);

/** Number of items in the item list. */
ORVA3C_API int orva3c_item_count(void);

/** Item i of the item list as compact JSON, owned by the list and valid
 *  until the next browse reply, connect or disconnect. Out of range: records
 *  ORVA3C_E_ARG "item index out of range" and returns "" (never NULL). The
 *  text is written when it is first asked for; if memory runs out then, the
 *  call records ORVA3C_E_NOMEM "out of memory" and returns "" (a later call
 *  tries again). An item's text is never empty otherwise. */
ORVA3C_API const char *orva3c_item_json(int i);

/* ---- remote file access ------------------------------------------------- */

/** Opens the remote file named by its entry's JSON text (sent verbatim) and
 *  learns its size. The text is kept to open the file again on reconnect.
 *  @return 0; ORVA3C_E_STATE, ORVA3C_E_ARG, ORVA3C_E_IO (the connection
 *          ends), ORVA3C_E_NOFILE when the server reports no such file, or
 *          ORVA3C_E_PROTO "server reported an impossible file size" (2^63
 *          or more); after these two no file is open. */
ORVA3C_API int orva3c_open(const char *file_json);

/** Size of the open file in bytes, -1 when no file is open. */
ORVA3C_API long long orva3c_size(void);

/** Position just after the last successful read, -1 when no file is open. */
ORVA3C_API long long orva3c_position(void);

/**
 * Reads up to count bytes of the open file at pos into buf. Positions are
 * clamped to 0..size. With a "cli" server the result may be shorter than
 * asked for; in every other dialect it is min(count, size - pos).
 * @return bytes read (0 at end of file or for count 0); ORVA3C_E_STATE,
 *         ORVA3C_E_ARG (bad buffer/count, count over max_read), ORVA3C_E_IO
 *         or ORVA3C_E_PROTO (server announced more than asked); after these
 *         two the connection has ended. On failure the content of buf is
 *         undefined.
 */
ORVA3C_API int orva3c_read_at(long long pos, void *buf, int count);

/** Fetches the subtitle description of a file (no open file needed). The
 *  text is owned by the client and valid until the next successful call, a
 *  connect or a disconnect. On failure returns "" (never NULL); a failed
 *  exchange ends the connection, which releases the stored text. */
ORVA3C_API const char *orva3c_subtitles(const char *file_json);

/** Sends Close to the server, then disconnects. Does nothing when not
 *  connected. While another thread's exchange is under way it sends nothing
 *  and cancels that exchange as orva3c_disconnect() does. */
ORVA3C_API void orva3c_close(void);

/* ---- fake transport ----------------------------------------------------- */

/** Installs the scripted in-memory transport, emptying script and capture and
 *  clearing the failure counter. Connect afterwards to run over it.
 *  @return 0. */
ORVA3C_API int orva3c_use_fake(void);

/** Returns to real sockets; script, capture and counter are kept. Disconnect
 *  a connection made over the fake first. @return 0. */
ORVA3C_API int orva3c_use_real(void);

/** Appends n bytes to the script of server bytes.
 *  @return 0; ORVA3C_E_ARG ("bad fake bytes") for NULL data or n < 0,
 *          ORVA3C_E_STATE when the fake is not installed, ORVA3C_E_NOMEM. */
ORVA3C_API int orva3c_fake_server_bytes(const unsigned char *data, int n);

/** Copies up to cap bytes of what the client sent (from its start) to out.
 *  @return bytes copied, or -1 for NULL out or cap < 0 (nothing recorded). */
ORVA3C_API int orva3c_fake_client_bytes(unsigned char *out, int cap);

/** Empties script and capture, clears the counter and returns to real
 *  sockets. */
ORVA3C_API void orva3c_fake_reset(void);

/** Receive failures: n < 0 fails every receive; 0 is off; n > 0 lets the
 *  next n receives through and fails every receive after them, until the
 *  counter is set again. @return 0. */
ORVA3C_API int orva3c_fake_fail_after(int n);

/* ---- content handler ---------------------------------------------------- */

/** The library's content-handler table (see zelko.h); the same constant as
 *  zelko_get(). Does not initialise the client. */
ORVA3C_API const struct zelko_handler *orva3c_zelko(void);

#ifdef __cplusplus
}
#endif

#endif /* ORVA3C_H */
