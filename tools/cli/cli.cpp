// Argument parsing, addresses, messages and JSON texts for the commands.
#include "cli.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include <signal.h>
#include <unistd.h>

#include "json.h"
#include "orva3c.h"

namespace orva3cli {

// Does the work the commands share: it splits arguments, parses numbers and addresses, prints
// errors, prepares the client and opens remote files. A command usually goes from parse_args and
// parse_target to connect_to, which configures the client before connecting, and then to
// open_remote, which sends the JSON built by entry_json. Failures come back as false or as an exit
// code. The usage and help texts read one process-wide pointer, so set_current_command has to run
// before parsing for them to name the command.
std::string args::value(const std::string &opt, const std::string &fallback) const {
  auto it = values.find(opt);
  // An option given with an empty value, as in "--output=", returns that empty text; the fallback
  // is for an absent option only.
  return it == values.end() ? fallback : it->second;
}

namespace {

// Null until set_current_command runs, which the readers below allow for. Only the pointer is
// kept, so the command must outlive its use here.
const command *g_current = nullptr;

// The usage lines at the head of a help text (up to its first blank line).
std::string usage_of(const command *c) {
  if (!c || !c->help) return std::string("usage: orva3 ") + (c ? c->name : "COMMAND") + " ...\n";
  std::string h = c->help;
  size_t blank = h.find("\n\n");
  // The + 1 keeps the newline that ends the last usage line and drops the empty line after it.
  return blank == std::string::npos ? h : h.substr(0, blank + 1);
}

[[noreturn]] void print_help_and_exit() {
  if (g_current && g_current->help)
    std::fputs(g_current->help, stdout);
  else
    std::fputs(usage_of(g_current).c_str(), stdout);
  std::fflush(stdout);
  // Leaves from inside the parser, so destructors of the caller's local objects do not run.
  std::exit(k_ok);
}

}  // namespace

void set_current_command(const command *c) { g_current = c; }

bool parse_args(int argc, char **argv, const std::set<std::string> &with_value,
                const std::set<std::string> &without_value, args *out, std::string *err) {
  bool options_over = false;
  for (int i = 0; i < argc; ++i) {
    std::string a = argv[i];
    // A lone "-" is shorter than 2 and so positional, which lets it stand for a stream. "-5" is
    // treated as an option unless it follows "--" or is the value of an option.
    if (options_over || a.size() < 2 || a[0] != '-') {
      out->pos.push_back(a);
      continue;
    }
    if (a == "--") {
      options_over = true;
      continue;
    }
    if (a == "-h" || a == "--help") print_help_and_exit();
    std::string value;
    bool inline_value = false;
    // Only long options are split, at the first "=": "--output=a=b" gives "a=b". "-o=x" stays
    // whole and ends as an unknown option.
    if (size_t eq = a.find('='); a.compare(0, 2, "--") == 0 && eq != std::string::npos) {
      value = a.substr(eq + 1);
      a.resize(eq);
      inline_value = true;
    }
    if (with_value.count(a)) {
      if (!inline_value) {
        if (i + 1 >= argc) {
          *err = "option " + a + " needs a value";
          return false;
        }
        // Takes the next argument whatever it looks like, so "-o -" works; the increment keeps it
        // from being parsed again.
        value = argv[++i];
      }
      // A repeated option keeps its last value. The key is the spelling used, so "-o" and
      // "--output" are separate entries and a command has to look up both.
      out->values[a] = value;
    } else if (without_value.count(a)) {
      if (inline_value) {
        *err = "option " + a + " takes no value";
        return false;
      }
      out->flags.insert(a);
    } else {
      *err = "unknown option " + a;
      return false;
    }
  }
  return true;
}

bool parse_number(const std::string &text, long long lo, long long hi, long long *out) {
  // A long long holds any 18-digit number, so std::stoll cannot throw for range once the digits
  // are checked. Signs and spaces are refused, leading zeros are not.
  if (text.empty() || text.size() > 18) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  long long v = std::stoll(text);
  if (v < lo || v > hi) return false;
  *out = v;
  return true;
}

bool parse_target(const std::string &text, target *out) {
  // The last colon splits the text: "a:b:80" gives host "a:b" and port 80. Without a colon, substr
  // up to npos takes it all. "host:" fails on its empty port and ":80" on its empty host; *out may
  // be partly filled by then.
  size_t colon = text.rfind(':');
  out->host = text.substr(0, colon);
  out->port = k_default_port;
  if (colon != std::string::npos) {
    long long p = 0;
    if (!parse_number(text.substr(colon + 1), 1, 65535, &p)) return false;
    out->port = static_cast<int>(p);
  }
  return !out->host.empty();
}

int fail(int code, const std::string &message) {
  std::fprintf(stderr, "orva3: %s\n", message.c_str());
  return code;
}

int fail_call(int code, const std::string &call, long long result) {
  const char *why = orva3c_last_error();
  return fail(code, call + " failed (" + std::to_string(result) + "): " + (*why ? why : "(no client error)"));
}

int usage_error(const std::string &message) {
  fail(k_usage, message);
  std::fputs(usage_of(g_current).c_str(), stderr);
  // The space belongs to the name, so the hint reads "orva3 get --help" with a command and "orva3
  // --help" without one.
  std::fprintf(stderr, "(see orva3 %s--help)\n",
               g_current ? (std::string(g_current->name) + " ").c_str() : "");
  return k_usage;
}

void print_version() { std::printf("orva3 %s (library %s)\n", orva3c_version(), orva3c_version()); }

bool fancy_output(int fd) {
  const char *no_colour = std::getenv("NO_COLOR");
  return isatty(fd) != 0 && !(no_colour && *no_colour);
}

bool configure_client() {
  // The tool's reads never exceed k_read_max; say so explicitly rather than
  // rely on the library's default.
  const std::pair<const char *, std::string> settings[] = {
      {"max_read", std::to_string(k_read_max)},
  };
  for (const auto &[key, value] : settings) {
    int r = orva3c_config(key, value.c_str());
    if (r != 0) {
      fail_call(k_local, std::string("orva3c_config(") + key + ")", r);
      return false;
    }
  }
  return true;
}

bool set_transfer_options(const args &a, transfer_defaults d, std::string *err) {
  struct setting {
    const char *option, *key;
    long long hi, value;
  };
  // Each row starts with its default in value, which the option replaces if given; hi is the
  // largest value accepted.
  const setting settings[] = {
      {"--readahead", "readahead", 16777216, d.readahead},
      {"--reconnect", "reconnect", 10, d.reconnect},
  };
  // A copy, because parse_number writes into s.value and the table is const. Rows are applied in
  // turn, so a bad second option leaves the first already set.
  for (setting s : settings) {
    if (a.values.count(s.option) && !parse_number(a.value(s.option), 0, s.hi, &s.value)) {
      *err = std::string("bad ") + s.option + " value (0.." + std::to_string(s.hi) + ")";
      return false;
    }
    if (orva3c_config(s.key, std::to_string(s.value).c_str()) != 0) {
      *err = std::string("cannot set ") + s.key + ": " + orva3c_last_error();
      return false;
    }
  }
  return true;
}

bool connect_to(const target &t) {
  if (!configure_client()) return false;
  int r = orva3c_connect(t.host.c_str(), t.port, 0);
  if (r >= 0) return true;
  fail_call(k_connect, "orva3c_connect(" + t.host + ":" + std::to_string(t.port) + ")", r);
  return false;
}

namespace {

// True when the folder holding full_name lists an item of that full name.
bool listed_in_folder(const std::string &full_name) {
  // "a/b/c" is looked up in folder "a/b"; a name without a slash is looked up in the list from
  // orva3c_files.
  size_t slash = full_name.find_last_of('/');
  int n = slash == std::string::npos ? orva3c_files()
                                     : orva3c_open_folder(full_name.substr(0, slash).c_str());
  // A negative count from a failed listing skips the loop and so reads as not listed.
  for (int i = 0; i < n; ++i) {
    const char *item = orva3c_item_json(i);
    // The document owns the string compared below, so that string lives for this pass only. Text
    // that does not parse gives a null document, which yyjson passes along as null, and the item
    // is skipped.
    json_doc doc(yyjson_read(item, std::strlen(item), 0));
    yyjson_val *v = yyjson_obj_get(yyjson_doc_get_root(doc.get()), "FullName");
    if (yyjson_is_str(v) && full_name == yyjson_get_str(v)) return true;
  }
  return false;
}

}  // namespace

int open_remote(const std::string &full_name) {
  const std::string entry = entry_json(full_name);
  int r = orva3c_open(entry.c_str());
  int code = k_ok;
  // The listing is fetched only for an open that succeeded with size 0, so a file with content
  // costs no extra request.
  if (r != 0)
    code = fail_call(r == ORVA3C_E_NOFILE ? k_not_found : k_remote, "orva3c_open(" + full_name + ")", r);
  else if (orva3c_size() == 0 && orva3c_dialect() != ORVA3C_DIALECT_CLI && !listed_in_folder(full_name))
    code = fail(k_not_found, "no such file on the server: " + full_name);
  // Closing waits until the message is out, because fail_call takes its reason from the client's
  // last error.
  if (code != k_ok) orva3c_close();
  return code;
}

namespace {

std::string write(yyjson_mut_doc *doc) {
  // yyjson allocates the text with malloc here, so free releases it once it is copied into the
  // result. A failed write gives "{}".
  std::unique_ptr<char, decltype(&free)> text(yyjson_mut_write(doc, 0, nullptr), &free);
  return text ? text.get() : "{}";
}

}  // namespace

std::string entry_json(const std::string &full_name) {
  json_mut_doc doc(yyjson_mut_doc_new(nullptr));
  yyjson_mut_val *o = yyjson_mut_obj(doc.get());
  yyjson_mut_doc_set_root(doc.get(), o);
  // The name is copied into the document by length, and quotes in it are escaped on writing; the
  // key is a literal and is not copied.
  yyjson_mut_obj_add_strncpy(doc.get(), o, "FullName", full_name.data(), full_name.size());
  return write(doc.get());
}

std::string settings_json(const target &t) {
  json_mut_doc doc(yyjson_mut_doc_new(nullptr));
  yyjson_mut_val *o = yyjson_mut_obj(doc.get());
  yyjson_mut_doc_set_root(doc.get(), o);
  yyjson_mut_obj_add_strncpy(doc.get(), o, "Host", t.host.data(), t.host.size());
  yyjson_mut_obj_add_int(doc.get(), o, "Port", t.port);
  return write(doc.get());
}

namespace {
// Blocking and waiting share this set, because sigwait needs its signals blocked beforehand; one
// missing from the mask would take its default action and end the process.
sigset_t stop_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}
}  // namespace

void block_stop_signals() {
  const sigset_t set = stop_signal_set();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void wait_for_stop_signal() {
  const sigset_t set = stop_signal_set();
  int sig = 0;
  // A signal that came after the block but before this call is still pending and is taken at once,
  // not lost.
  sigwait(&set, &sig);
}

}  // namespace orva3cli
