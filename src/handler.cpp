// The content-handler table and its two accessors.
#include "handler_internal.h"

// Gives a host one constant table through which it reaches the four callbacks. The validate and
// list callbacks first pass their settings to load_settings, which yields a host and port or
// records why it refused them. A finished answer goes through answer_write, then answer_deliver,
// which puts it into the caller's buffer whole or not at all.
const zelko_handler g_handler = {
    "ORVA", 35u, h_validate, h_list, h_stream_url, h_download,
};

extern "C" ZELKO_API const zelko_handler *zelko_get(void) { return &g_handler; }

extern "C" ORVA3C_API const zelko_handler *orva3c_zelko(void) { return &g_handler; }
