/**
 * @file zelko.h
 * @brief The content-handler table (plain C).
 *
 * A host media player finds this library's content source through one
 * constant handler table: the runtime type "ORVA", a capability word and
 * four callbacks. Each callback takes the host's I/O table (unused here, may
 * be NULL), the source's settings as a JSON text and an answer buffer, and
 * returns one of the ZELKO_* status codes below.
 *
 * Settings (a JSON object; member names are case-sensitive, others are
 * ignored): the server host is the first non-empty string among "Host",
 * "Server", "IP", "ServerHost", "RemoteHostName" (at most 255 bytes); "Port"
 * is an integer or a decimal string, 1..65535, default 3320.
 *
 * Answers are compact JSON texts. An answer is never cut: it is copied with
 * its terminating NUL only when it fits the buffer whole; otherwise out[0]
 * is set to NUL and the callback returns ZELKO_E_BUFFER. On every other
 * failure the buffer is not touched. Callbacks record nothing of their own;
 * the client's last error (orva3c_last_error) changes with the client calls
 * they make, and a settings rejection is recorded there as ORVA3C_E_ARG with
 * its reason.
 *
 * validate and list leave the client connected when they succeed and reuse
 * the connection when the next call names the same host and port; a call
 * that names another server disconnects first. The host calls the callbacks
 * one at a time.
 *
 * Example:
 * @code
 * #include <stdio.h>
 * #include "zelko.h"
 *
 * // Lists the server's top-level folders, as a media player does.
 * int show_top_folders(void) {
 *   const zelko_handler *h = zelko_get();
 *   char answer[65536];
 *   int rc = h->list(NULL, "{\"Host\":\"127.0.0.1\",\"Port\":3320}", NULL,
 *                    answer, sizeof answer);
 *   if (rc == ZELKO_OK) printf("%s\n", answer);  // [{"name":...,"path":...},...]
 *   return rc;
 * }
 * @endcode
 */
#ifndef ZELKO_H
#define ZELKO_H

#include <stdint.h>

#include "dezivo-io.h"

/** Marks the functions that the shared library exports. */
#if defined(__GNUC__) || defined(__clang__)
#define ZELKO_API __attribute__((visibility("default")))
#else
#define ZELKO_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- status codes ------------------------------------------------------- */

#define ZELKO_OK 0                /**< success */
#define ZELKO_E_AUTH (-1)         /**< authentication refused (not used here) */
#define ZELKO_E_NOTFOUND (-2)     /**< folder missing or empty */
#define ZELKO_E_RATE (-3)         /**< rate limited (not used here) */
#define ZELKO_E_NETWORK (-4)      /**< server unreachable, connection lost */
#define ZELKO_E_PROTOCOL (-5)     /**< unexpected answer, answer not produced */
#define ZELKO_E_NOTSUPPORTED (-6) /**< operation not offered (download) */
#define ZELKO_E_REFUSED_WRITE (-7) /**< write refused (not used here) */
#define ZELKO_E_CONFIG (-8)       /**< settings or arguments refused */
#define ZELKO_E_BUFFER (-9)       /**< no answer buffer, or it is too small */

/* ---- the table ---------------------------------------------------------- */

/**
 * The handler table. The library's one instance is constant, lives for the
 * life of the library and is never written.
 */
typedef struct zelko_handler {
  /** The runtime type this handler serves: "ORVA". */
  const char *runtime_type;
  /** Capability word: 35 (0x23). */
  uint32_t caps;
  /**
   * Connects to the server the settings name (or keeps the open connection
   * to it) and answers
   * {"RuntimeType","Host","Port","Dialect","Version"[,"ServerPlatform"]},
   * every value a string.
   * @return ZELKO_OK (also when out is NULL or cap <= 0: the answer is
   *         dropped, the connection kept); ZELKO_E_CONFIG for refused
   *         settings (connection unchanged); ZELKO_E_NETWORK when the
   *         connect or handshake fails; ZELKO_E_PROTOCOL when the answer
   *         cannot be produced and ZELKO_E_BUFFER when it does not fit
   *         (both disconnect).
   */
  int (*validate)(const dezivo_io *io, const char *settings_json, char *out, int cap);
  /**
   * Lists the server's top-level folders (folder_id NULL or empty) or the
   * subfolders of folder_id, or its items when it has no subfolders.
   * Answers [{"name","path","folder","size":-1},...].
   * @return ZELKO_OK; ZELKO_E_CONFIG, ZELKO_E_NETWORK as validate;
   *         ZELKO_E_NOTFOUND for a folder with neither subfolders nor items
   *         (or the server's "no such file"); ZELKO_E_PROTOCOL for another
   *         failure or an answer that cannot be produced; ZELKO_E_BUFFER
   *         when out is NULL, cap <= 0 or the answer does not fit. The
   *         connection stays open except to switch servers.
   */
  int (*list)(const dezivo_io *io, const char *settings_json, const char *folder_id,
              char *out, int cap);
  /**
   * Answers {"url":"orva://<dialect>/<path>"} for an entry object, its path
   * taken from a non-empty "path" string, else from a "FullName" string; the
   * dialect is that of the current connection ("none" without one). Touches
   * neither settings nor connection.
   * @return ZELKO_OK; ZELKO_E_CONFIG for an entry that is not a JSON object
   *         or has no path; ZELKO_E_PROTOCOL when the answer cannot be
   *         produced; ZELKO_E_BUFFER when out is NULL, cap <= 0 or the answer
   *         does not fit.
   */
  int (*stream_url)(const dezivo_io *io, const char *settings_json,
                    const char *entry_json, char *out, int cap);
  /**
   * Downloads are not offered: reads nothing, leaves out untouched.
   * @return ZELKO_E_NOTSUPPORTED always.
   */
  int (*download)(const dezivo_io *io, const char *settings_json,
                  const char *config_json, char *out, int cap);
} zelko_handler;

/** The library's handler table, a constant valid for the life of the
 *  library; the caller never frees it. Does not initialise the client. */
ZELKO_API const zelko_handler *zelko_get(void);

#ifdef __cplusplus
}
#endif

#endif /* ZELKO_H */
