// Streaming over real links: how a player's small sequential reads fare
// through the client over a slow link (the relay), against a server that
// answers late, and on loopback, each with "readahead" off and on, printed
// side by side with the ratio that matters and its target. With libavformat
// present, a full demux of a media file through the client beside a plain
// fetch of the same file.
//
// Usage: bench_stream [--quick]   (--quick shortens the long runs)
//        bench_stream --read-loop N [--readahead BYTES]
//            only N sequential 32 KiB reads on loopback, for counting the
//            client's system calls: the client runs on the main thread, the
//            server on others, so `strace -c` without -f sees the client.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench_net.h"
#include "orva3_server.h"
#include "orva3c.h"
#include "relay.h"

#ifdef BENCH_HAVE_AVFORMAT
#include "remote_avio.h"
extern "C" {
#include <libavutil/channel_layout.h>
}
#endif

namespace {

namespace fs = std::filesystem;
using steady = std::chrono::steady_clock;

constexpr long long k_big = 64ll << 20;
constexpr int k_player_read = 32 << 10;
constexpr const char *k_readahead = "4194304";

bool g_quick = false;

double since(steady::time_point t0) { return std::chrono::duration<double>(steady::now() - t0).count(); }

// ---- the served directory --------------------------------------------------

struct served_dir {
  std::string root;
  served_dir() {
    std::string tmpl = (fs::temp_directory_path() / "orva3-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    root = tmpl;
    std::vector<char> block(1 << 20);
    std::ofstream out(root + "/big.bin", std::ios::binary);
    for (long long off = 0; off < k_big; off += static_cast<long long>(block.size())) {
      for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((off + static_cast<long long>(i)) * 131 >> 7);
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  ~served_dir() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

struct server_at {
  orva3srv::server srv;
  server_at(const std::string &root, int delay_ms, orva3srv::dialect d = orva3srv::dialect::core) {
    orva3srv::options o;
    o.root = root;
    o.dia = d;
    o.fault.delay_ms = delay_ms;
    std::string err;
    if (!srv.start(o, &err)) {
      std::fprintf(stderr, "server: %s\n", err.c_str());
      std::abort();
    }
  }
  int port() const { return srv.port(); }
};

struct relay_to {
  orva3relay::relay r;
  relay_to(int port, int delay_ms, double rate_mbit) {
    orva3relay::options o;
    o.to_port = port;
    o.delay_ms = delay_ms;
    o.rate_mbit = rate_mbit;
    std::string err;
    if (!r.start(o, &err)) {
      std::fprintf(stderr, "relay: %s\n", err.c_str());
      std::abort();
    }
  }
  int port() const { return r.port(); }
};

// ---- the client ------------------------------------------------------------

// Whether this build of the library knows the "readahead" key.
bool readahead_supported() {
  bool ok = orva3c_config("readahead", "0") == 0;
  orva3c_config("readahead", nullptr);
  return ok;
}

// Connects, sets "readahead" and opens a file; false (with a message) on
// failure.
bool open_remote(int port, const char *readahead, const std::string &name) {
  orva3c_disconnect();
  if (orva3c_config("readahead", readahead) != 0 && std::strcmp(readahead, "0") != 0) return false;
  const std::string entry = "{\"FullName\":\"" + name + "\"}";
  if (orva3c_connect("127.0.0.1", port, 10000) < 0 || orva3c_open(entry.c_str()) != 0) {
    std::fprintf(stderr, "client: %s\n", orva3c_last_error());
    return false;
  }
  return true;
}

// Sequential reads of `chunk` bytes from 0 until `limit` bytes or `cap_s`
// seconds; MB/s (0 on failure).
double sequential(int port, const char *readahead, int chunk, long long limit, double cap_s) {
  if (!open_remote(port, readahead, "big.bin")) return 0;
  std::vector<char> buf(static_cast<size_t>(chunk));
  steady::time_point t0 = steady::now();
  long long pos = 0;
  while (pos < limit) {
    int n = orva3c_read_at(pos, buf.data(), chunk);
    if (n <= 0) {
      std::fprintf(stderr, "read at %lld: %d %s\n", pos, n, orva3c_last_error());
      return 0;
    }
    pos += n;
    if ((pos & ((4 << 20) - 1)) < chunk && since(t0) > cap_s) break;
  }
  double s = since(t0);
  orva3c_disconnect();
  return static_cast<double>(pos) / 1e6 / s;
}

// Reads of `size` bytes at random positions (the same ones every time) on
// one connection, in rounds that switch "readahead" off and on in turn, so
// that load from elsewhere on the machine falls on both alike; microseconds
// per read with it off and on (0 on failure).
void random_reads(int port, int size, int rounds, int per_round, bool ra, double *off_us, double *on_us) {
  *off_us = *on_us = 0;
  if (!open_remote(port, "0", "big.bin")) return;
  std::mt19937_64 rng(12345);
  std::vector<char> buf(static_cast<size_t>(size));
  double spent[2] = {0, 0};
  for (int r = 0; r < rounds; ++r)
    for (int on = 0; on < (ra ? 2 : 1); ++on) {
      orva3c_config("readahead", on ? k_readahead : "0");
      steady::time_point t0 = steady::now();
      for (int i = 0; i < per_round; ++i) {
        long long pos = static_cast<long long>(rng() % static_cast<uint64_t>(k_big - size));
        if (orva3c_read_at(pos, buf.data(), size) != size) {
          std::fprintf(stderr, "random read: %s\n", orva3c_last_error());
          return;
        }
      }
      spent[on] += since(t0);
    }
  orva3c_disconnect();
  *off_us = spent[0] * 1e6 / (rounds * per_round);
  if (ra) *on_us = spent[1] * 1e6 / (rounds * per_round);
}

// ---- a plain TCP copy: one request for the whole file ----------------------

void be32(unsigned char *p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (24 - 8 * i));
}
uint32_t get_be32(const unsigned char *p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// Handshake, OpenFile, then one ReadAt of the whole file received with
// large blocking receives: what the link carries at best. MB/s.
double plain_copy(int port) {
  int fd = connect_loopback(port);
  if (fd < 0) return 0;
  unsigned char b[64];
  be32(b, 3320);
  if (!send_all(fd, b, 4) || !recv_all(fd, b, 4)) return 0;
  std::vector<unsigned char> data(static_cast<size_t>(k_big));
  if (!recv_all(fd, data.data(), get_be32(b))) return 0;
  const std::string entry = "{\"FullName\":\"big.bin\"}";
  std::vector<unsigned char> req(8 + entry.size() + 16);
  be32(req.data(), 4);
  be32(req.data() + 4, static_cast<uint32_t>(entry.size()));
  std::memcpy(req.data() + 8, entry.data(), entry.size());
  unsigned char *r = req.data() + 8 + entry.size();
  be32(r, 10);
  be32(r + 4, static_cast<uint32_t>(k_big));
  std::memset(r + 8, 0, 8);
  steady::time_point t0 = steady::now();
  bool ok = send_all(fd, req.data(), req.size()) && recv_all(fd, data.data(), data.size());
  double s = since(t0);
  close(fd);
  return ok ? static_cast<double>(k_big) / 1e6 / s : 0;
}

// ---- the report ------------------------------------------------------------

struct row {
  std::string what, unit, off, on, ratio_text, target;
  int met = -1;  // -1 unknown, 0 missed, 1 met
};
std::vector<row> g_rows;

std::string num(double v, const char *fmt = "%.2f") {
  if (v <= 0) return "n/a";
  char b[64];
  std::snprintf(b, sizeof b, fmt, v);
  return b;
}

void add_row(const std::string &what, const std::string &unit, double off, double on, double ratio,
             const std::string &target, bool higher_is_better, double bound) {
  row r{what, unit, num(off), num(on), num(ratio, "%.3f"), target};
  if (ratio > 0) r.met = higher_is_better ? ratio >= bound : ratio <= bound;
  std::fprintf(stderr, "  %-44s off %-9s on %-9s ratio %s\n", what.c_str(), r.off.c_str(), r.on.c_str(),
               r.ratio_text.c_str());
  g_rows.push_back(r);
}

void print_table() {
  std::printf("\n%-46s %-7s %10s %10s %8s  %-28s %s\n", "scenario", "unit", "off", "on", "ratio", "target", "");
  for (const row &r : g_rows)
    std::printf("%-46s %-7s %10s %10s %8s  %-28s %s\n", r.what.c_str(), r.unit.c_str(), r.off.c_str(),
                r.on.c_str(), r.ratio_text.c_str(), r.target.c_str(),
                r.met < 0 ? "" : r.met ? "met" : "MISSED");
}

// ---- the scenarios ---------------------------------------------------------

void relay_link(const served_dir &dir, bool ra) {
  server_at srv(dir.root, 0);
  relay_to link(srv.port(), 10, 100);
  std::fprintf(stderr, "relay, 10 ms each way, 100 Mbit/s:\n");
  const double plain = plain_copy(link.port());
  const double off = sequential(link.port(), "0", k_player_read, k_big, g_quick ? 1.5 : 4);
  const double on = ra ? sequential(link.port(), k_readahead, k_player_read, g_quick ? k_big / 4 : k_big, 60) : 0;
  add_row("relay 10ms 100Mbit: plain copy", "MB/s", plain, plain, 1, "baseline", true, 0);
  g_rows.back().met = -1;
  add_row("relay 10ms 100Mbit: 32K seq / plain copy", "MB/s", off, on, plain > 0 ? on / plain : 0,
          ">= 0.80 of the plain copy", true, 0.80);
}

void late_server(const served_dir &dir, bool ra) {
  server_at srv(dir.root, 20);
  std::fprintf(stderr, "server answering 20 ms late:\n");
  const double off = sequential(srv.port(), "0", k_player_read, k_big, g_quick ? 1 : 2.5);
  const double on = ra ? sequential(srv.port(), k_readahead, k_player_read, g_quick ? k_big / 4 : k_big, 60) : 0;
  add_row("late server 20ms: 32K seq", "MB/s", off, on, on, ">= 40 MB/s with readahead", true, 40);
}

// Off and on runs taken in turn, so that load from elsewhere on the machine
// falls on both alike; the best of each.
void best_pair(int runs, bool higher, bool ra, const std::function<double(const char *)> &f, double *off,
               double *on) {
  *off = *on = 0;
  auto keep = [higher](double v, double *best) {
    if (v > 0 && (*best == 0 || (higher ? v > *best : v < *best))) *best = v;
  };
  for (int i = 0; i < runs; ++i) {
    keep(f("0"), off);
    if (ra) keep(f(k_readahead), on);
  }
}

void loopback(const served_dir &dir, bool ra) {
  std::fprintf(stderr, "loopback:\n");
  for (auto d : {orva3srv::dialect::core, orva3srv::dialect::cli}) {
    server_at srv(dir.root, 0, d);
    const std::string tag = std::string("loopback ") + orva3srv::dialect_name(d) + ": ";
    const int runs = g_quick ? 2 : 5;
    double off = 0, on = 0;
    best_pair(runs, true, ra, [&](const char *r) { return sequential(srv.port(), r, k_player_read, k_big, 60); },
              &off, &on);
    add_row(tag + "32K seq, on / off", "MB/s", off, on, off > 0 && on > 0 ? on / off : 0, ">= 1.5x off", true, 1.5);
    random_reads(srv.port(), 4096, g_quick ? 10 : 40, 250, ra, &off, &on);
    add_row(tag + "4K random, on / off", "us/read", off, on, off > 0 && on > 0 ? on / off : 0, "<= 1.1x off", false, 1.1);
  }
}

#ifdef BENCH_HAVE_AVFORMAT

// A film for the demuxer: uncompressed 256x160 video at 25 frames/s with
// 48 kHz stereo PCM, about 17.9 Mbit/s, `secs` seconds long. Uncompressed
// streams keep every packet valid without an encoder.
bool make_film(const std::string &path, const char *format, int secs) {
  AVFormatContext *oc = nullptr;
  if (avformat_alloc_output_context2(&oc, nullptr, format, path.c_str()) < 0) return false;
  AVStream *v = avformat_new_stream(oc, nullptr);
  AVStream *a = avformat_new_stream(oc, nullptr);
  v->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
  v->codecpar->codec_id = AV_CODEC_ID_RAWVIDEO;
  v->codecpar->format = AV_PIX_FMT_UYVY422;
  v->codecpar->width = 256;
  v->codecpar->height = 160;
  v->time_base = {1, 25};
  v->avg_frame_rate = {25, 1};
  a->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
  a->codecpar->codec_id = AV_CODEC_ID_PCM_S16LE;
  a->codecpar->sample_rate = 48000;
  av_channel_layout_default(&a->codecpar->ch_layout, 2);
  a->codecpar->bits_per_coded_sample = 16;
  a->codecpar->block_align = 4;
  a->time_base = {1, 48000};
  AVDictionary *opts = nullptr;
  av_dict_set(&opts, "allow_raw_vfw", "1", 0);
  bool ok = avio_open(&oc->pb, path.c_str(), AVIO_FLAG_WRITE) >= 0 && avformat_write_header(oc, &opts) >= 0;
  av_dict_free(&opts);
  AVPacket *p = av_packet_alloc();
  const int frame = 256 * 160 * 2, audio = 1920 * 4;
  for (int i = 0; ok && i < secs * 25; ++i) {
    ok = av_new_packet(p, frame) == 0;
    for (int k = 0; ok && k < frame; ++k) p->data[k] = static_cast<uint8_t>(k * 7 + i);
    p->stream_index = 0;
    p->pts = p->dts = i;
    p->duration = 1;
    p->flags |= AV_PKT_FLAG_KEY;
    av_packet_rescale_ts(p, {1, 25}, v->time_base);
    ok = ok && av_interleaved_write_frame(oc, p) >= 0;
    ok = ok && av_new_packet(p, audio) == 0;
    if (ok) std::memset(p->data, i & 0xFF, static_cast<size_t>(audio));
    p->stream_index = 1;
    p->pts = p->dts = static_cast<int64_t>(i) * 1920;
    p->duration = 1920;
    p->flags |= AV_PKT_FLAG_KEY;
    av_packet_rescale_ts(p, {1, 48000}, a->time_base);
    ok = ok && av_interleaved_write_frame(oc, p) >= 0;
  }
  ok = ok && av_write_trailer(oc) >= 0;
  av_packet_free(&p);
  avio_closep(&oc->pb);
  avformat_free_context(oc);
  return ok;
}

// A full demux (open, stream info, every packet) through the client with
// 32 KiB reads, or until cap_s seconds. Returns the media seconds covered
// per wall-clock second (× real time); *wall gets the wall time.
double demux(int port, const char *readahead, const std::string &name, double cap_s, double *wall) {
  *wall = 0;
  if (!open_remote(port, readahead, name)) return 0;
  remote_file rem;
  rem.size = orva3c_size();
  steady::time_point t0 = steady::now();
  auto *buf = static_cast<unsigned char *>(av_malloc(k_player_read));
  AVIOContext *io = avio_alloc_context(buf, k_player_read, 0, &rem, remote_read, nullptr, remote_seek);
  AVFormatContext *f = avformat_alloc_context();
  f->pb = io;
  f->flags |= AVFMT_FLAG_CUSTOM_IO;
  double media = 0;
  bool ok = avformat_open_input(&f, name.c_str(), nullptr, nullptr) >= 0 && avformat_find_stream_info(f, nullptr) >= 0;
  if (ok) {
    AVPacket *p = av_packet_alloc();
    int packets = 0;
    while (av_read_frame(f, p) >= 0) {
      if (p->pts != AV_NOPTS_VALUE)
        media = std::max(media, static_cast<double>(p->pts + p->duration) * av_q2d(f->streams[p->stream_index]->time_base));
      av_packet_unref(p);
      if (++packets % 64 == 0 && since(t0) > cap_s) break;
    }
    av_packet_free(&p);
  }
  *wall = since(t0);
  if (std::getenv("BENCH_STREAM_VERBOSE"))
    std::fprintf(stderr, "    %s readahead %s: %lld reads, %lld of them elsewhere than the last ended\n", name.c_str(),
                 readahead, rem.reads, rem.jumps);
  avformat_close_input(&f);
  av_freep(&io->buffer);
  avio_context_free(&io);
  orva3c_disconnect();
  return ok && *wall > 0 ? media / *wall : 0;
}

// The same demux reading the local file through libavformat's own I/O:
// what the demuxer costs by itself, the floor under any transport. Seconds.
double demux_local(const std::string &path) {
  steady::time_point t0 = steady::now();
  AVFormatContext *f = nullptr;
  bool ok = avformat_open_input(&f, path.c_str(), nullptr, nullptr) >= 0 && avformat_find_stream_info(f, nullptr) >= 0;
  if (ok) {
    AVPacket *p = av_packet_alloc();
    while (av_read_frame(f, p) >= 0) av_packet_unref(p);
    av_packet_free(&p);
  }
  avformat_close_input(&f);
  return ok ? since(t0) : 0;
}

// The whole file in 4 MiB reads with read-ahead off; seconds.
double fetch(int port, const std::string &name) {
  if (!open_remote(port, "0", name)) return 0;
  const int chunk = 4 << 20;
  std::vector<char> buf(static_cast<size_t>(chunk));
  steady::time_point t0 = steady::now();
  for (long long pos = 0, size = orva3c_size(); pos < size;) {
    int n = orva3c_read_at(pos, buf.data(), chunk);
    if (n <= 0) return 0;
    pos += n;
  }
  double s = since(t0);
  orva3c_disconnect();
  return s;
}

void demux_runs(const served_dir &dir, bool ra) {
  av_log_set_level(AV_LOG_QUIET);
  const int secs = g_quick ? 10 : 30;
  const std::pair<const char *, const char *> films[] = {{"film.mkv", "matroska"}, {"film.mov", "mov"}};
  for (auto [name, format] : films)
    if (!make_film(dir.root + "/" + name, format, secs)) {
      std::fprintf(stderr, "cannot write %s\n", name);
      return;
    }
  std::fprintf(stderr, "demux of a %d s film at 17.9 Mbit/s:\n", secs);
  server_at srv(dir.root, 0);
  server_at late(dir.root, 20);
  for (auto [name, format] : films) {
    const std::string tag = std::string("demux ") + format + ": ";
    const int runs = g_quick ? 2 : 5;
    // The fetch and both demuxes in turn, the best time of each.
    double plain = 0, w_off = 0, w_on = 0, local = 0;
    auto keep = [](double v, double *best) {
      if (v > 0 && (*best == 0 || v < *best)) *best = v;
    };
    for (int i = 0; i < runs; ++i) {
      double w = 0;
      keep(fetch(srv.port(), name), &plain);
      keep(demux_local(dir.root + "/" + name), &local);
      if (demux(srv.port(), "0", name, 60, &w) > 0) keep(w, &w_off);
      if (ra && demux(srv.port(), k_readahead, name, 60, &w) > 0) keep(w, &w_on);
    }
    std::fprintf(stderr, "  %s: fetch %.3f s, demux %.3f s off, %.3f s on, %.3f s from the local file\n", name,
                 plain, w_off, w_on, local);
    add_row(tag + "local file (no transport), time / 4M fetch", "x fetch", plain > 0 ? local / plain : 0,
            plain > 0 ? local / plain : 0, plain > 0 ? local / plain : 0, "reference: the demuxer alone", false, 0);
    g_rows.back().met = -1;
    add_row(tag + "loopback, time / 4M fetch", "x fetch", plain > 0 ? w_off / plain : 0,
            plain > 0 ? w_on / plain : 0, plain > 0 && w_on > 0 ? w_on / plain : 0, "<= 1.3x the 4M fetch", false, 1.3);
    double w = 0;
    double off = demux(late.port(), "0", name, g_quick ? 2 : 5, &w);
    double on = ra ? demux(late.port(), k_readahead, name, 60, &w) : 0;
    add_row(tag + "20ms-late server", "x real", off, on, on, ">= 20x real time", true, 20);
  }
}

#endif

// The read loop alone: N reads of 32 KiB from 0 on, wrapping at the end.
int read_loop(int reads, const char *readahead) {
  served_dir dir;
  server_at srv(dir.root, 0);
  if (!open_remote(srv.port(), readahead, "big.bin")) return 1;
  std::vector<char> buf(k_player_read);
  steady::time_point t0 = steady::now();
  for (long long i = 0, pos = 0; i < reads; ++i, pos = (pos + k_player_read) % k_big)
    if (orva3c_read_at(pos, buf.data(), k_player_read) != k_player_read) {
      std::fprintf(stderr, "read: %s\n", orva3c_last_error());
      return 1;
    }
  std::printf("%d reads of 32 KiB, readahead %s: %.3f s\n", reads, readahead, since(t0));
  orva3c_disconnect();
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  int loop = 0;
  const char *readahead = "0";
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--quick")) {
      g_quick = true;
    } else if (!std::strcmp(argv[i], "--read-loop") && i + 1 < argc) {
      loop = std::atoi(argv[++i]);
    } else if (!std::strcmp(argv[i], "--readahead") && i + 1 < argc) {
      readahead = argv[++i];
    } else {
      std::fprintf(stderr, "usage: bench_stream [--quick] | --read-loop N [--readahead BYTES]\n");
      return 2;
    }
  }
  if (loop > 0) return read_loop(loop, readahead);
  orva3c_config("max_read", nullptr);
  const bool ra = readahead_supported();
  std::fprintf(stderr, "readahead %s in this build; \"on\" is readahead %s\n", ra ? "available" : "NOT available",
               k_readahead);
  served_dir dir;
  relay_link(dir, ra);
  late_server(dir, ra);
  loopback(dir, ra);
#ifdef BENCH_HAVE_AVFORMAT
  demux_runs(dir, ra);
#else
  std::fprintf(stderr, "built without libavformat: no demux runs\n");
#endif
  print_table();
  return 0;
}
