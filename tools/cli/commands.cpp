// The command table: each command's name, entry point, one-line summary,
// help text and options. `orva3 CMD --help` prints the help text; the
// README's pages and the man page are generated from the help texts
// (scripts/tool_docs.sh), the shell completion from the options (`orva3
// completion`), and tests keep all of them equal.
#include <cstring>

#include "cli.h"

namespace orva3cli {

// Ties each command word to the function that runs it, its help text and its options, and answers
// lookups over that table. Help texts and option arrays come first because the rows of k_commands
// refer to them by name. find_command turns a typed word into a row, and commands_begin and
// commands_end let other code walk the rows in table order. The data is constant, so lookups share
// no changing state. An option is spelled out in its help text, in its option array and in the
// command that reads it, so a change to one must be carried to the others.
int cmd_http(int argc, char **argv);  // cmd_http.cpp

namespace {

constexpr char k_serve_help[] =
    "usage: orva3 serve [options] ROOT\n"
    "\n"
    "Serve the folder ROOT to ORVA v3 clients, on one event loop per CPU,\n"
    "until SIGINT or SIGTERM (then every connection is closed and the exit\n"
    "code is 0). The first line printed names the address.\n"
    "\n"
    "Names are resolved inside ROOT. A name with a component that starts\n"
    "with \".\" (hidden files, \"..\"), an absolute name (other than \"/\", the\n"
    "root itself), a name that is not UTF-8 and a symbolic link that leads\n"
    "outside ROOT are all answered exactly as a missing file. An entry whose\n"
    "name is not UTF-8 is left out of listings with a warning on stderr.\n"
    "Only regular files are served; a request must arrive whole within the\n"
    "idle timeout (at most 10 s), and a reader that takes no bytes for 30 s\n"
    "is closed.\n"
    "\n"
    "options:\n"
    "  --port N              TCP port (default 3320; 0 picks a free one)\n"
    "  --bind ADDR           address to listen on (default 127.0.0.1): an\n"
    "                        IPv4 or IPv6 address, IPv6 bare or in brackets\n"
    "                        (\"::1\", \"[::1]\"); \"::\" listens on both\n"
    "                        families where the system allows\n"
    "  --dialect D           greeting: core (default), cli or store\n"
    "  --idle-timeout S      close a connection silent for S seconds\n"
    "                        (default 60; 0 never)\n"
    "  --max-connections N   refuse connections beyond N open ones, with a\n"
    "                        clean close and a log line (default 64)\n"
    "  --log                 one line per request on stderr: an ISO 8601\n"
    "                        time, peer, action, name, bytes sent,\n"
    "                        milliseconds\n"
    "  -q, --quiet           errors only\n"
    "  -v, --verbose         more detail in error messages\n"
    "  -h, --help            show this help\n"
    "\n"
    "fault options (byte counts are over what one connection is sent):\n"
    "  --stall-after N       stop sending after N bytes, keep the connection\n"
    "  --close-after N       close the connection after N bytes\n"
    "  --oversize-read       a cli Read answer announces one byte too many\n"
    "  --garbage             scramble every reply after the handshake\n"
    "  --delay-ms M          wait M milliseconds before each reply\n";

// --timeout appears in this text but in none of the option arrays below. The commands that
// document it, info, ls, url, get and probe, are the ones whose table row sets the connects flag.
constexpr char k_info_help[] =
    "usage: orva3 info [options] HOST[:PORT]\n"
    "\n"
    "Connect, print the library's connection description as JSON (dialect,\n"
    "version, platform, host, port) and close.\n"
    "\n"
    "options:\n"
    "  --timeout SECONDS     give up on a silent server after SECONDS\n"
    "                        (0.1..3600, default 10)\n"
    "  -q, --quiet           errors only\n"
    "  -v, --verbose         each request with its time, on stderr\n"
    "  -h, --help            show this help\n";

// The member names and the special values, -1 for a folder's size and null for an unknown time,
// are what scripts parse, so they need the same care as code. Adjacent string literals are joined
// as they stand: a line without its \n would run into the next one.
constexpr char k_ls_help[] =
    "usage: orva3 ls [options] HOST[:PORT] [FOLDER]\n"
    "\n"
    "List the top level or FOLDER: its folders first, then its files. An\n"
    "empty folder prints \"(empty folder)\" on stderr and exits 0. Folder\n"
    "names are shown in colour on a terminal unless NO_COLOR is set.\n"
    "\n"
    "options:\n"
    "  -l, --long            add size and modification time\n"
    "  --json                print a JSON array of {\"name\",\"path\",\"folder\",\n"
    "                        \"size\",\"modified\"} (size -1 for folders;\n"
    "                        modified in seconds since 1970, null when the\n"
    "                        server does not say)\n"
    "  --timeout SECONDS     give up on a silent server after SECONDS\n"
    "                        (0.1..3600, default 10)\n"
    "  -q, --quiet           errors only\n"
    "  -v, --verbose         each request with its time, on stderr\n"
    "  -h, --help            show this help\n";

// The exit code 4 comes from a lookup that cmd_url makes itself before it asks for the URL. A
// folder gets the same code as a missing name, which is why the text says "not a file" and not
// just "missing".
constexpr char k_url_help[] =
    "usage: orva3 url [options] HOST[:PORT] PATH\n"
    "\n"
    "Print the stream URL of the remote file PATH (orva://DIALECT/PATH)\n"
    "through the library's content handler. A PATH that is not a file on\n"
    "the server exits 4.\n"
    "\n"
    "options:\n"
    "  --timeout SECONDS     give up on a silent server after SECONDS\n"
    "                        (0.1..3600, default 10)\n"
    "  -q, --quiet           errors only\n"
    "  -v, --verbose         each request with its time, on stderr\n"
    "  -h, --help            show this help\n";

// The read-ahead default of 16777216 bytes is 16 MiB, four times the 4 MiB that probe and http
// document, so the figure cannot be copied between these texts. The closing paragraph on exit
// codes is a promise to scripts: 4 for the wrong kind of PATH, 5 for the server's side, 6 for the
// local file.
constexpr char k_get_help[] =
    "usage: orva3 get [options] HOST[:PORT] PATH...\n"
    "\n"
    "Download each remote file PATH to FILE (default: the last component of\n"
    "PATH, in the current folder). The data goes to FILE.part beside FILE,\n"
    "renamed to FILE when complete: an interrupted download never leaves a\n"
    "truncated FILE. After a failure FILE.part is kept, with FILE.part.meta\n"
    "naming the remote file's size and modification time; --continue\n"
    "carries on from it, or starts again from 0 (saying why) when the\n"
    "remote file has changed since. A folder is never downloaded as a file\n"
    "(exit 4; use -r).\n"
    "\n"
    "The data is read in pieces of about an eighth of a second each (4 KiB\n"
    "to 1 MiB), with read-ahead keeping the link busy; each piece is written\n"
    "as it arrives. After a lost connection the tool connects again and\n"
    "carries on at the exact byte.\n"
    "\n"
    "On a terminal a progress bar shows bytes, percent, rate and time left\n"
    "(not with -q, NO_COLOR or when stderr is not a terminal); a summary\n"
    "line per file follows on stderr.\n"
    "\n"
    "options:\n"
    "  -o, --output FILE     write to FILE (\"-\" writes to stdout); with\n"
    "                        \"DIR/\" (or an existing folder) every file goes\n"
    "                        into DIR, made when missing\n"
    "  -r, --recursive       PATH may be a folder: mirror its tree into a\n"
    "                        folder of its name; files complete by size are\n"
    "                        skipped, partial ones (FILE.part) resumed\n"
    "  --no-clobber          leave an existing FILE alone (a note, exit 0)\n"
    "  -c, --continue        resume from FILE.part (or from FILE, which then\n"
    "                        becomes FILE.part); without either, start\n"
    "                        from 0\n"
    "  --offset N            resume: FILE must hold exactly N bytes, which\n"
    "                        are kept; anything else is refused (exit 6)\n"
    "                        and FILE is left as it was. With -o - the\n"
    "                        bytes from N on are written\n"
    "  --readahead BYTES     read ahead of sequential reads this far\n"
    "                        (default 16777216; 0 turns it off)\n"
    "  --reconnect N         after a lost connection, connect again up to N\n"
    "                        times (0..10, default 3; 0 turns it off); the\n"
    "                        count starts again once data arrives\n"
    "  --timeout SECONDS     give up waiting for data after SECONDS\n"
    "                        (0.1..3600, default 10)\n"
    "  -q, --quiet           errors only\n"
    "  -v, --verbose         each request with its time, on stderr\n"
    "  -h, --help            show this help\n"
    "\n"
    "Exit 4 when a PATH is missing or a folder (without -r), 5 when the\n"
    "server fails (bad size, short read, no data within --timeout, the\n"
    "connection lost and not regained by --reconnect), 6 when the local\n"
    "file cannot be used or does not match --offset. With several files,\n"
    "each is tried and the first failure gives the exit code.\n";

// The read-ahead default of 4194304 is the 4 << 20 that cmd_probe passes to read_transfer_options.
// The JSON members listed are those written by print_format_json and add_stream_json. Exit 8
// belongs to the stub cmd_probe, which takes the same options and then returns k_unsupported, so
// this text serves both builds.
constexpr char k_probe_help[] =
    "usage: orva3 probe [options] HOST[:PORT] PATH\n"
    "\n"
    "Open the remote media file PATH through libavformat, reading it with\n"
    "positioned reads as a media player would (reads larger than the\n"
    "client's largest read are split), and print the container, duration,\n"
    "bit rate and streams (codec, resolution, channels, language). Built\n"
    "only when libavformat is present (exit 8 otherwise).\n"
    "\n"
    "options:\n"
    "  --json                print {\"file\",\"container\",\"format\",\"size\",\n"
    "                        \"duration\",\"bit_rate\",\"streams\"}; each\n"
    "                        stream has \"index\",\"type\",\"codec\", \"width\"\n"
    "                        and \"height\" (video), \"sample_rate\" and\n"
    "                        \"channels\" (audio), \"bit_rate\",\"language\"\n"
    "                        and \"attached_picture\"; unknown values null\n"
    "  --readahead BYTES     read ahead of sequential reads this far\n"
    "                        (default 4194304; 0 turns it off)\n"
    "  --reconnect N         a request cut off by a lost connection is\n"
    "                        retried on a new one, up to N times (0..10,\n"
    "                        default 3; 0 turns it off)\n"
    "  --timeout SECONDS     give up on a silent server after SECONDS\n"
    "                        (0.1..3600, default 10)\n"
    "  -q, --quiet           errors only\n"
    "  -v, --verbose         each request with its time, on stderr\n"
    "  -h, --help            show this help\n";

// --listen and --to stand outside the brackets of the usage line because cmd_relay refuses to run
// without them. The rate is read as a whole number from 1 to 1000000, so 0 is not a way to ask for
// no limit: leaving the option out is.
constexpr char k_relay_help[] =
    "usage: orva3 relay [options] --listen PORT --to HOST:PORT\n"
    "\n"
    "Simulate a slow link on this machine: forward every connection made to\n"
    "127.0.0.1:PORT to HOST:PORT, holding each chunk for a delay and pacing\n"
    "each direction to a rate, until SIGINT or SIGTERM (then every\n"
    "connection is closed and the exit code is 0). The first line printed\n"
    "names the address; the last counts connections and bytes. No other\n"
    "address is ever used.\n"
    "\n"
    "options:\n"
    "  --listen PORT         port on 127.0.0.1 (0 picks a free one)\n"
    "  --to HOST:PORT        where every connection goes (resolved once)\n"
    "  --delay-ms D          hold each chunk D ms, in each direction\n"
    "                        (default 0)\n"
    "  --rate-mbit R         pace each direction to R Mbit/s (default\n"
    "                        unlimited)\n"
    "  -q, --quiet           errors only\n"
    "  -v, --verbose         more detail in error messages\n"
    "  -h, --help            show this help\n";

// bash is a positional argument, not an option, and the table row repeats it as the word to
// complete. The script is built from the option arrays below, so a new option reaches it through
// them and not through this text.
constexpr char k_completion_help[] =
    "usage: orva3 completion [options] bash\n"
    "\n"
    "Print the bash completion script for orva3 (commands, their options,\n"
    "the values of --dialect and local files where a command takes them).\n"
    "Installed as share/bash-completion/completions/orva3; to try it:\n"
    "source <(orva3 completion bash)\n"
    "\n"
    "options:\n"
    "  -q, --quiet           errors only\n"
    "  -v, --verbose         more detail in error messages\n"
    "  -h, --help            show this help\n";

// The read-ahead and reconnect defaults are the same figures that probe documents. Here
// --max-connections counts HTTP connections and answers those beyond the limit with 503, whereas
// the option of the same name in serve closes them.
constexpr char k_http_help[] =
    "usage: orva3 http [options] HOST[:PORT]\n"
    "\n"
    "Serve the server HOST[:PORT] over HTTP to browsers and media players\n"
    "until SIGINT or SIGTERM: / is a page to browse its folders (search\n"
    "box, sizes, dates) and play media in the page, with subtitles; /f/PATH\n"
    "is the file PATH, with byte ranges and validators; a listing asked\n"
    "for with \"Accept: application/json\" comes as JSON. Each HTTP\n"
    "connection has a connection to the server of its own. The first line\n"
    "printed names the page's address.\n"
    "\n"
    "options:\n"
    "  --listen ADDR:PORT    address to listen on (default 127.0.0.1:8320;\n"
    "                        [ADDR]:PORT for IPv6; port 0 picks a free one)\n"
    "  --max-connections N   answer connections beyond N open ones with 503\n"
    "                        and Retry-After (default 64)\n"
    "  --readahead BYTES     read ahead of sequential reads this far\n"
    "                        (default 4194304; 0 turns it off)\n"
    "  --reconnect N         a request cut off by a lost connection is\n"
    "                        retried on a new one, up to N times (0..10,\n"
    "                        default 3; 0 turns it off)\n"
    "  --log                 one line per request on stderr: peer, method,\n"
    "                        path, status, bytes sent, milliseconds (failed\n"
    "                        requests are always logged)\n"
    "  -h, --help            show this help\n"
    "\n"
    "Built only when libmicrohttpd is present (exit 8 otherwise).\n";

// The command has no options of its own, so its table row stops after this text and the remaining
// members keep their defaults.
constexpr char k_version_help[] =
    "usage: orva3 version\n"
    "\n"
    "Print the version of the tool and of the library (as --version does).\n"
    "\n"
    "options:\n"
    "  -q, --quiet           errors only\n"
    "  -v, --verbose         more detail in error messages\n"
    "  -h, --help            show this help\n";

// Private to this file, since the table is the one place that needs it. It parses its arguments
// although it uses none of them, so that a wrong option is a usage error and not silently ignored.
int cmd_version(int argc, char **argv) {
  args a;
  std::string err;
  if (!parse_args(argc, argv, &a, &err)) return usage_error(err);
  // Without this check a stray word, as in "version 3", would be accepted and dropped.
  if (!a.pos.empty()) return usage_error("version takes no arguments");
  print_version();
  return k_ok;
}

// The columns are the short form, the long form, the value's placeholder and the completion words.
// A null short form means the option has just a long one. A row without a placeholder is a plain
// switch: --port takes a value N and is read with value(), while --log takes none and is read with
// has(). The words "core cli store" must match what parse_dialect accepts in cmd_serve.
constexpr option k_serve_options[] = {
    {nullptr, "--port", "N"},
    {nullptr, "--bind", "ADDR"},
    {nullptr, "--dialect", "D", "core cli store"},
    {nullptr, "--idle-timeout", "S"},
    {nullptr, "--max-connections", "N"},
    {nullptr, "--log"},
    {nullptr, "--stall-after", "N"},
    {nullptr, "--close-after", "N"},
    {nullptr, "--oversize-read"},
    {nullptr, "--garbage"},
    {nullptr, "--delay-ms", "M"},
};
// -l and --long are one option with two spellings, so they share a row. --json has no short form.
constexpr option k_ls_options[] = {
    {"-l", "--long"},
    {nullptr, "--json"},
};
// The fourth column of --output is the word "file": it asks for local file names in completion,
// where --dialect lists its fixed values. --offset, --readahead and --reconnect have a placeholder
// but no fourth column, as a number has nothing to complete to.
constexpr option k_get_options[] = {
    {"-o", "--output", "FILE", "file"},
    {"-r", "--recursive"},
    {nullptr, "--no-clobber"},
    {"-c", "--continue"},
    {nullptr, "--offset", "N"},
    {nullptr, "--readahead", "BYTES"},
    {nullptr, "--reconnect", "N"},
};
// cmd_probe tests --json itself and hands the parsed arguments to read_transfer_options for the
// transfer settings. The stub build parses against the same rows, so a wrong option is reported
// there too.
constexpr option k_probe_options[] = {
    {nullptr, "--json"},
    {nullptr, "--readahead", "BYTES"},
    {nullptr, "--reconnect", "N"},
};
// --log is the one switch here; the other four take a value. --max-connections and --log are also
// in the serve array, but each command has rows of its own, so changing one leaves the other
// alone.
constexpr option k_http_options[] = {
    {nullptr, "--listen", "ADDR:PORT"},
    {nullptr, "--max-connections", "N"},
    {nullptr, "--readahead", "BYTES"},
    {nullptr, "--reconnect", "N"},
    {nullptr, "--log"},
};
// These rows cannot say that an option is required. cmd_relay checks for --listen and --to itself,
// after parsing.
constexpr option k_relay_options[] = {
    {nullptr, "--listen", "PORT"},
    {nullptr, "--to", "HOST:PORT"},
    {nullptr, "--delay-ms", "D"},
    {nullptr, "--rate-mbit", "R"},
};

// Adding a command: one line here (name, entry point, summary, help text,
// options, whether it connects, what its arguments complete to).
const command k_commands[] = {
    {"serve", cmd_serve, "serve the folder ROOT", k_serve_help, k_serve_options, false, "dir"},
    {"info", cmd_info, "print the server's connection description", k_info_help, {}, true},
    {"ls", cmd_ls, "list the top level or a folder", k_ls_help, k_ls_options, true},
    {"url", cmd_url, "print the stream URL of a file", k_url_help, {}, true},
    {"get", cmd_get, "download files or a folder tree", k_get_help, k_get_options, true},
    {"probe", cmd_probe, "show the streams of a remote media file", k_probe_help, k_probe_options, true},
    {"relay", cmd_relay, "simulate a slow link to a server", k_relay_help, k_relay_options},
    {"http", cmd_http, "serve a server to browsers and players over HTTP", k_http_help, k_http_options},
    {"completion", cmd_completion, "print the bash completion script", k_completion_help, {}, false, "bash"},
    {"version", cmd_version, "print the versions", k_version_help},
};

}  // namespace

// The table is private to this file, so other code walks it through this pointer and commands_end,
// in the order of the rows. Moving a row therefore changes the order such a walk sees.
const command *commands_begin() { return std::begin(k_commands); }
// Points one past the last row: a bound to compare with, not a row to read. It follows from the
// array's size, so adding a command needs no count to be updated.
const command *commands_end() { return std::end(k_commands); }

// Compares whole names, with case: "serve" is found, "Serve" and "ser" are not. If two rows had
// the same name, the first would win. name must not be null, because strcmp reads it. The result
// points into the constant table, so it stays valid for the whole run and must not be freed.
const command *find_command(const char *name) {
  for (const command &c : k_commands)
    if (!std::strcmp(c.name, name)) return &c;
  // Null means that no row has this name; a caller has to test for it before using the result.
  return nullptr;
}

}  // namespace orva3cli
