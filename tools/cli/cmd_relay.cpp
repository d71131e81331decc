// orva3 relay: a link simulator between a client and a server on this
// machine, until SIGINT or SIGTERM.
#include <cstdio>

#include "cli.h"
#include "relay.h"

namespace orva3cli {

// Turns the command line into relay options, runs the relay until a stop signal, then reports its
// totals. Option errors return before a socket or thread is started. One variable, n, receives
// each parsed number and is copied into opt at once, before the next parse overwrites it. Stop
// signals must be blocked before start.
int cmd_relay(int argc, char **argv) {
  args a;
  std::string err;
  if (!parse_args(argc, argv, &a, &err)) return usage_error(err);
  if (!a.pos.empty()) return usage_error("relay takes no positional arguments");
  orva3relay::options opt;
  long long n = 0;
  if (!a.given("--listen") || !parse_number(a.value("--listen"), 0, 65535, &n))
    return usage_error("relay needs --listen PORT (0 picks a free port)");
  opt.listen_port = static_cast<int>(n);
  target to;
  // The port is checked on the raw text because parse_target would also take a plain HOST.
  if (!a.given("--to") || !names_port(a.value("--to"))) return usage_error("relay needs --to HOST:PORT");
  if (!parse_target(a.value("--to"), &to, &err)) return usage_error(err);
  opt.to_host = to.host;
  opt.to_port = to.port;
  if (a.values.count("--delay-ms")) {
    if (!parse_number(a.value("--delay-ms"), 0, 600000, &n)) return usage_error("bad --delay-ms value");
    opt.delay_ms = static_cast<int>(n);
  }
  if (a.values.count("--rate-mbit")) {
    if (!parse_number(a.value("--rate-mbit"), 1, 1000000, &n)) return usage_error("bad --rate-mbit value");
    opt.rate_mbit = static_cast<double>(n);
  }

  // Blocked before the threads start: they inherit the mask, so the
  // signals reach wait_for_stop_signal.
  block_stop_signals();

  orva3relay::relay r;
  if (!r.start(opt, &err)) return fail(k_local, "cannot relay: " + err);
  // Uses r.port(), not opt.listen_port, which is 0 when a free port was asked for.
  std::printf("orva3: relaying %s:%d to %s:%d (delay %d ms, rate %s)\n", opt.listen_bind.c_str(), r.port(),
              opt.to_host.c_str(), opt.to_port, opt.delay_ms,
              opt.rate_mbit > 0 ? (std::to_string(static_cast<long long>(opt.rate_mbit)) + " Mbit/s").c_str()
                                : "unlimited");
  // A piped stdout is buffered, so a waiting script would not see the address without this.
  std::fflush(stdout);
  wait_for_stop_signal();
  r.stop();
  orva3relay::stats s = r.counters();
  std::printf("orva3: stopped after %lld connections, %lld bytes up, %lld bytes down\n", s.accepted, s.bytes_up,
              s.bytes_down);
  return k_ok;
}

}  // namespace orva3cli
