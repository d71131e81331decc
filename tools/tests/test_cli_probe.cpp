// orva3 probe on media whose demuxer asks for more than the client reads at
// once: an MP3 with a 6 MiB picture in its ID3v2 tag, read in one request.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "cli_runner.h"
#include "sample_tree.h"

using orva3test::run_result;
using orva3test::sample_tree;

namespace {

void put_be32(std::string &s, uint32_t v) {
  for (int i = 3; i >= 0; --i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// ID3v2.3 with one APIC frame of `picture` bytes, then `frames` silent MPEG-1
// Layer III frames (128 kb/s, 44.1 kHz, mono).
std::string mp3_with_picture(size_t picture, int frames) {
  std::string body("\0image/png\0\x03\0", 14);
  body += "\x89PNG\r\n\x1a\n";
  body.append(picture, '\0');
  std::string frame = "APIC";
  put_be32(frame, static_cast<uint32_t>(body.size()));
  frame.append(2, '\0');
  frame += body;
  const uint32_t n = static_cast<uint32_t>(frame.size());
  std::string out = "ID3\x03";
  out.append(2, '\0');
  for (int shift : {21, 14, 7, 0}) out += static_cast<char>((n >> shift) & 0x7F);  // syncsafe size
  out += frame;
  for (int i = 0; i < frames; ++i) {
    out += "\xFF\xFB\x90\xC4";
    out.append(413, '\0');
  }
  return out;
}

TEST(CliProbe, SplitsADemuxerReadLargerThanTheClientReads) {
  if (!ORVA3_HAVE_PROBE) GTEST_SKIP() << "built without libavformat";
  sample_tree tree;
  std::ofstream(tree.root() + "/picture.mp3", std::ios::binary) << mp3_with_picture(6 << 20, 200);
  std::mutex mu;
  std::vector<std::string> log;
  auto opt = orva3test::options_for(tree);
  opt.log_requests = true;
  opt.log = [&](const std::string &l) {
    std::lock_guard<std::mutex> g(mu);
    log.push_back(l);
  };
  orva3test::running_server srv(opt);
  // Without read-ahead the server sees the probe's own reads.
  run_result r = orva3test::run_cli(
      ORVA3_CLI_PATH, {"probe", "--readahead", "0", "127.0.0.1:" + std::to_string(srv.port()), "picture.mp3"},
      tree.base());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("container: mp3"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("#0 audio: mp3, 44100 Hz, 1 channel"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("attached picture"), std::string::npos) << r.out;
  srv.get().stop();
  // The picture came in reads of the client's largest size and no larger.
  std::lock_guard<std::mutex> g(mu);
  int full = 0;
  for (const std::string &l : log) {
    if (l.find(" ReadAt ") == std::string::npos) continue;
    unsigned long long bytes = std::stoull(l.substr(l.find("\" ") + 2));
    EXPECT_LE(bytes, 4u << 20) << l;
    full += bytes == (4u << 20);
  }
  EXPECT_GE(full, 1);
}

// A server that cuts each connection five megabytes in, inside the picture:
// with reconnecting on (the default) the probe carries on over a new
// connection and reports the same file; with it off it fails, exit 5.
TEST(CliProbe, ReconnectCarriesTheProbePastALostConnection) {
  if (!ORVA3_HAVE_PROBE) GTEST_SKIP() << "built without libavformat";
  sample_tree tree;
  std::ofstream(tree.root() + "/picture.mp3", std::ios::binary) << mp3_with_picture(6 << 20, 200);
  auto opt = orva3test::options_for(tree);
  opt.fault.close_after = 5 << 20;
  orva3test::running_server srv(opt);
  const std::string addr = "127.0.0.1:" + std::to_string(srv.port());
  run_result on = orva3test::run_cli(ORVA3_CLI_PATH, {"probe", addr, "picture.mp3"}, tree.base());
  EXPECT_EQ(on.exit_code, 0) << on.err;
  EXPECT_NE(on.out.find("#0 audio: mp3, 44100 Hz, 1 channel"), std::string::npos) << on.out;
  run_result off = orva3test::run_cli(ORVA3_CLI_PATH, {"probe", addr, "picture.mp3", "--reconnect", "0"}, tree.base());
  EXPECT_EQ(off.exit_code, 5) << off.out << off.err;
  // The cause is reported, not what later reads on the ended connection say.
  EXPECT_NE(off.err.find("orva3: lost the connection to " + addr + " while reading picture.mp3"), std::string::npos)
      << off.err;
}

}  // namespace
