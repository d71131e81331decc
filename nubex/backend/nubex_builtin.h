// What the framework gives a built-in backend beyond include/nubex.h: the
// registry lookup, the error record and the on-demand registration hook.
// The "orva" backend (src/orva_backend/) sees the framework through this
// header alone. None of these is exported from the shared library.
#pragma once

#include "nubex.h"

// ---- registry --------------------------------------------------------------

// The registry's stored descriptor of the backend with that id (its id
// field points at the registry's own copy), or null (also for a null id).
// Valid until the next registration, removal or reset, which may move slots.
const nubex_backend *nubex__find(const char *id);

// ---- error record ----------------------------------------------------------

// Formats the message (printf conventions) into the framework's record,
// cut at 1023 bytes, stores code (any int, 0 included) and returns code.
// A backend calls it before answering a code to keep its own message.
int nubex__fail(int code, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// ---- registration on demand -------------------------------------------------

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
