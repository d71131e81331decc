// The framework's status codes in one list: each code's constant (without
// its NUBEX_ prefix), value and name. The internal enum and the name table
// (nubex_registry.cpp) come from it, and the public constants of nubex.h
// are checked against it; the tests walk the same list.
#pragma once

#include "nubex.h"

// X(constant, value, name), in value order from 0 without gaps.
#define NUBEX_CODE_LIST(X)                 \
  X(OK, 0, "ok")                           \
  X(E_NO_BACKEND, 1, "no_backend")         \
  X(E_NOT_OPEN, 2, "not_open")             \
  X(E_NOT_FOUND, 3, "not_found")           \
  X(E_ACCESS, 4, "access")                 \
  X(E_TRANSPORT, 5, "transport")           \
  X(E_UNSUPPORTED, 6, "unsupported")       \
  X(E_CANCELLED, 7, "cancelled")           \
  X(E_BAD_CONFIG, 8, "bad_config")         \
  X(E_INVALID_ARG, 9, "invalid_arg")       \
  X(E_OOM, 10, "oom")

namespace nubex_impl {

enum nubex_code : int {
#define NUBEX_CODE_ENUM(c, v, n) CODE_##c = v,
  NUBEX_CODE_LIST(NUBEX_CODE_ENUM)
#undef NUBEX_CODE_ENUM
  CODE_COUNT  // one past the largest code
};

// The public constants are exactly the listed values.
#define NUBEX_CODE_CHECK(c, v, n) static_assert(NUBEX_##c == (v) && CODE_##c == (v), #c);
NUBEX_CODE_LIST(NUBEX_CODE_CHECK)
#undef NUBEX_CODE_CHECK

// The codes' names, indexed by code.
constexpr const char *k_code_names[CODE_COUNT] = {
#define NUBEX_CODE_NAME(c, v, n) n,
    NUBEX_CODE_LIST(NUBEX_CODE_NAME)
#undef NUBEX_CODE_NAME
};

// Values in order without gaps: the name table is indexed by code.
#define NUBEX_CODE_COUNT(c, v, n) +1
static_assert(CODE_COUNT == 0 NUBEX_CODE_LIST(NUBEX_CODE_COUNT), "codes from 0 without gaps");
#undef NUBEX_CODE_COUNT

}  // namespace nubex_impl
