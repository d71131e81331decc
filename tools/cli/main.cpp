// orva3: a command-line host for the ORVA v3 client library, and the
// reference server.
#include <cstdio>
#include <cstring>
#include <string>

#include "cli.h"

namespace {

// Picks the command named by the first argument and runs it with the arguments after that,
// returning its result as the exit code. The tool's own flags and the help command are handled
// before the table lookup. In both paths that run a command, it is made the current one first. The
// general help goes to stdout when asked for and to stderr when it follows a usage mistake.
void print_overview(FILE *to) {
  std::fputs("usage: orva3 [--version] [-h|--help] COMMAND [options] [--] ARGS...\n\ncommands:\n", to);
  for (const orva3cli::command *c = orva3cli::commands_begin(); c != orva3cli::commands_end(); ++c)
    std::fprintf(to, "  %-8s %s\n", c->name, c->summary);
  std::fputs(
      "\n"
      "orva3 COMMAND --help shows a command's options. Options may come\n"
      "before or after the arguments, as --opt VALUE or --opt=VALUE; \"--\"\n"
      "ends them. HOST[:PORT] defaults to port 3320. NO_COLOR, or output that\n"
      "is not a terminal, turns colour and the progress bar off.\n"
      "\n"
      "exit codes: 0 ok, 2 usage, 3 connect, 4 not found, 5 remote failure,\n"
      "            6 local file, 7 media not understood, 8 not built in\n",
      to);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    print_overview(stderr);
    return orva3cli::k_usage;
  }
  const std::string first = argv[1];
  if (first == "-h" || first == "--help") {
    print_overview(stdout);
    return orva3cli::k_ok;
  }
  if (first == "--version") {
    orva3cli::print_version();
    return orva3cli::k_ok;
  }
  // `orva3 help [COMMAND]` is the same as `orva3 [COMMAND] --help`.
  if (first == "help") {
    if (argc == 2) {
      print_overview(stdout);
      return orva3cli::k_ok;
    }
    const orva3cli::command *c = orva3cli::find_command(argv[2]);
    if (!c) return orva3cli::usage_error(std::string("unknown command ") + argv[2]);
    orva3cli::set_current_command(c);
    // A writable array, because argv elements are char * and a string literal is const.
    char help_flag[] = "--help";
    // Ends with a null pointer like a real argv; the count passed below leaves it out.
    char *help_argv[] = {help_flag, nullptr};
    return c->run(1, help_argv);
  }
  const orva3cli::command *c = orva3cli::find_command(argv[1]);
  if (!c) {
    std::fprintf(stderr, "orva3: %s %s\n", first[0] == '-' ? "unknown option" : "unknown command",
                 first.c_str());
    print_overview(stderr);
    return orva3cli::k_usage;
  }
  orva3cli::set_current_command(c);
  // Drops the program and command names: for "orva3 ls HOST", argc 3 becomes 1 and the command's
  // argv[0] is HOST, its first real argument.
  return c->run(argc - 2, argv + 2);
}
