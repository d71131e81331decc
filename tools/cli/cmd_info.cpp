// orva3 info: connects, prints the server info JSON and closes.
#include <cstdio>

#include "cli.h"
#include "orva3c.h"

namespace orva3cli {

int cmd_info(int argc, char **argv) {
  args a;
  std::string err;
  target t;
  if (!parse_args(argc, argv, &a, &err)) return usage_error(err);
  if (a.pos.size() != 1) return usage_error("info needs HOST[:PORT]");
  if (!parse_target(a.pos[0], &t, &err)) return usage_error(err);
  if (!connect_to(t)) return k_connect;
  std::printf("%s\n", orva3c_server_info_json());
  orva3c_close();
  return k_ok;
}

}  // namespace orva3cli
