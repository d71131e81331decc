// orva3: a command-line host for the ORVA v3 client library, and the
// reference server.
#include <cstdio>
#include <cstring>
#include <string>

#include "cli.h"

namespace {

// The caller picks the stream: stdout when help was asked for, stderr when the command line was
// wrong.
void print_overview(FILE *to) {
  std::fputs("usage: orva3 [--version] [-h|--help] COMMAND [options] [--] ARGS...\n\ncommands:\n", to);
  // Names are padded to 11 columns; a longer one would push its summary out of line.
  for (const orva3cli::command *c = orva3cli::commands_begin(); c != orva3cli::commands_end(); ++c)
    std::fprintf(to, "  %-11s %s\n", c->name, c->summary);
  std::fputs(
      "\n"
      "orva3 COMMAND --help (or orva3 help COMMAND) shows a command's\n"
      "options. Options may come before or after the arguments, as\n"
      "--opt VALUE or --opt=VALUE; short ones combine (-qc, -qo FILE); \"--\"\n"
      "ends them. Every command takes -q (errors only) and -v (each request\n"
      "with its time); those that connect take --timeout SECONDS.\n"
      "\n"
      "HOST[:PORT] is written as in a URL: a name, an IPv4 address, an IPv6\n"
      "address in brackets ([::1]:3320, [fe80::1%lo]) or bare without a\n"
      "port (::1); the port defaults to 3320. NO_COLOR, or output that is\n"
      "not a terminal, turns colour and the progress bar off.\n"
      "\n"
      "exit codes: 0 ok, 2 usage, 3 connect, 4 not found, 5 remote failure,\n"
      "            6 local file, 7 media not understood, 8 not built in\n",
      to);
}

// Returns the usage exit code so that callers can print and return in one statement.
int unknown(const std::string &what) {
  std::fprintf(stderr, "orva3: %s\ntry 'orva3 --help'\n", what.c_str());
  return orva3cli::k_usage;
}

}  // namespace

int main(int argc, char **argv) {
  // Must come first, since everything below reads argv[1].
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
    // Only the word after help is looked at; further ones are ignored.
    const orva3cli::command *c = orva3cli::find_command(argv[2]);
    if (!c) return unknown(std::string("unknown command ") + argv[2]);
    // Set before run on both paths, so the command is already current when its code starts.
    orva3cli::set_current_command(c);
    // run takes char **, which a string literal cannot supply, so the flag is a writable array.
    // The null entry ends the list as in a real argv.
    char help_flag[] = "--help";
    char *help_argv[] = {help_flag, nullptr};
    return c->run(1, help_argv);
  }
  const orva3cli::command *c = orva3cli::find_command(argv[1]);
  // An empty argument is handled too: first[0] is then the terminating null, and it is reported as
  // an unknown command.
  if (!c) return unknown((first[0] == '-' ? "unknown option " : "unknown command ") + first);
  orva3cli::set_current_command(c);
  // The command gets its arguments alone: "orva3 get -q a" passes 2 entries, "-q" and "a", without
  // program or command name.
  return c->run(argc - 2, argv + 2);
}
