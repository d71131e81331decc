// The command table: each command's name, entry point, one-line summary and
// help text. `orva3 CMD --help` prints the help text; the README's pages are
// generated from it (scripts/tool_docs.sh) and a test keeps them equal.
#include <cstring>

#include "cli.h"

namespace orva3cli {

int cmd_http(int argc, char **argv);  // cmd_http.cpp

namespace {

constexpr char k_serve_help[] =
    "usage: orva3 serve [options] ROOT\n"
    "\n"
    "Serve the directory ROOT to ORVA v3 clients, one thread per connection,\n"
    "until SIGINT or SIGTERM (then every connection is closed and the exit\n"
    "code is 0). The first line printed names the address.\n"
    "\n"
    "Names are resolved inside ROOT. A name with a component that starts\n"
    "with \".\" (hidden files, \"..\"), an absolute name (other than \"/\", the\n"
    "root itself), a name that is not UTF-8 and a symbolic link that leads\n"
    "outside ROOT are all answered exactly as a missing file. An entry whose\n"
    "name is not UTF-8 is left out of listings with a warning on stderr.\n"
    "\n"
    "options:\n"
    "  --port N              TCP port (default 3320; 0 picks a free one)\n"
    "  --bind ADDR           IPv4 address to listen on (default 127.0.0.1)\n"
    "  --dialect D           greeting: core (default), cli or store\n"
    "  --idle-timeout S      close a connection silent for S seconds\n"
    "                        (default 60; 0 never)\n"
    "  --max-connections N   refuse connections beyond N open ones, with a\n"
    "                        clean close and a log line (default 64)\n"
    "  --log                 one line per request on stderr: peer, action,\n"
    "                        name, bytes sent, milliseconds\n"
    "  -h, --help            show this help\n"
    "\n"
    "fault options (byte counts are over what one connection is sent):\n"
    "  --stall-after N       stop sending after N bytes, keep the connection\n"
    "  --close-after N       close the connection after N bytes\n"
    "  --oversize-read       a cli Read answer announces one byte too many\n"
    "  --garbage             scramble every reply after the handshake\n"
    "  --delay-ms M          wait M milliseconds before each reply\n";

constexpr char k_info_help[] =
    "usage: orva3 info [options] HOST[:PORT]\n"
    "\n"
    "Connect, print the library's connection description as JSON (dialect,\n"
    "version, platform, host, port) and close.\n"
    "\n"
    "options:\n"
    "  -h, --help            show this help\n";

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
    "                        \"size\"} (size -1 for folders)\n"
    "  -h, --help            show this help\n";

constexpr char k_url_help[] =
    "usage: orva3 url [options] HOST[:PORT] PATH\n"
    "\n"
    "Print the stream URL of the remote file PATH (orva://DIALECT/PATH)\n"
    "through the library's content handler.\n"
    "\n"
    "options:\n"
    "  -h, --help            show this help\n";

constexpr char k_get_help[] =
    "usage: orva3 get [options] HOST[:PORT] PATH\n"
    "\n"
    "Download the remote file PATH to FILE (default: the last component of\n"
    "PATH). The data goes to FILE.part beside FILE, renamed to FILE when\n"
    "complete: an interrupted download never leaves a truncated FILE. After\n"
    "a failure FILE.part is kept; --continue carries on from it.\n"
    "\n"
    "On a terminal a progress bar shows bytes, percent, rate and time left\n"
    "(not with NO_COLOR or when stderr is not a terminal); a summary line\n"
    "follows on stderr.\n"
    "\n"
    "options:\n"
    "  -o, --output FILE     write to FILE (\"-\" writes to stdout)\n"
    "  --offset N            resume: FILE must hold exactly N bytes, which\n"
    "                        are kept; anything else is refused (exit 6)\n"
    "                        and FILE is left as it was. With -o - the\n"
    "                        bytes from N on are written\n"
    "  -c, --continue        resume from the size of FILE (or of FILE.part\n"
    "                        when FILE does not exist); a missing file\n"
    "                        starts from 0. The partial file keeps its name\n"
    "  --readahead BYTES     read ahead of sequential reads this far\n"
    "                        (default 16777216; 0 turns it off)\n"
    "  --reconnect N         a request cut off by a lost connection is\n"
    "                        retried on a new one, up to N times (0..10,\n"
    "                        default 3; 0 turns it off)\n"
    "  -h, --help            show this help\n"
    "\n"
    "Exit 5 when the server fails (bad size, short read, connection lost\n"
    "and not regained by --reconnect), 6 when the local file cannot be used\n"
    "or does not match --offset.\n";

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
    "  --readahead BYTES     read ahead of sequential reads this far\n"
    "                        (default 4194304; 0 turns it off)\n"
    "  --reconnect N         a request cut off by a lost connection is\n"
    "                        retried on a new one, up to N times (0..10,\n"
    "                        default 3; 0 turns it off)\n"
    "  -h, --help            show this help\n";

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
    "  -h, --help            show this help\n";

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

constexpr char k_version_help[] =
    "usage: orva3 version\n"
    "\n"
    "Print the version of the tool and of the library (as --version does).\n"
    "\n"
    "options:\n"
    "  -h, --help            show this help\n";

int cmd_version(int argc, char **argv) {
  args a;
  std::string err;
  if (!parse_args(argc, argv, {}, {}, &a, &err)) return usage_error(err);
  if (!a.pos.empty()) return usage_error("version takes no arguments");
  print_version();
  return k_ok;
}

// Adding a command: one line here (name, entry point, summary, help text).
const command k_commands[] = {
    {"serve", cmd_serve, "serve the directory ROOT", k_serve_help},
    {"info", cmd_info, "print the server's connection description", k_info_help},
    {"ls", cmd_ls, "list the top level or a folder", k_ls_help},
    {"url", cmd_url, "print the stream URL of a file", k_url_help},
    {"get", cmd_get, "download a file", k_get_help},
    {"probe", cmd_probe, "show the streams of a remote media file", k_probe_help},
    {"relay", cmd_relay, "simulate a slow link to a server", k_relay_help},
    {"http", cmd_http, "serve a server to browsers and players over HTTP", k_http_help},
    {"version", cmd_version, "print the versions", k_version_help},
};

}  // namespace

const command *commands_begin() { return std::begin(k_commands); }
const command *commands_end() { return std::end(k_commands); }

const command *find_command(const char *name) {
  for (const command &c : k_commands)
    if (!std::strcmp(c.name, name)) return &c;
  return nullptr;
}

}  // namespace orva3cli
