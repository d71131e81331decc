// The command line of one command: options from the command table, short
// options bundled, values inline or in the next argument, and the options
// every command shares (verbosity, timeout, help).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cli.h"
#include "trace.h"

namespace orva3cli {

// The fallback stands for an option that was not given; one given with an empty value, as in
// "--name=", returns the empty text.
std::string args::value(const std::string &opt, const std::string &fallback) const {
  auto it = values.find(opt);
  return it == values.end() ? fallback : it->second;
}

namespace {

// Null until set_current_command is called; until then only the options in k_common are known and
// the usage text is a general one.
const command *g_current = nullptr;
verbosity g_verbosity = verbosity::normal;

constexpr option k_common[] = {
    {"-q", "--quiet"},
    {"-v", "--verbose"},
    {"-h", "--help"},
};
// Kept apart from k_common because it is offered only to commands that connect.
constexpr option k_timeout{nullptr, "--timeout", "SECONDS"};

// The usage lines at the head of a help text (up to its first blank line).
std::string usage_of(const command *c) {
  if (!c || !c->help) return std::string("usage: orva3 ") + (c ? c->name : "COMMAND") + " ...\n";
  std::string h = c->help;
  size_t blank = h.find("\n\n");
  // The + 1 keeps the newline that ends the last usage line and drops the blank line after it.
  return blank == std::string::npos ? h : h.substr(0, blank + 1);
}

[[noreturn]] void print_help_and_exit() {
  if (g_current && g_current->help)
    std::fputs(g_current->help, stdout);
  else
    std::fputs(usage_of(g_current).c_str(), stdout);
  std::fflush(stdout);
  std::exit(k_ok);
}

// The option of the current command (or a common one) named `name`.
const option *find_option(const std::string &name) {
  auto match = [&](const option &o) {
    // The null checks come first because an option may lack a short name, as --timeout does, and a
    // std::string must not be compared with a null pointer.
    return (o.short_name && name == o.short_name) || (o.long_name && name == o.long_name);
  };
  // The shared options are searched first, so a command's own option of the same name would not be
  // reached.
  for (const option &o : k_common)
    if (match(o)) return &o;
  if (g_current && g_current->connects && match(k_timeout)) return &k_timeout;
  if (g_current)
    for (const option &o : g_current->options)
      if (match(o)) return &o;
  return nullptr;
}

// "10", "2.5": seconds as milliseconds in [100, 3600000]; false otherwise.
bool parse_seconds(const std::string &text, int *ms) {
  // Letting through digits and a single point keeps out the signs, exponents, "inf" and "nan" that
  // strtod would accept.
  if (text.empty() || text.size() > 12 || text.find_first_not_of("0123456789.") != std::string::npos ||
      text.find('.') != text.rfind('.') || text == ".")
    return false;
  const double s = std::strtod(text.c_str(), nullptr);
  // The bounds are checked before the conversion to int, and adding 0.5 rounds to the nearest
  // millisecond: "2.5" gives 2500.
  if (s < 0.1 || s > 3600) return false;
  *ms = static_cast<int>(s * 1000 + 0.5);
  return true;
}

// Stores one option; the shared ones take effect at once.
bool take(const option &o, const std::string &value, args *out, std::string *err) {
  const std::string key = o.key();
  // Ends the process, so arguments after --help are not looked at, while an error before it is
  // still reported.
  if (key == "--help") print_help_and_exit();
  // The later of --quiet and --verbose wins, as each overwrites the same variable.
  if (key == "--quiet") g_verbosity = verbosity::quiet;
  if (key == "--verbose") g_verbosity = verbosity::verbose;
  if (key == "--timeout") {
    int ms = 0;
    if (!parse_seconds(value, &ms)) {
      *err = "bad --timeout value '" + value + "' (seconds, 0.1..3600)";
      return false;
    }
    set_timeout_ms(ms);
  }
  // Shared options are recorded here as well, after taking effect. A repeated option with a value
  // keeps the last one.
  if (o.value)
    out->values[key] = value;
  else
    out->flags.insert(key);
  return true;
}

// "-qc", "-qo FILE", "-oFILE": each letter an option; the first that takes
// a value takes the rest of the word, or else the next argument.
bool take_bundle(const std::string &word, int argc, char **argv, int *i, args *out, std::string *err) {
  for (size_t k = 1; k < word.size(); ++k) {
    const option *o = find_option(std::string("-") + word[k]);
    if (!o) {
      *err = std::string("unknown option -") + word[k];
      return false;
    }
    if (!o->value) {
      if (!take(*o, "", out, err)) return false;
      continue;
    }
    // The rest of the word is taken as it stands, so "-o=x" gives the value "=x".
    if (k + 1 < word.size()) return take(*o, word.substr(k + 1), out, err);
    if (*i + 1 >= argc) {
      *err = std::string("option -") + word[k] + " needs a value";
      return false;
    }
    // Moves the caller's index onto the value, so parse_args does not read it again. A value may
    // itself begin with '-'.
    return take(*o, argv[++*i], out, err);
  }
  return true;
}

bool take_long(const std::string &word, int argc, char **argv, int *i, args *out, std::string *err) {
  // The first '=' splits the word, so "--name=a=b" has the value "a=b"; without one, substr takes
  // the whole word as the name.
  const size_t eq = word.find('=');
  const std::string name = word.substr(0, eq);
  const option *o = find_option(name);
  if (!o) {
    *err = "unknown option " + name;
    return false;
  }
  if (eq != std::string::npos) {
    if (!o->value) {
      *err = "option " + name + " takes no value";
      return false;
    }
    return take(*o, word.substr(eq + 1), out, err);
  }
  if (!o->value) return take(*o, "", out, err);
  if (*i + 1 >= argc) {
    *err = "option " + name + " needs a value";
    return false;
  }
  return take(*o, argv[++*i], out, err);
}

}  // namespace

std::span<const option> common_options() { return k_common; }
const option &timeout_option() { return k_timeout; }

// Has to come before parse_args, which looks options up in this command; the pointer is kept, so
// the command must stay alive.
void set_current_command(const command *c) { g_current = c; }

verbosity current_verbosity() { return g_verbosity; }
bool quiet() { return g_verbosity == verbosity::quiet; }
bool verbose() { return g_verbosity == verbosity::verbose; }

bool parse_args(int argc, char **argv, args *out, std::string *err) {
  bool options_over = false;
  for (int i = 0; i < argc; ++i) {
    const std::string a = argv[i];
    // A lone "-" is a positional argument, and so is everything after "--"; a word such as "-5" is
    // read as options unless "--" came before it.
    if (options_over || a.size() < 2 || a[0] != '-') {
      out->pos.push_back(a);
    } else if (a == "--") {
      options_over = true;
    } else if (a[1] == '-' ? !take_long(a, argc, argv, &i, out, err) : !take_bundle(a, argc, argv, &i, out, err)) {
      return false;
    }
  }
  return true;
}

bool parse_number(const std::string &text, long long lo, long long hi, long long *out) {
  // Eighteen digits always fit a long long, so std::stoll below cannot throw for overflow.
  if (text.empty() || text.size() > 18) return false;
  // Refuses the signs and leading spaces that std::stoll would accept; hence no negative number
  // gets through, whatever lo is.
  for (char c : text)
    if (c < '0' || c > '9') return false;
  long long v = std::stoll(text);
  if (v < lo || v > hi) return false;
  *out = v;
  return true;
}

// Writes the usage lines to stderr, unlike --help, which prints to stdout, and returns the exit
// code so that a caller can report and return in one statement.
int usage_error(const std::string &message) {
  fail(k_usage, message);
  std::fputs(usage_of(g_current).c_str(), stderr);
  std::fprintf(stderr, "(see orva3 %s--help)\n",
               g_current ? (std::string(g_current->name) + " ").c_str() : "");
  return k_usage;
}

}  // namespace orva3cli
