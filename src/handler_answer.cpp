// Reading inputs and writing and delivering the handler's JSON answers.
#include <yyjson.h>

#include <cstring>

#include "handler_internal.h"

// Turns input text into a parsed document, and a built document back into text for the caller's
// buffer. Null input gives an empty document with *oom false, which keeps it apart from a memory
// shortage.
json_doc json_parse(const char *text, bool *oom) {
  if (oom) *oom = false;
  if (!text) return json_doc();
  return json_doc(mem_json_read(text, strlen(text), 0, oom));
}

char *answer_write(yyjson_mut_doc *doc, yyjson_mut_val *root, size_t *len) {
  if (!doc || !root) return nullptr;
  yyjson_mut_doc_set_root(doc, root);
  return yyjson_mut_write_opts(doc, 0, mem_yyjson(), len, nullptr);
}

int answer_deliver(const char *text, size_t len, char *out, int cap, int no_buffer) {
  if (!out || cap <= 0) return no_buffer;
  // The NUL counts: with cap 11, len 10 fits and 11 does not.
  if (len >= static_cast<size_t>(cap)) {
    out[0] = '\0';
    return ZELKO_E_BUFFER;
  }
  memcpy(out, text, len + 1);
  return ZELKO_OK;
}
