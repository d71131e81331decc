// orva3 serve: runs the reference server until SIGINT or SIGTERM.
#include <algorithm>
#include <cstdio>

#include "cli.h"
#include "orva3_server.h"

namespace orva3cli {

namespace {

// Runs the reference server from command-line options until a stop signal arrives. cmd_serve fills
// one options struct, with read_faults adding the settings that make the server misbehave on
// purpose, and starts the server only when every value has passed its check. Stop signals are
// blocked before the start and awaited after it, then the server is stopped before the closing
// line is printed.
bool read_faults(const args &a, orva3srv::faults *f, std::string *err) {
  long long n = 0;
  // Both options are byte counts with the same range, so one loop handles them through pointers to
  // their fields. An option that was not given leaves its field's default.
  for (auto [opt, field] : {std::pair{"--stall-after", &f->stall_after},
                            std::pair{"--close-after", &f->close_after}}) {
    if (!a.values.count(opt)) continue;
    if (!parse_number(a.value(opt), 0, 1ll << 50, &n)) {
      *err = std::string("bad ") + opt + " value";
      return false;
    }
    *field = n;
  }
  if (a.values.count("--delay-ms")) {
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

}  // namespace

int cmd_serve(int argc, char **argv) {
  args a;
  std::string err;
  if (!parse_args(argc, argv,
                  {"--port", "--bind", "--dialect", "--idle-timeout", "--max-connections", "--stall-after",
                   "--close-after", "--delay-ms"},
                  {"--oversize-read", "--garbage", "--log"}, &a, &err))
    return usage_error(err);
  if (a.pos.size() != 1) return usage_error("serve needs one ROOT directory");
  orva3srv::options opt;
  opt.root = a.pos[0];
  opt.bind = a.value("--bind", "127.0.0.1");
  // Holds the default until parse_number replaces it; 0 is allowed and lets the system pick a
  // port.
  long long port = k_default_port;
  if (a.values.count("--port") && !parse_number(a.value("--port"), 0, 65535, &port))
    return usage_error("bad --port value");
  opt.port = static_cast<int>(port);
  if (!orva3srv::parse_dialect(a.value("--dialect", "core"), &opt.dia))
    return usage_error("--dialect must be core, cli or store");
  if (!read_faults(a, &opt.fault, &err)) return usage_error(err);
  long long idle = 60, max_conns = 64;
  if (a.values.count("--idle-timeout") && !parse_number(a.value("--idle-timeout"), 0, 86400 * 365, &idle))
    return usage_error("bad --idle-timeout value (seconds, 0 for never)");
  if (a.values.count("--max-connections") && !parse_number(a.value("--max-connections"), 1, 100000, &max_conns))
    return usage_error("bad --max-connections value (1 or more)");
  // Seconds become milliseconds in 64 bits and are capped before the cast to int. 60 gives 60000,
  // while the largest accepted value, 31536000 s, would give 31536000000 and is cut to 1073741824
  // ms, about 12.4 days. 0 stays 0, meaning never.
  opt.idle_timeout_ms = static_cast<int>(std::min<long long>(idle * 1000, 1ll << 30));
  opt.max_connections = static_cast<int>(max_conns);
  opt.log_requests = a.has("--log");

  // Blocked before the threads start: they inherit the mask, so the
  // signals reach wait_for_stop_signal.
  block_stop_signals();

  orva3srv::server srv;
  if (!srv.start(opt, &err)) return fail(k_local, "cannot serve: " + err);
  // srv.port() gives the bound port, which differs from opt.port when that is 0.
  std::printf("orva3: serving %s on %s:%d (dialect %s)\n", opt.root.c_str(), opt.bind.c_str(),
              srv.port(), orva3srv::dialect_name(opt.dia));
  // Lets a program reading through a pipe learn the address while the server runs.
  std::fflush(stdout);
  wait_for_stop_signal();
  srv.stop();
  std::printf("orva3: stopped\n");
  return k_ok;
}

}  // namespace orva3cli
