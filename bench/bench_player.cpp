// Streaming as a player uses it: files of the layouts players meet (MP4 with
// the index at the front and at the end, Matroska, MPEG-TS, FLAC) demuxed by
// libavformat through the library from the reference server and, in the same
// run, through libavformat's own http protocol from nginx, both behind the
// link simulator. Prints the library's figures beside HTTP's with the ratio
// and its target: time to the first packet, seek to the first packet
// (median and p95), demux throughput, client CPU and peak memory, a browse
// during playback, and, from a server that answers every reply 20 ms late,
// the full demux speed and the bytes the server sent per byte of the file.
// Every session runs in a child process of its own, so that its CPU time and
// peak RSS are the client's alone.
//
// Usage: bench_player [--quick] [--late-only] [--readahead BYTES]
//   --quick: short files, two layouts through the links, a few seeks (under
//   a minute); --late-only: only the server that answers late.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "household_nginx.h"
#include "orva3_server.h"
#include "player/child.h"
#include "player/media.h"
#include "relay.h"

namespace {

namespace fs = std::filesystem;
using player::media_file;
using player::run_spec;
using player::session_result;

struct config {
  bool quick = false;
  bool late_only = false;  // only the server that answers late
  std::string readahead = "4194304";
  int seeks() const { return quick ? 3 : 20; }
  double cap_s() const { return quick ? 2.0 : 0; }
};
config g_cfg;

// ---- the servers and links ---------------------------------------------------

struct orva_server {
  orva3srv::server srv;
  bool start(const std::string &root, int delay_ms) {
    orva3srv::options o;
    o.root = root;
    o.fault.delay_ms = delay_ms;
    std::string err;
    if (srv.start(o, &err)) return true;
    std::fprintf(stderr, "server: %s\n", err.c_str());
    return false;
  }
};

struct link_spec {
  const char *name;
  int delay_ms;      // each way
  double rate_mbit;  // each direction; 0 unlimited
  bool relayed;
};

// A relay in front of port, or none (loopback straight to the server).
class link_to {
 public:
  bool start(const link_spec &l, int port) {
    port_ = port;
    if (!l.relayed) return true;
    r_ = std::make_unique<orva3relay::relay>();
    orva3relay::options o;
    o.to_port = port;
    o.delay_ms = l.delay_ms;
    o.rate_mbit = l.rate_mbit;
    std::string err;
    if (!r_->start(o, &err)) {
      std::fprintf(stderr, "relay: %s\n", err.c_str());
      return false;
    }
    port_ = r_->port();
    return true;
  }
  int port() const { return port_; }
  long long bytes_down() const { return r_ ? r_->counters().bytes_down : 0; }

 private:
  std::unique_ptr<orva3relay::relay> r_;
  int port_ = 0;
};

// ---- figures -------------------------------------------------------------------

double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const double at = q * static_cast<double>(v.size() - 1);
  const size_t lo = static_cast<size_t>(at);
  const size_t hi = std::min(lo + 1, v.size() - 1);
  return v[lo] + (v[hi] - v[lo]) * (at - static_cast<double>(lo));
}

struct row {
  std::string what, unit, lib, http, ratio, target, verdict;
};
std::vector<row> g_rows;

std::string fmt(double v, const char *f = "%.1f") {
  char b[64];
  std::snprintf(b, sizeof b, f, v);
  return b;
}

// A row comparing the library with HTTP: met when ratio (lib / http) is at
// most (or, for higher-is-better, at least) bound; bound 0 is no target.
void compare(const std::string &what, const std::string &unit, double lib, double http, bool higher, double bound,
             const std::string &target) {
  const double ratio = http > 0 ? lib / http : 0;
  std::string verdict;
  if (bound > 0 && lib > 0 && http > 0) verdict = (higher ? ratio >= bound : ratio <= bound) ? "met" : "MISSED";
  g_rows.push_back({what, unit, fmt(lib), fmt(http), fmt(ratio, "%.2f"), target, verdict});
}

// A row of the library alone against an absolute bound.
void figure(const std::string &what, const std::string &unit, double v, bool higher, double bound,
            const std::string &target) {
  std::string verdict;
  if (bound > 0) verdict = (higher ? v >= bound : v <= bound) ? "met" : "MISSED";
  g_rows.push_back({what, unit, fmt(v, "%.2f"), "", "", target, verdict});
}

