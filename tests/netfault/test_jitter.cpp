// A link that delays every frame by 0-200 ms (so it also reorders them):
// reads stay exact, and read-ahead is compared with the raw rate of one TCP
// stream over the same link. The rates are printed, not asserted. One TCP
// stream's rate over this link varies by up to ten times from one
// connection to the next, without a single retransmission (the sender's
// congestion control mistaking the jitter for queueing), so the two are
// measured in turns, several times, and their medians compared.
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
constexpr long long k_bytes = 4 << 20;  // of each measured transfer
constexpr int k_turns = 5;
// A transfer that falls into the link's slow mode is measured over this
// long at most, so that the scenario stays bounded.
constexpr double k_max_transfer_ms = 15000;
constexpr int k_blast_port = 3321;
constexpr int k_timeout_ms = 10000;

// Receives the file's first k_bytes (or what k_max_transfer_ms gives) from
// netfault_blast, which sends all of it; its rate in MB/s, 0 when the
// bytes were not the file's.
double raw_stream_rate() {
  const std::vector<unsigned char> &file = served(k_file);
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(k_blast_port);
  inet_pton(AF_INET, the_bed().server.c_str(), &a.sin_addr);
  std::vector<unsigned char> got(k_bytes);
  size_t have = 0;
  const auto t0 = clock::now();
  if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
    ssize_t n;
    while (have < got.size() && ms_since(t0) < k_max_transfer_ms &&
           (n = recv(s, got.data() + have, got.size() - have, 0)) > 0)
      have += static_cast<size_t>(n);
  }
  const double ms = ms_since(t0);
  close(s);
  const bool same = have > 0 && std::equal(got.begin(), got.begin() + static_cast<long>(have), file.begin());
  EXPECT_TRUE(same) << "the raw stream did not carry the file";
  return same ? mb_per_s(static_cast<long long>(have), ms) : 0;
}

// Reads the file's first `bytes` (or what k_max_transfer_ms gives) through
// the client with this much read-ahead; MB/s.
double client_rate(int readahead, long long bytes) {
  client_config cfg(k_timeout_ms, 0, readahead);
  if (!connect_and_open(k_file, k_timeout_ms)) return 0;
  sequential_reader r(k_file);
  const auto t0 = clock::now();
  int n = 1;
  while (r.pos() < bytes && ms_since(t0) < k_max_transfer_ms && (n = r.step()) > 0) {
  }
  const double ms = ms_since(t0);
  EXPECT_GT(n, 0) << "read failed at " << r.pos() << ": " << orva3c_last_error();
  return mb_per_s(r.pos(), ms);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string rates_text(const std::vector<double> &v) {
  std::string t;
  char one[16];
  for (double r : v) {
    std::snprintf(one, sizeof one, "%s%.2f", t.empty() ? "" : " ", r);
    t += one;
  }
  return t;
}

TEST(Jitter, ReadAheadKeepsTheLinkBusy) {
  ASSERT_TRUE(fault({"blast-start", std::to_string(k_blast_port), the_bed().root + "/" + k_file}));
  std::vector<double> link, ahead;
  for (int i = 0; i < k_turns; i++) {
    link.push_back(raw_stream_rate());
    ahead.push_back(client_rate(8 << 20, k_bytes));
  }
  // One request at a time is slow here: 1 MiB is enough to show it.
  const double plain = client_rate(0, 1 << 20);
  const double l = median(link), r = median(ahead);
  char line[400];
  std::snprintf(line, sizeof line,
                "jitter 0-200 ms, %d turns of 4 MiB each: one raw TCP stream %s MB/s (median %.2f); read-ahead 8 MiB %s "
                "MB/s (median %.2f) = %.0f %% of the link (target 80 %%: %s); without read-ahead (1 MiB) %.2f MB/s; "
                "all exact",
                k_turns, rates_text(link).c_str(), l, rates_text(ahead).c_str(), r, l > 0 ? 100 * r / l : 0.0,
                r >= 0.8 * l ? "held" : "not held", plain);
  report(line);
}

}  // namespace
}  // namespace netfault
