// orva3: a command-line host for the ORVA v3 client library, and the
// reference server.
#include <cstdio>
#include <cstring>

#include "cli.h"
#include "orva3c.h"

namespace {

const char k_usage[] =
    "usage: orva3 COMMAND ...\n"
    "  serve ROOT [--port N] [--bind ADDR] [--dialect core|cli|store]\n"
    "        [--stall-after N] [--close-after N] [--oversize-read] [--garbage] [--delay-ms M]\n"
    "                              serve the directory ROOT (default 127.0.0.1:3320)\n"
    "  info HOST[:PORT]            print the server info JSON\n"
    "  ls HOST[:PORT] [FOLDER] [--json]\n"
    "                              list the top level or a folder\n"
    "  url HOST[:PORT] PATH        print the stream URL of a file\n"
    "  get HOST[:PORT] PATH [-o FILE] [--offset N] [--readahead BYTES]\n"
    "                              download a file (-o - writes to stdout)\n"
    "  probe HOST[:PORT] PATH [--readahead BYTES]   open a remote media file and show its streams\n"
    "  relay --listen PORT --to HOST:PORT [--delay-ms D] [--rate-mbit R]   simulate a slow link\n"
    "  version                     print the library version\n"
    "exit codes: 0 ok, 2 usage, 3 connect, 4 not found, 5 remote failure,\n"
    "            6 local file, 7 media not understood, 8 not built in\n";

struct command {
  const char *name;
  int (*run)(int, char **);
};

const command k_commands[] = {
    {"serve", orva3cli::cmd_serve}, {"info", orva3cli::cmd_info}, {"ls", orva3cli::cmd_ls},
    {"url", orva3cli::cmd_url},     {"get", orva3cli::cmd_get},   {"probe", orva3cli::cmd_probe},
    {"relay", orva3cli::cmd_relay},
};

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2 || !std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h")) {
    std::fputs(k_usage, argc < 2 ? stderr : stdout);
    return argc < 2 ? orva3cli::k_usage : orva3cli::k_ok;
  }
  if (!std::strcmp(argv[1], "version")) {
    std::printf("%s\n", orva3c_version());
    return orva3cli::k_ok;
  }
  for (const command &c : k_commands)
    if (!std::strcmp(argv[1], c.name)) return c.run(argc - 2, argv + 2);
  return orva3cli::usage_error(std::string("unknown command ") + argv[1]);
}
