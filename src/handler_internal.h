// Private declarations of the content handler: the four callbacks, the
// settings reader, connection helpers, code mapping, answer writing and
// delivery.
#pragma once

#include <yyjson.h>

#include <cstddef>

#include "internal.h"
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

// ---- settings (handler_settings.cpp) ---------------------------------------

// Port used when the settings name none.
inline constexpr int k_default_port = 3320;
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

// ---- connection and code mapping (handler_conn.cpp) ------------------------

// True when the client is connected to exactly this host and port.
bool handler_same_server(const char *host, int port);
// Connects with the client's configured timeout; ZELKO_OK or the mapped
// code of the failure.
int handler_connect(const char *host, int port);
// Status code for a failed orva3c_connect result.
int zelko_from_connect(int client_code);
// Status code for a failed browse, from its client code.
int zelko_from_browse(int client_code);

// ---- answers (handler_answer.cpp) ------------------------------------------

// Owner of a parsed document.
struct json_doc {
  yyjson_doc *d = nullptr;
  json_doc() = default;
  explicit json_doc(yyjson_doc *doc) : d(doc) {}
  json_doc(json_doc &&o) noexcept : d(o.d) { o.d = nullptr; }
  json_doc(const json_doc &) = delete;
  json_doc &operator=(const json_doc &) = delete;
  ~json_doc() { yyjson_doc_free(d); }
  yyjson_val *root() const { return yyjson_doc_get_root(d); }
};

// Owner of a document under construction.
struct json_mut_doc {
  yyjson_mut_doc *d = yyjson_mut_doc_new(mem_yyjson());
  json_mut_doc() = default;
  json_mut_doc(const json_mut_doc &) = delete;
  json_mut_doc &operator=(const json_mut_doc &) = delete;
  ~json_mut_doc() { yyjson_mut_doc_free(d); }
};

// Parses text strictly; an empty owner when text is null or not JSON, or
// when memory runs out (then *oom is set when oom is not null).
json_doc json_parse(const char *text, bool *oom = nullptr);

// Writes the document rooted at root as compact text (malloc'ed); null when
// the document is missing, root is null or the writer refuses a value.
char *answer_write(yyjson_mut_doc *doc, yyjson_mut_val *root, size_t *len);

// Copies text (len bytes, plus its NUL) into out when it fits whole: ZELKO_OK.
// When it does not fit out[0] is set to NUL: ZELKO_E_BUFFER. When out is null
// or cap <= 0 returns no_buffer and touches nothing.
int answer_deliver(const char *text, size_t len, char *out, int cap, int no_buffer);
