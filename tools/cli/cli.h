// Shared pieces of the orva3 command-line tool: exit codes, argument
// parsing, server addresses and error messages.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

namespace orva3cli {

// Exit codes; scripts may rely on them.
enum exit_code : int {
  k_ok = 0,
  k_usage = 2,        // bad command line
  k_connect = 3,      // cannot connect to the server or handshake failed
  k_not_found = 4,    // the remote folder or file does not exist
  k_remote = 5,       // a browse, read or protocol failure after connecting
  k_local = 6,        // a local file or socket could not be used
  k_media = 7,        // probe: the media could not be opened or understood
  k_unsupported = 8,  // the command was not built into this binary
};

constexpr int k_default_port = 3320;

struct target {
  std::string host;
  int port = k_default_port;
};

// The command line of one command after its name.
struct args {
  std::vector<std::string> pos;
  std::map<std::string, std::string> values;  // options with a value
  std::set<std::string> flags;                // options without one

  bool has(const std::string &flag) const { return flags.count(flag) != 0; }
  std::string value(const std::string &opt, const std::string &fallback = "") const;
};

// A command of the tool. Entries are listed in commands.cpp.
struct command {
  const char *name;
  int (*run)(int argc, char **argv);  // gets the arguments after the name
  const char *summary = "";           // one line for `orva3 --help`
  const char *help = nullptr;         // `orva3 NAME --help`; begins with its usage
};
const command *commands_begin();
const command *commands_end();
const command *find_command(const char *name);  // nullptr when unknown

// The command being run (set by main before it calls the command): its
// usage goes with every usage error, its help with -h/--help.
void set_current_command(const command *c);

// Splits argv into positional arguments and the options listed (each
// "--name" or "-x"). Also: "--name=value" for options with a value; "--"
// ends the options (everything after it is positional); "-h"/"--help"
// prints the current command's help and exits 0. An unknown option, a
// missing value, or a value given to an option that takes none is an error
// (message in *err).
bool parse_args(int argc, char **argv, const std::set<std::string> &with_value,
                const std::set<std::string> &without_value, args *out, std::string *err);

// "HOST[:PORT]"; false for an empty host or a port outside 1..65535.
bool parse_target(const std::string &text, target *out);
// A decimal number in [lo, hi]; false otherwise.
bool parse_number(const std::string &text, long long lo, long long hi, long long *out);

// Prints "orva3: MESSAGE" on stderr and returns code.
int fail(int code, const std::string &message);
// Prints "orva3: CALL failed (RESULT): LAST CLIENT ERROR" and returns code.
int fail_call(int code, const std::string &call, long long result);
// Prints "orva3: MESSAGE", then the current command's usage, and returns
// k_usage.
int usage_error(const std::string &message);
// "orva3 VERSION (library VERSION)" on stdout.
void print_version();

// What get and probe ask of the client unless their options say otherwise.
struct transfer_defaults {
  long long readahead;  // bytes read ahead of sequential reads
  long long reconnect;  // attempts after a transport failure
};
constexpr long long k_reconnect_default = 3;

// Sets the client's "readahead" from --readahead and "reconnect" from
// --reconnect (or to the defaults); false with a message in *err for a
// value outside 0..16777216 or 0..10.
bool set_transfer_options(const args &a, transfer_defaults d, std::string *err);

// True when the given stream should get colour and live redraws: it is a
// terminal and NO_COLOR is not set (to a non-empty value).
bool fancy_output(int fd);

// The largest read the tool asks of the client; reads the tool needs that
// are larger are split into pieces of at most this size.
constexpr int k_read_max = 4 << 20;

// Sets every client configuration value the commands rely on. The one
// place for them: called by connect_to before each connection.
bool configure_client();

// Blocks SIGINT and SIGTERM in the calling thread (and so in every thread it
// starts afterwards); wait_for_stop_signal then returns when one arrives.
// serve and relay run until then.
void block_stop_signals();
void wait_for_stop_signal();

// Configures the client, connects it to the target; on failure prints why
// and returns false.
bool connect_to(const target &t);

// Opens a remote file for reading; on failure prints why, closes the
// connection and returns the exit code (k_ok on success). Servers of every
// dialect but "cli" cannot say that a file is missing (it opens as empty),
// so an empty file is looked up in its folder's listing first.
int open_remote(const std::string &full_name);

// {"FullName":name} as JSON text.
std::string entry_json(const std::string &full_name);
// {"Host":host,"Port":port} as JSON text, the handler's settings.
std::string settings_json(const target &t);

// Commands: each gets the arguments after its name.
int cmd_serve(int argc, char **argv);
int cmd_info(int argc, char **argv);
int cmd_ls(int argc, char **argv);
int cmd_url(int argc, char **argv);
int cmd_get(int argc, char **argv);
int cmd_probe(int argc, char **argv);
int cmd_relay(int argc, char **argv);

}  // namespace orva3cli
