// Internal declarations of the folder-access framework (nubex/nubex_state.cpp,
// nubex_item.cpp, nubex_registry.cpp, nubex_list.cpp, nubex_get.cpp,
// nubex_json.cpp, nubex_decode.cpp and nubex_arena.cpp), for the framework's
// own units, the "fake" backend in nubex/fake/ and the tests. None of these
// is exported from the shared library. What a built-in backend outside this
// folder sees of the framework is nubex_builtin.h.
#pragma once

#include <cstddef>

#include "nubex.h"
#include "nubex_builtin.h"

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

// Removes one backend; closes it first (nubex_close) when it is the open
// one. 0 when removed; NUBEX_E_NO_BACKEND (1) when id is null or not
// registered, recording nothing.
int nubex__unregister(const char *id);

// ---- error record ----------------------------------------------------------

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
