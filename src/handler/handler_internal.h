// Private declarations of the content handler: the four callbacks, the
// settings reader, and writing and delivering answers.
#pragma once

#include <yyjson.h>

#include <cstddef>

#include "adapter.h"
#include "zelko.h"

// ---- the callbacks (handler_validate.cpp, handler_list.cpp, handler_url.cpp)

int h_validate(const dezivo_io *io, const char *settings_json, char *out, int cap);
int h_list(const dezivo_io *io, const char *settings_json, const char *folder_id,
           char *out, int cap);
int h_stream_url(const dezivo_io *io, const char *settings_json, const char *entry_json,
                 char *out, int cap);
int h_download(const dezivo_io *io, const char *settings_json, const char *config_json,
               char *out, int cap);

extern const zelko_handler g_handler;

// ---- settings (handler.cpp) ------------------------------------------------

// Sizes of the buffers the callbacks hand to load_settings.
inline constexpr size_t k_host_cap = 256;
inline constexpr size_t k_reason_cap = 512;

// Reads host and port from the settings JSON. On success host holds the
// chosen host (NUL-terminated) and *port the port. On rejection returns
// ZELKO_E_CONFIG with a one-line reason in err (cut to en) that is also
// recorded in the client's error record as ORVA3C_E_ARG; *port is not
// written, and host only when the port alone was wrong. ZELKO_E_PROTOCOL
// (recorded as ORVA3C_E_NOMEM) when memory runs out.
int load_settings(const char *settings_json, char *host, size_t hn, int *port, char *err,
                  size_t en);

// True when the client is connected to exactly this host and port.
bool handler_same_server(const char *host, int port);

// ---- answers (handler.cpp) -------------------------------------------------

// Writes the document rooted at root as compact text (malloc'ed); null when
// the document is missing, root is null or the writer refuses a value.
char *answer_write(yyjson_mut_doc *doc, yyjson_mut_val *root, size_t *len);

// Copies text (len bytes, plus its NUL) into out when it fits whole: ZELKO_OK.
// When it does not fit out[0] is set to NUL: ZELKO_E_BUFFER. When out is null
// or cap <= 0 returns no_buffer and touches nothing.
int answer_deliver(const char *text, size_t len, char *out, int cap, int no_buffer);
