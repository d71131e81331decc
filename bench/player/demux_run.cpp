/*
 * Runs and times one demuxing session and prints its figures as key=value words on stdout.
 * run_session takes player mode when seeks is above 0 and demux mode otherwise. Both open an
 * input, which hides whether bytes come through the orva3c calls behind a custom AVIOContext or
 * through libavformat's http protocol, and then pull packets with next_packet. The return value
 * becomes the exit code, so a session that could not do its work ends with 1.
 */
#include "demux_run.h"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "../remote_avio.h"
#include "orva3c.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace player {

namespace {

using steady = std::chrono::steady_clock;

constexpr int k_io_buffer = 32 << 10;  // what libavformat's own file and http I/O use
constexpr double k_play_s = 0.15;      // playback between two seeks

double ms_since(steady::time_point t0) { return std::chrono::duration<double, std::milli>(steady::now() - t0).count(); }

// CPU time of the whole process so far, all threads included; demux_mode subtracts an earlier
// reading to get its own share.
double cpu_s() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// An open demuxer over either transport.
class input {
 public:
  // The destructor closes after the figures are printed, so teardown is in none of them. It also
  // cleans up after an open that failed halfway.
  ~input() { close(); }
  bool open(const run_spec &s) {
    if (s.lib && !open_remote(s)) return false;
    f_ = avformat_alloc_context();
    std::string url = s.name;
    if (s.lib) {
      auto *buf = static_cast<unsigned char *>(av_malloc(k_io_buffer));
      // Read-only: the write flag is 0 and there is no write callback. The context keeps the
      // address of rem_, so this object must not move while open.
      io_ = avio_alloc_context(buf, k_io_buffer, 0, &rem_, remote_read, nullptr, remote_seek);
      f_->pb = io_;
      // Marks pb as the caller's, so avformat_close_input leaves it alone and close() has to free
      // it.
      f_->flags |= AVFMT_FLAG_CUSTOM_IO;
    } else {
      url = "http://127.0.0.1:" + std::to_string(s.port) + "/" + s.name;
    }
    // On failure libavformat frees the context and sets f_ to null, while io_ stays for close() to
    // release.
    if (avformat_open_input(&f_, url.c_str(), nullptr, nullptr) < 0) return false;
    return avformat_find_stream_info(f_, nullptr) >= 0;
  }
  AVFormatContext *fmt() const { return f_; }
  void close() {
    // The demuxer goes first because it still refers to io_. The buffer is freed through
    // io_->buffer, since libavformat may have replaced the one allocated in open. The pointers end
    // up null, so a second call frees nothing twice.
    avformat_close_input(&f_);
    if (io_) {
      av_freep(&io_->buffer);
      avio_context_free(&io_);
    }
    orva3c_disconnect();
  }

