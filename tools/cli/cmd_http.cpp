// orva3 http: serves a server's folders and files over HTTP, with a page to
// browse and play them, until SIGINT or SIGTERM. In a binary built without
// libmicrohttpd its help and option checks still work, and running it
// reports that it is not built in.
#include <cstdio>

#include "cli.h"
#ifdef ORVA3_HAVE_HTTP
#include "gateway.h"
#endif

namespace orva3cli {

int cmd_http(int argc, char **argv) {
  args a;
  std::string err;
  if (!parse_args(argc, argv, &a, &err)) return usage_error(err);
#ifndef ORVA3_HAVE_HTTP
  return fail(k_unsupported, "http is not built in (libmicrohttpd was not found at build time)");
#else
  target t;
  if (a.pos.size() != 1) return usage_error("http needs HOST[:PORT]");
  if (!parse_target(a.pos[0], &t, &err)) return usage_error(err);
  orva3http::options opt;
  if (a.values.count("--listen") && !orva3http::parse_listen(a.value("--listen"), &opt.listen))
    return usage_error("bad --listen value (ADDR:PORT, or [ADDR]:PORT for IPv6)");
  long long max_conns = opt.max_connections, readahead = opt.target.readahead, reconnect = opt.target.reconnect;
  if (a.values.count("--max-connections") && !parse_number(a.value("--max-connections"), 1, 100000, &max_conns))
    return usage_error("bad --max-connections value (1 or more)");
  if (a.values.count("--readahead") && !parse_number(a.value("--readahead"), 0, 16777216, &readahead))
    return usage_error("bad --readahead value (0..16777216)");
  if (a.values.count("--reconnect") && !parse_number(a.value("--reconnect"), 0, 10, &reconnect))
    return usage_error("bad --reconnect value (0..10)");
  opt.max_connections = static_cast<int>(max_conns);
  opt.target.host = t.host;
  opt.target.port = t.port;
  opt.target.readahead = readahead;
  opt.target.reconnect = static_cast<int>(reconnect);
  opt.log_requests = a.has("--log");

  block_stop_signals();  // before the gateway's threads start: they inherit the mask
  orva3http::gateway gw;
  if (!gw.start(opt, &err)) return fail(k_local, "cannot serve HTTP: " + err);
  std::printf("orva3: http gateway to %s on %s\n", host_port(t).c_str(), gw.url().c_str());
  std::fflush(stdout);
  wait_for_stop_signal();
  gw.stop();
  std::printf("orva3: stopped\n");
  return k_ok;
#endif
}

}  // namespace orva3cli