void print_table() {
  std::printf("\n%-60s %-8s %10s %10s %7s  %-26s %s\n", "scenario", "unit", "library", "http", "ratio", "target", "");
  for (const row &r : g_rows)
    std::printf("%-60s %-8s %10s %10s %7s  %-26s %s\n", r.what.c_str(), r.unit.c_str(), r.lib.c_str(), r.http.c_str(),
                r.ratio.c_str(), r.target.c_str(), r.verdict.c_str());
}

// What one transport did over one link, summed over the layouts.
struct tally {
  std::vector<double> start_ms, seek_ms, browse_ms;
  double bytes = 0, cpu_s = 0;
  long peak_kb = 0;
  void add_player(const session_result &r) {
    if (!r.ok) return;
    start_ms.push_back(r.num("start_ms"));
    for (double s : r.list("seek_ms")) seek_ms.push_back(s);
    if (r.num("browse_ms") > 0) browse_ms.push_back(r.num("browse_ms"));
  }
  void add_demux(const session_result &r) {
    if (!r.ok) return;
    bytes += r.num("bytes");
    flow_bytes += r.num("flow_bytes");
    flow_s += r.num("flow_s");
    cpu_s += r.cpu_s;
    peak_kb = std::max(peak_kb, r.peak_rss_kb);
  }
  double flow_bytes = 0, flow_s = 0;
  double mbit() const { return flow_s > 0 ? flow_bytes * 8 / 1e6 / flow_s : 0; }
  double cpu_per_mb() const { return bytes > 0 ? cpu_s * 1e3 / (bytes / 1e6) : 0; }
};

// ---- the scenarios -------------------------------------------------------------

run_spec spec_for(bool lib, int port, const media_file &m) {
  run_spec s;
  s.lib = lib;
  s.port = port;
  s.name = m.name;
  s.readahead = g_cfg.readahead;
  return s;
}

// Both transports over one kind of link, lib and http in turn per file so
// that load from elsewhere falls on both alike.
void over_link(const link_spec &l, int orva_port, int web_port, const std::vector<media_file> &files) {
  link_to lib_link, web_link;
  if (!lib_link.start(l, orva_port) || !web_link.start(l, web_port)) return;
  std::fprintf(stderr, "%s (library / http):\n", l.name);
  tally lib, http;
  for (const media_file &m : files) {
    tally file_lib, file_http;
    for (bool use_lib : {true, false}) {
      run_spec s = spec_for(use_lib, use_lib ? lib_link.port() : web_link.port(), m);
      s.seeks = g_cfg.seeks();
      s.browse = use_lib;
      const session_result played = player::run_child(s);
      s.seeks = 0;
      s.cap_s = g_cfg.cap_s();
      const session_result demuxed = player::run_child(s);
      for (tally *t : {use_lib ? &lib : &http, use_lib ? &file_lib : &file_http}) {
        t->add_player(played);
        t->add_demux(demuxed);
      }
    }
    std::fprintf(stderr,
                 "  %-9s first packet %.0f / %.0f ms, seek median %.0f / %.0f, p95 %.0f / %.0f, %.1f / %.1f Mbit/s\n",
                 m.layout.c_str(), quantile(file_lib.start_ms, 0.5), quantile(file_http.start_ms, 0.5),
                 quantile(file_lib.seek_ms, 0.5), quantile(file_http.seek_ms, 0.5), quantile(file_lib.seek_ms, 0.95),
                 quantile(file_http.seek_ms, 0.95), file_lib.mbit(), file_http.mbit());
  }
  const double rtt = 2.0 * l.delay_ms;
  const std::string tag = std::string(l.name) + ": ";
  if (l.relayed) {
    const double first_lib = quantile(lib.start_ms, 0.5), first_http = quantile(http.start_ms, 0.5);
    compare(tag + "time to the first packet (median)", "ms", first_lib, first_http, false,
            first_http > 0 ? (first_http + rtt) / first_http : 0, "<= http + 1 RTT");
    compare(tag + "seek + first packet, median", "ms", quantile(lib.seek_ms, 0.5), quantile(http.seek_ms, 0.5), false,
            1.0, "<= 1.0x http");
    compare(tag + "seek + first packet, p95", "ms", quantile(lib.seek_ms, 0.95), quantile(http.seek_ms, 0.95), false,
            1.2, "<= 1.2x http");
  }
  compare(tag + "demux throughput after the first packet", "Mbit/s", lib.mbit(), http.mbit(), true, 0.98,
          ">= 0.98x http");
  compare(tag + "client CPU per MB demuxed", "ms/MB", lib.cpu_per_mb(), http.cpu_per_mb(), false, 0, "on par");
  compare(tag + "client peak RSS", "MiB", static_cast<double>(lib.peak_kb) / 1024,
          static_cast<double>(http.peak_kb) / 1024, false, 0, "on par");
  if (l.relayed && !lib.browse_ms.empty()) {
    // Its own transfer is a short listing: well under a millisecond here.
    const double b = quantile(lib.browse_ms, 0.5);
    figure(tag + "browse during playback, in round trips", "RTT", b / rtt, false, 3.0, "<= 3 RTT + its transfer");
  }
}

