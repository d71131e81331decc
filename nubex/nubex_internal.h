// Internal declarations of the folder-access framework (nubex/nubex_state.cpp,
// nubex_item.cpp, nubex_registry.cpp, nubex_list.cpp, nubex_get.cpp,
// nubex_json.cpp, nubex_decode.cpp and nubex_arena.cpp), for the framework's
// own units, the built-in backends ("fake" in nubex/fake/, "orva" in
// src/orva_backend/orva_backend.cpp) and the tests. None of these is exported from the
// shared library.
#pragma once

#include <cstddef>

#include "nubex.h"

// ---- item model ------------------------------------------------------------

// 1 for a valid item, 0 for an invalid one. listed_path: the folder being
// listed, or null (no self-loop test); stat_mode non-zero for a single-item
// lookup (empty name allowed, no self-loop test). On failure, and only then,
// stores the reason (a static text) through why when why is not null.
// Records nothing.
int nubex__validate(const nubex_item *it, const char *listed_path, int stat_mode,
                    const char **why);

// 1 when the NUL-terminated text is well-formed UTF-8 (RFC 3629), 0
// otherwise and for null. Records nothing.
int nubex__utf8_valid(const char *str);

// Heap copy of s (free it with free), or null when s is null or the
// allocation fails. Records nothing.
char *nubex__strdup(const char *s);

// ---- registry --------------------------------------------------------------

// The registry's stored descriptor of the backend with that id (its id
// field points at the registry's own copy), or null (also for a null id).
// Valid until the next registration, removal or reset, which may move slots.
const nubex_backend *nubex__find(const char *id);

// Removes one backend; closes it first (nubex_close) when it is the open
// one. 0 when removed; NUBEX_E_NO_BACKEND (1) when id is null or not
// registered, recording nothing.
int nubex__unregister(const char *id);

// Hook for built-in backends registered on demand. nubex_open calls it
// (after closing what was open, before giving up with "no backend '%s'")
// when no backend with the requested id is registered; id is never null.
//
// Contract for the definition:
//   - return 0 when it registered a backend under id (normally through
//     nubex_register, which clears the record); nubex_open then finds and
//     opens it. (If id is still not registered afterwards, nubex_open fails
//     with 1 "no backend '%s'".)
//   - return a framework code 1..10 when it knows the id but registering
//     failed, with the reason recorded in the framework's record (the
//     record that nubex_register left, or one written with nubex__fail, e.g.
//     10 "out of memory" for a failed context allocation). nubex_open
//     returns that code and keeps that message. If nothing was recorded
//     under that code during the hook, nubex_open records
//     "register '%s': %s" (the id, then the code's name).
//   - return anything else (e.g. -1) when it knows no built-in of that id;
//     nubex_open then records 1 "no backend '%s'" and returns 1.
// The framework's weak default (nubex/nubex_registry.cpp) returns -1 for
// every id; src/orva_backend/orva_backend.cpp provides the strong definition for "orva".
// Note for static-archive links: the strong definition is used only when its
// object file is pulled into the link (a weak definition does not pull it).
int nubex__builtin_register(const char *id);

// ---- error record ----------------------------------------------------------

// Formats the message (printf conventions) into the framework's record,
// cut at 1023 bytes, stores code (any int, 0 included) and returns code.
// A backend calls it before answering a code to keep its own message.
int nubex__fail(int code, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// Empties the message and sets the code to 0.
void nubex__clear_error(void);

// ---- current result --------------------------------------------------------

// Frees the previously owned result text, takes ownership of json (a heap
// text released with free, or null) and sets the result kind to RES_OWNED:
// while it is, and json is not null, nubex_result_json returns json.
void nubex__set_result_owned(char *json);

// ---- test hooks ------------------------------------------------------------

// Allocation fault injection through the library's allocator seam
// (alloc.h: mem_test_arm), which every allocation of the framework, its
// backends, the client and yyjson goes through: after n further successful
// allocations every allocation fails, until called again; n < 0 (the
// initial state) turns injection off. Each text of an item copy counts as
// one allocation, also when it goes into the listing's text arena. For
// tests only.
void nubex__test_fail_alloc_after(long n);
