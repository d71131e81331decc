// orva3 serve: runs the reference server until SIGINT or SIGTERM.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "cli.h"
#include "orva3_server.h"

namespace orva3cli {

namespace {

// Turns the command line into server options, starts the server and sleeps until a stop signal.
// Helpers read the fault options and the bind address and report problems through err, which
// cmd_serve prints as a usage error; a bad root folder or a failed start is a local error instead.
// Values are checked before the server object exists, so a bad option opens no port. The server
// then runs on its own threads while the main thread waits, and is stopped before the last line is
// printed.
bool read_faults(const args &a, orva3srv::faults *f, std::string *err) {
  long long n = 0;
  // Both byte limits share one range check; the pair links each option name to the field it fills.
  // A field whose option is absent keeps its default.
  for (auto [opt, field] : {std::pair{"--stall-after", &f->stall_after},
                            std::pair{"--close-after", &f->close_after}}) {
    if (!a.given(opt)) continue;
    if (!parse_number(a.value(opt), 0, 1ll << 50, &n)) {
      *err = std::string("bad ") + opt + " value";
      return false;
    }
    *field = n;
  }
  if (a.given("--delay-ms")) {
    if (!parse_number(a.value("--delay-ms"), 0, 600000, &n)) {
      *err = "bad --delay-ms value";
      return false;
    }
    f->delay_ms = static_cast<int>(n);
  }
  f->oversize_read = a.has("--oversize-read");
  f->garbage = a.has("--garbage");
  return true;
}

// The address to listen on, written as a host in a URL ("[::1]") or bare
// ("::", "127.0.0.1", a name); the server binds whatever family it is.
bool read_bind(const std::string &text, std::string *out, std::string *err) {
  if (text.empty() || text[0] != '[') {
    *out = text;
    // The comma expression sets the message and yields false, so empty text fails with a reason.
    return !text.empty() || (*err = "--bind needs an address", false);
  }
  // "[::1]" ends in a bracket and becomes "::1"; "[::1]:3320" does not and is refused. A lone "["
  // fails here too, so substr below has at least two characters to strip.
  if (text.back() != ']') {
    *err = "bad --bind value '" + text + "' (an address; the port goes with --port)";
    return false;
  }
  *out = text.substr(1, text.size() - 2);
  return true;
}

// "2026-12-29T21:50:01.123Z": now, in UTC, to the millisecond.
std::string iso_time_now() {
  const auto now = std::chrono::system_clock::now();
  const time_t secs = std::chrono::system_clock::to_time_t(now);
  // The remainder by 1000 keeps the part below one second: 1500 ms since the epoch gives 500.
  const long ms = static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
  tm utc{};
  gmtime_r(&secs, &utc);
  char b[40];
  std::strftime(b, sizeof b, "%Y-%m-%dT%H:%M:%S", &utc);
  char full[48];
  std::snprintf(full, sizeof full, "%s.%03ldZ", b, ms);
  return full;
}

// ROOT must be a folder; says which of "missing" and "not a folder" it is.
bool check_root(const std::string &root, std::string *err) {
  // stat follows symbolic links, so a link to a folder is accepted as ROOT.
  struct stat st;
  if (stat(root.c_str(), &st) != 0) {
    *err = errno == ENOENT ? "no such folder " + root : root + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    *err = root + " is not a folder";
    return false;
  }
  return true;
}

}  // namespace

int cmd_serve(int argc, char **argv) {
  args a;
  std::string err;
  if (!parse_args(argc, argv, &a, &err)) return usage_error(err);
  if (a.pos.size() != 1) return usage_error("serve needs one ROOT directory");
  orva3srv::options opt;
  opt.root = a.pos[0];
  if (!read_bind(a.value("--bind", "127.0.0.1"), &opt.bind, &err)) return usage_error(err);
  long long port = k_default_port;
  if (a.given("--port") && !parse_number(a.value("--port"), 0, 65535, &port))
    return usage_error("bad --port value");
  opt.port = static_cast<int>(port);
  if (!orva3srv::parse_dialect(a.value("--dialect", "core"), &opt.dia))
    return usage_error("--dialect must be core, cli or store");
  if (!read_faults(a, &opt.fault, &err)) return usage_error(err);
  long long idle = 60, max_conns = 64;
  if (a.given("--idle-timeout") && !parse_number(a.value("--idle-timeout"), 0, 86400 * 365, &idle))
    return usage_error("bad --idle-timeout value (seconds, 0 for never)");
  if (a.given("--max-connections") && !parse_number(a.value("--max-connections"), 1, 100000, &max_conns))
    return usage_error("bad --max-connections value (1 or more)");
  // Computed in long long and capped at 2^30 ms, about 12 days, so that it fits an int: the
  // largest accepted value, 31536000 s, would be 31536000000 ms. Zero stays zero and means never.
  opt.idle_timeout_ms = static_cast<int>(std::min<long long>(idle * 1000, 1ll << 30));
  opt.max_connections = static_cast<int>(max_conns);
  opt.log_requests = a.has("--log");
  // Log lines go to stderr, which leaves stdout to the start and stop messages.
  opt.log = [](const std::string &line) { std::fprintf(stderr, "%s %s\n", iso_time_now().c_str(), line.c_str()); };
  if (!check_root(opt.root, &err)) return fail(k_local, "cannot serve: " + err);

  // Blocked before the threads start: they inherit the mask, so the
  // signals reach wait_for_stop_signal.
  block_stop_signals();

  orva3srv::server srv;
  if (!srv.start(opt, &err)) return fail(k_local, "cannot serve: " + err);
  std::printf("orva3: serving %s on %s (dialect %s)\n", opt.root.c_str(), host_port(opt.bind, srv.port()).c_str(),
              orva3srv::dialect_name(opt.dia));
  // Flushed so that a program reading through a pipe learns the address while the server runs.
  std::fflush(stdout);
  wait_for_stop_signal();
  srv.stop();
  std::printf("orva3: stopped\n");
  return k_ok;
}

}  // namespace orva3cli