// A full demux of every file from a server whose every reply is 20 ms late,
// through a pass-through relay that counts what the server sent.
void late_server(const std::string &root, const std::vector<media_file> &files) {
  orva_server late;
  if (!late.start(root, 20)) return;
  std::fprintf(stderr, "server answering 20 ms late:\n");
  for (const media_file &m : files) {
    link_to counter;
    if (!counter.start({"count", 0, 0, true}, late.srv.port())) return;
    run_spec s = spec_for(true, counter.port(), m);
    const session_result r = player::run_child(s);
    const double speed = r.num("demux_s") > 0 ? r.num("media_s") / r.num("demux_s") : 0;
    figure("20ms-late server, " + m.layout + ": full demux", "x real", speed, true, 60, ">= 60x real time");
    figure("20ms-late server, " + m.layout + ": bytes sent / file", "x file",
           static_cast<double>(counter.bytes_down()) / static_cast<double>(m.size), false, 1.05, "<= 1.05x the file");
  }
}

int run_all() {
  std::string tmpl = (fs::temp_directory_path() / "orva3-bench-player-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return 1;
  struct cleanup {
    std::string dir;
    ~cleanup() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } clean{tmpl};
  // The media, readable by nginx's workers, beside nginx's own scratch.
  const std::string root = tmpl + "/media", scratch = tmpl + "/nginx";
  const auto readable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                        fs::perms::others_read | fs::perms::others_exec;
  for (const std::string &d : {root, scratch}) fs::create_directory(d);
  fs::permissions(tmpl, readable);
  fs::permissions(root, readable);
  std::vector<media_file> files;
  std::fprintf(stderr, "making the media files...\n");
  if (!player::make_media(root, g_cfg.quick ? 8 : 30, g_cfg.quick ? 30 : 120, &files)) return 1;
  for (const media_file &m : files)
    std::fprintf(stderr, "  %-16s %-10s %lld bytes\n", m.name.c_str(), m.layout.c_str(), m.size);
  orva_server srv;
  nginx_server web(root, scratch, 1);
  if (!web.ok()) std::fprintf(stderr, "nginx did not start (is it installed? scripts/setup.sh)\n");
  if (!srv.start(root, 0) || !web.ok()) return 1;
  // The quick run takes the two layouts that differ most through the links.
  std::vector<media_file> linked = files;
  if (g_cfg.quick) linked = {files[1], files[2]};
  const link_spec links[] = {{"loopback", 0, 0, false},
                             {"relay 10ms 100Mbit", 10, 100, true},
                             {"relay 50ms 20Mbit", 50, 20, true}};
  if (!g_cfg.late_only)
    for (const link_spec &l : links) over_link(l, srv.srv.port(), web.port(), l.relayed ? linked : files);
  late_server(root, files);
  std::printf("library readahead %s; %d seeks per file; %s\n", g_cfg.readahead.c_str(), g_cfg.seeks(),
              g_cfg.quick ? "quick run (demux capped at 2 s per file)" : "full run");
  print_table();
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  run_spec child;
  if (player::parse_child_args(argc, argv, &child)) return player::run_session(child);
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--quick")) {
      g_cfg.quick = true;
    } else if (!std::strcmp(argv[i], "--late-only")) {
      g_cfg.late_only = true;
    } else if (!std::strcmp(argv[i], "--readahead") && i + 1 < argc) {
      g_cfg.readahead = argv[++i];
    } else {
      std::fprintf(stderr, "usage: bench_player [--quick] [--late-only] [--readahead BYTES]\n");
      return 2;
    }
  }
  return run_all();
}
