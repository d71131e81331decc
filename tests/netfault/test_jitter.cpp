// A link that delays every frame by 0-200 ms (so it also reorders them):
// reads stay exact, and read-ahead is compared with the raw rate of one TCP
// stream over the same link. The rates are printed, not asserted.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "bed.h"
#include "orva3c.h"

namespace netfault {
namespace {

constexpr const char *k_file = "media/mid.bin";
constexpr int k_blast_port = 3321;
constexpr int k_timeout_ms = 10000;

// Receives the whole file from netfault_blast; its rate in MB/s, 0 when the
// bytes were not the file's.
double raw_stream_rate() {
  const std::vector<unsigned char> &file = served(k_file);
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(k_blast_port);
  inet_pton(AF_INET, the_bed().server.c_str(), &a.sin_addr);
  std::vector<unsigned char> got;
  got.reserve(file.size());
  const auto t0 = clock::now();
  if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
    std::vector<unsigned char> buf(1 << 20);
    ssize_t n;
    while ((n = recv(s, buf.data(), buf.size(), 0)) > 0) got.insert(got.end(), buf.begin(), buf.begin() + n);
  }
  const double ms = ms_since(t0);
  close(s);
  EXPECT_TRUE(got == file) << "the raw stream did not carry the file";
  return got == file ? mb_per_s(static_cast<long long>(got.size()), ms) : 0;
}

// Reads the file's first `bytes` through the client with this much
// read-ahead; MB/s.
double client_rate(int readahead, long long bytes) {
  client_config cfg(k_timeout_ms, 0, readahead);
  if (!connect_and_open(k_file, k_timeout_ms)) return 0;
  sequential_reader r(k_file);
  const auto t0 = clock::now();
  while (r.pos() < bytes && r.step() > 0) {
  }
  const double ms = ms_since(t0);
  EXPECT_GE(r.pos(), bytes) << "read failed at " << r.pos() << ": " << orva3c_last_error();
  return mb_per_s(r.pos(), ms);
}

TEST(Jitter, ReadAheadKeepsTheLinkBusy) {
  ASSERT_TRUE(fault({"blast-start", std::to_string(k_blast_port), the_bed().root + "/" + k_file}));
  const double link = raw_stream_rate();
  const double ahead = client_rate(8 << 20, 8 << 20);
  // One request at a time is slow here: 1 MiB is enough to show it.
  const double plain = client_rate(0, 1 << 20);
  char line[260];
  std::snprintf(line, sizeof line,
                "jitter 0-200 ms, 8 MiB: one raw TCP stream %.2f MB/s; read-ahead 8 MiB %.2f MB/s = %.0f %% of it "
                "(target 80 %%: %s); without read-ahead (1 MiB) %.2f MB/s; all exact",
                link, ahead, link > 0 ? 100 * ahead / link : 0.0, ahead >= 0.8 * link ? "held" : "not held", plain);
  report(line);
}

}  // namespace
}  // namespace netfault
