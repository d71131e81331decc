// orva3 probe, in a binary built without libavformat.
#include "cli.h"

namespace orva3cli {

int cmd_probe(int, char **) {
  return fail(k_unsupported, "probe is not built in (libavformat was not found at build time)");
}

}  // namespace orva3cli