 private:
  bool open_remote(const run_spec &s) {
    orva3c_config("readahead", s.readahead.c_str());
    const std::string entry = "{\"FullName\":\"" + s.name + "\"}";
    if (orva3c_connect("127.0.0.1", s.port, 10000) < 0 || orva3c_open(entry.c_str()) != 0) {
      std::fprintf(stderr, "client: %s\n", orva3c_last_error());
      return false;
    }
    rem_.size = orva3c_size();
    return true;
  }
  AVFormatContext *f_ = nullptr;
  AVIOContext *io_ = nullptr;
  remote_file rem_;
};

// The next packet; false at the end or on failure. *media_s keeps the
// furthest media time seen.
bool next_packet(AVFormatContext *f, AVPacket *p, double *media_s) {
  if (av_read_frame(f, p) < 0) return false;
  // With a time base of 1/25, pts 50 and duration 1 end at 51/25 = 2.04 s. The maximum is needed
  // because pts can step back between streams or reordered frames. Packets without a pts leave the
  // figure as it was.
  if (p->pts != AV_NOPTS_VALUE)
    *media_s = std::max(*media_s, static_cast<double>(p->pts + p->duration) *
                                      av_q2d(f->streams[p->stream_index]->time_base));
  av_packet_unref(p);
  return true;
}

// Demuxes as fast as the transport allows for s seconds of wall time.
void play(AVFormatContext *f, AVPacket *p, double s) {
  double media = 0;
  const steady::time_point t0 = steady::now();
  // The clock is checked between packets, so one slow read can run past s.
  while (ms_since(t0) < s * 1e3 && next_packet(f, p, &media)) {
  }
}

// {12.5, 8} becomes "12.50,8.00". An empty list becomes "-", which session_result::list turns back
// into an empty one.
std::string joined(const std::vector<double> &v) {
  std::string out;
  char b[32];
  for (double x : v) {
    std::snprintf(b, sizeof b, "%s%.2f", out.empty() ? "" : ",", x);
    out += b;
  }
  return out.empty() ? "-" : out;
}

// Open to the first packet, then seeks to places spread over the file (the
// same for every transport), each followed by a little playback.
int player_mode(const run_spec &s) {
  // Taken before the input is opened, so start_ms covers connecting, probing the streams and the
  // first packet.
  const steady::time_point t0 = steady::now();
  input in;
  AVPacket *p = av_packet_alloc();
  double media = 0;
  if (!in.open(s) || !next_packet(in.fmt(), p, &media)) {
    av_packet_free(&p);
    return 1;
  }
  const double start_ms = ms_since(t0);
  AVFormatContext *f = in.fmt();
  // libavformat gives the duration in AV_TIME_BASE units; an unknown one counts as 10 s.
  const double duration = f->duration > 0 ? static_cast<double>(f->duration) / AV_TIME_BASE : 10;
  // The fixed seed repeats the same sequence of places in every run. In a 100 s file they fall
  // between 2 s and 95 s, which leaves media to play after each.
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> where(0.02, 0.95);
  std::vector<double> seek_ms;
  double browse_ms = 0;
  play(f, p, k_play_s);
  for (int i = 0; i < s.seeks; ++i) {
    const auto ts = static_cast<int64_t>(where(rng) * duration * AV_TIME_BASE);
    const steady::time_point t1 = steady::now();
    // The time of a seek includes reading the first packet after it. A failure ends the loop, so
    // seek_ms stays shorter than s.seeks and the function returns 1.
    if (av_seek_frame(f, -1, ts, AVSEEK_FLAG_BACKWARD) < 0 || !next_packet(f, p, &media)) break;
    seek_ms.push_back(ms_since(t1));
    play(f, p, k_play_s);
  }
  if (s.browse && s.lib) {
    const steady::time_point t1 = steady::now();
    // A failed listing leaves browse_ms at 0 and does not fail the session.
    if (orva3c_folders() >= 0) browse_ms = ms_since(t1);
    play(f, p, k_play_s);
  }
  av_packet_free(&p);
  std::printf("start_ms=%.2f seek_ms=%s browse_ms=%.2f\n", start_ms, joined(seek_ms).c_str(), browse_ms);
  return static_cast<int>(seek_ms.size()) == s.seeks ? 0 : 1;
}

// Open and demux every packet from the start (or until cap_s). The
// throughput counts from the first packet on (start-up is its own figure).
int demux_mode(const run_spec &s) {
  const double cpu0 = cpu_s();
  const steady::time_point t0 = steady::now();
  input in;
  AVPacket *p = av_packet_alloc();
  double media = 0;
  bool ok = in.open(s) && next_packet(in.fmt(), p, &media);
  const steady::time_point t1 = steady::now();
  // The read position after the first packet. If it is 1,000,000 here and 9,000,000 at the end,
  // flow_bytes is 8,000,000.
  const long long from = ok ? avio_tell(in.fmt()->pb) : 0;
  while (ok && next_packet(in.fmt(), p, &media))
    if (s.cap_s > 0 && ms_since(t0) > s.cap_s * 1e3) break;
  const double wall = ms_since(t0) / 1e3, flow = ms_since(t1) / 1e3;
  const long long bytes = ok ? avio_tell(in.fmt()->pb) : 0;
  av_packet_free(&p);
  std::printf("demux_s=%.4f bytes=%lld flow_s=%.4f flow_bytes=%lld media_s=%.3f cpu_s=%.4f\n", wall, bytes, flow,
              bytes - from, media, cpu_s() - cpu0);
  return ok ? 0 : 1;
}

}  // namespace

int run_session(const run_spec &s) {
  av_log_set_level(AV_LOG_QUIET);
  avformat_network_init();
  return s.seeks > 0 ? player_mode(s) : demux_mode(s);
}

}  // namespace player
