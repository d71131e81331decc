/**
 * @file dezivo-io.h
 * @brief The host's I/O table (plain C).
 *
 * The host passes a pointer to one of these tables to every content-handler
 * callback (see zelko.h). It lets a handler reach the network through the
 * host. This library's handler never reads the table nor calls through it,
 * so a NULL table is harmless wherever one is expected.
 *
 * Example:
 * @code
 * #include "zelko.h"
 *
 * // This library's handler never calls through the table: a host may pass
 * // NULL, or its own table when it has one.
 * int validate_settings(const char *settings_json, char *out, int cap) {
 *   return zelko_get()->validate(NULL, settings_json, out, cap);
 * }
 * @endcode
 */
#ifndef DEZIVO_IO_H
#define DEZIVO_IO_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/**
 * The host's I/O functions. The table and everything it points at belong to
 * the host and live at least for the duration of the callback it is passed
 * to. Buffers that the host hands out through the output pointers are
 * released with free_buf.
 */
typedef struct dezivo_io {
  /** The host's own context, passed back as the first argument. */
  void *ctx;
  /** HTTP GET of url. Outputs: the body, its length in bytes and a second
   *  text (such as a content type). Returns the host's status. */
  int (*http_get)(void *ctx, const char *url, char **body, int64_t *body_len,
                  char **extra);
  /** HTTP POST of body (with content_type) to url. Outputs as http_get.
   *  Returns the host's status. */
  int (*http_post)(void *ctx, const char *url, const char *body,
                   const char *content_type, char **reply, int64_t *reply_len,
                   char **extra);
  /** Releases a buffer that http_get or http_post handed out. */
  void (*free_buf)(void *ctx, void *buf);
} dezivo_io;

#ifdef __cplusplus
}
#endif

#endif /* DEZIVO_IO_H */
