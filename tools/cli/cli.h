// Shared pieces of the orva3 command-line tool: exit codes, the command
// table's records, argument parsing, server addresses and messages.
#pragma once

#include <map>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace orva3cli {

// Exit codes; scripts may rely on them.
enum exit_code : int {
  k_ok = 0,
  k_usage = 2,        // bad command line
  k_connect = 3,      // cannot connect to the server or handshake failed
  k_not_found = 4,    // the remote folder or file does not exist (or is of the wrong kind)
  k_remote = 5,       // a browse, read or protocol failure after connecting
  k_local = 6,        // a local file or socket could not be used
  k_media = 7,        // probe: the media could not be opened or understood
  k_unsupported = 8,  // the command was not built into this binary
};

constexpr int k_default_port = 3320;

// A server address as written on the command line: "HOST", "HOST:PORT",
// "[IPV6]", "[IPV6]:PORT" or a bare IPv6 literal ("::1"); host holds the
// name or address without brackets.
struct target {
  std::string host;
  int port = k_default_port;
};

// One option of a command. value names the option's argument in the help
// text (nullptr for a flag); complete says what the shell may offer for it:
// "file", "dir", or a list of words separated by spaces.
struct option {
  const char *short_name;  // "-o", or nullptr
  const char *long_name;   // "--output", or nullptr
  const char *value = nullptr;
  const char *complete = nullptr;
  const char *key() const { return long_name ? long_name : short_name; }
};

// A command of the tool. Entries are listed in commands.cpp; the help
// texts, the README's pages, the man page and the shell completion all come
// from them.
struct command {
  const char *name;
  int (*run)(int argc, char **argv);  // gets the arguments after the name
  const char *summary = "";           // one line for `orva3 --help`
  const char *help = nullptr;         // `orva3 NAME --help`; begins with its usage
  std::span<const option> options{};  // the command's own options
  bool connects = false;              // takes --timeout
  const char *positional = "";        // completion of the arguments: "dir", "file" or ""
};
const command *commands_begin();
const command *commands_end();
const command *find_command(const char *name);  // nullptr when unknown

// Options every command takes (-q, -v, -h), and --timeout for the commands
// that connect.
std::span<const option> common_options();
const option &timeout_option();

// The command being run (set by main before it calls the command): its
// options, its usage for usage errors, its help for -h/--help.
void set_current_command(const command *c);

// The command line of one command after its name. Options are stored
// under their key (the long name when there is one).
struct args {
  std::vector<std::string> pos;
  std::map<std::string, std::string> values;  // options with a value
  std::set<std::string> flags;                // options without one

  bool has(const std::string &flag) const { return flags.count(flag) != 0; }
  bool given(const std::string &opt) const { return values.count(opt) != 0; }
  std::string value(const std::string &opt, const std::string &fallback = "") const;
};

// Splits argv into positional arguments and the current command's options.
// Long options as "--name VALUE" or "--name=VALUE"; short ones may be
// bundled ("-qc"), the last of a bundle may take a value ("-qo FILE",
// "-oFILE"); "--" ends the options; "-h"/"--help" prints the help and exits
// 0. -q and -v set the verbosity and --timeout the client's timeout. An
// unknown option, a missing value or a value given to a flag is an error
// (message in *err).
bool parse_args(int argc, char **argv, args *out, std::string *err);

// "HOST[:PORT]" in the forms above; false with a message in *err for an
// empty host, a port outside 1..65535 or an unclosed bracket.
bool parse_target(const std::string &text, target *out, std::string *err);
// True when the address text names a port ("h:1", "[::1]:1").
bool names_port(const std::string &text);
// host:port as written in a URL ("[::1]:3320" for IPv6).
std::string host_port(const std::string &host, int port);
std::string host_port(const target &t);
// A decimal number in [lo, hi]; false otherwise.
bool parse_number(const std::string &text, long long lo, long long hi, long long *out);

// -q: errors only; -v: each request with its time as well.
enum class verbosity { quiet, normal, verbose };
verbosity current_verbosity();
bool quiet();
bool verbose();

// Prints "orva3: MESSAGE" on stderr and returns code.
int fail(int code, const std::string &message);
// fail(), followed with -v by the library call, its result and the client's
// last error.
int fail_client(int code, const std::string &message, const std::string &call, long long result);
// A note on stderr ("orva3: MESSAGE"), left out with -q.
void note(const std::string &message);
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

// Reads --readahead and --reconnect (or takes the defaults); false with a
// message in *err for a value outside 0..16777216 or 0..10.
bool read_transfer_options(const args &a, transfer_defaults d, transfer_defaults *out, std::string *err);
// Sets the client's "readahead" and "reconnect".
bool set_transfer_options(transfer_defaults v, std::string *err);

// True when the given stream should get colour and live redraws: it is a
// terminal and NO_COLOR is not set (to a non-empty value).
bool fancy_output(int fd);

// The largest read the tool asks of the client.
constexpr int k_read_max = 4 << 20;

// Sets every client configuration value the commands rely on (the largest
// read, and the timeout from --timeout). Called by connect_to.
bool configure_client();
// The client's timeout in milliseconds, as configure_client sets it
// (--timeout sets it through set_timeout_ms).
int client_timeout_ms();
void set_timeout_ms(int ms);

// Blocks SIGINT and SIGTERM in the calling thread (and so in every thread it
// starts afterwards); wait_for_stop_signal then returns when one arrives.
// serve and relay run until then.
void block_stop_signals();
void wait_for_stop_signal();

// Configures the client, connects it to the target; on failure prints why
// and returns false.
bool connect_to(const target &t);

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
int cmd_completion(int argc, char **argv);

}  // namespace orva3cli
