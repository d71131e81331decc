/* Compiled as C: every public header must be usable from plain C. */
#include <stddef.h>
#include "orva3c.h"
#if __has_include("zelko.h")
#include "zelko.h"
#endif
#if __has_include("dezivo-io.h")
#include "dezivo-io.h"
#endif
#if __has_include("nubex.h")
#include "nubex.h"
#endif

int main(void) { return 0; }
