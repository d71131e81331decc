// orva3 probe, in a binary built without libavformat: its help and option
// checks still work; running it reports that it is not built in.
#include "cli.h"

namespace orva3cli {

int cmd_probe(int argc, char **argv) {
  args a;
  std::string err;
  if (!parse_args(argc, argv, &a, &err)) return usage_error(err);
  return fail(k_unsupported, "probe is not built in (libavformat was not found at build time)");
}

}  // namespace orva3cli
