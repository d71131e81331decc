// Partitions: a short one in the middle of a read-ahead run, with and
// without reconnecting, and a long one during which every call must end
// within its bound.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "bed.h"
#include "orva3c.h"

namespace netfault {
namespace {

constexpr const char *k_file = "media/big.bin";
constexpr int k_readahead = 8 << 20;
constexpr long long k_before = 16 << 20;  // read before the partition starts
constexpr double k_margin_ms = 500;       // scheduling and the bed's own commands

TEST(Partition, ReadResumesAfterHealWithReconnect) {
  constexpr int timeout = 2000, reconnect = 3, partition = 3000;
  client_config cfg(timeout, reconnect, k_readahead);
  sequential_reader r(k_file);
  ASSERT_TRUE(start_reading(r, k_before, timeout));
  // The read that meets the partition waits, fails, reconnects once the link
  // is back and reads again: it returns after the heal.
  fault_window w({"partition"}, partition);
  double longest = 0;
  clock::time_point longest_end;
  while (!r.done()) {
    const auto t0 = clock::now();
    const int n = r.step();
    ASSERT_GT(n, 0) << "read at " << r.pos() << ": " << orva3c_last_error();
    if (ms_since(t0) > longest) {
      longest = ms_since(t0);
      longest_end = clock::now();
    }
  }
  // The longest read is the one that met the partition: it ended after the
  // heal, by at most one wait plus the back-off.
  const double after_heal = ms_between(w.healed(), longest_end);
  const double bound = timeout + backoff_total_ms(reconnect) + k_margin_ms;
  EXPECT_GT(after_heal, 0) << "no read waited for the heal";
  EXPECT_LE(after_heal, bound);
  char line[200];
  std::snprintf(line, sizeof line,
                "partition 3 s, reconnect 3: the read met it and ended %.0f ms after the heal (bound %.0f ms: "
                "timeout %d + back-off %.0f + margin %.0f); 64 MiB exact",
                after_heal, bound, timeout, backoff_total_ms(reconnect), k_margin_ms);
  report(line);
}

TEST(Partition, ReadFailsWithinTimeoutWithoutReconnect) {
  constexpr int timeout = 2000, partition = 3000;
  client_config cfg(timeout, 0, k_readahead);
  sequential_reader r(k_file);
  ASSERT_TRUE(start_reading(r, k_before, timeout));
  fault_window w({"partition"}, partition);
  int n = 0;
  while (!r.done() && (n = r.step()) > 0) {
  }
  const double failed_after = ms_since(w.on());
  EXPECT_EQ(ORVA3C_E_IO, n) << orva3c_last_error();
  EXPECT_EQ(0, orva3c_is_connected()) << "the connection is ended by the failure";
  const double bound = timeout + 1000;
  EXPECT_LE(failed_after, bound);
  char line[160];
  std::snprintf(line, sizeof line, "partition 3 s, reconnect 0: the read failed with %d %.0f ms after the partition "
                "began (bound %.0f ms: timeout + 1 s)", n, failed_after, bound);
  report(line);
}

// Every call during a long partition ends within its bound; the host
// connects again after a call has given up; the first call made once the
// link is back succeeds.
TEST(Partition, LongPartitionEveryCallBounded) {
  constexpr int timeout = 1000, reconnect = 2, partition = 30000;
  client_config cfg(timeout, reconnect, k_readahead);
  sequential_reader r(k_file);
  ASSERT_TRUE(start_reading(r, k_before, timeout));
  const double call_bound = unreachable_bound_ms(timeout, reconnect) + k_margin_ms;
  // A connect waits at most the timeout; the open after it is a call.
  const double connect_bound = timeout + k_margin_ms + call_bound;
  fault_window w({"partition"}, partition);
  double longest_call = 0, longest_connect = 0;
  int failures = 0, connects = 0;
  bool first_after_heal_checked = false;
  while (!r.done()) {
    const auto t0 = clock::now();
    const bool healed_before = w.is_healed();
    bool ok;
    if (!orva3c_is_connected()) {
      connects++;
      ok = orva3c_connect(the_bed().server.c_str(), the_bed().port, timeout) > 0 &&
           orva3c_open(entry_of(k_file).c_str()) == 0;
      longest_connect = std::max(longest_connect, ms_since(t0));
      EXPECT_LE(ms_since(t0), connect_bound) << "connect and open";
    } else {
      ok = r.step() > 0;
      longest_call = std::max(longest_call, ms_since(t0));
      EXPECT_LE(ms_since(t0), call_bound) << "read at " << r.pos();
    }
    if (!ok) failures++;
    if (healed_before && !first_after_heal_checked) {
      first_after_heal_checked = true;
      EXPECT_TRUE(ok) << "the first call after the heal: " << orva3c_last_error();
    }
    if (healed_before && !ok) break;
  }
  w.healed();
  EXPECT_TRUE(r.done()) << "stopped at " << r.pos() << ": " << orva3c_last_error();
  EXPECT_GT(failures, 0) << "the partition was never met";
  char line[300];
  std::snprintf(line, sizeof line,
                "partition %.0f s, timeout 1 s, reconnect 2: %d failed calls, longest read %.0f ms (bound %.0f), "
                "longest connect+open %.0f ms (bound %.0f, %d made); first call after the heal succeeded: %s",
                partition / 1000.0, failures, longest_call, call_bound, longest_connect, connect_bound, connects,
                first_after_heal_checked ? "yes" : "not reached");
  report(line);
}

struct syn_case {
  const char *name;
  std::vector<std::string> fault;
};

class DroppedSyn : public ::testing::TestWithParam<syn_case> {};

// A connect to a host whose SYNs or SYN-ACKs are lost ends at its timeout,
// however the kernel retries the SYN.
TEST_P(DroppedSyn, ConnectEndsAtItsTimeout) {
  constexpr int timeout = 1000;
  client_config cfg(timeout, 0, 0);
  ASSERT_TRUE(fault(GetParam().fault));
  const auto t0 = clock::now();
  const int rc = orva3c_connect(the_bed().server.c_str(), the_bed().port, timeout);
  const double took = ms_since(t0);
  ASSERT_TRUE(fault({"heal"}));
  EXPECT_EQ(ORVA3C_E_IO, rc);
  EXPECT_STREQ("connect failed", orva3c_last_error());
  EXPECT_GE(took, timeout - 50);
  EXPECT_LE(took, timeout + 300);
  char line[160];
  std::snprintf(line, sizeof line, "connect, %s: failed after %.0f ms (timeout %d, bound %d)", GetParam().name, took,
                timeout, timeout + 300);
  report(line);
  // The link back, the same call connects.
  EXPECT_GT(orva3c_connect(the_bed().server.c_str(), the_bed().port, timeout), 0) << orva3c_last_error();
}

INSTANTIATE_TEST_SUITE_P(Faults, DroppedSyn,
                         ::testing::Values(syn_case{"partition", {"partition"}},
                                           syn_case{"SYN lost", {"oneway", "to-server"}},
                                           syn_case{"SYN-ACK lost", {"oneway", "to-client"}}),
                         [](const auto &info) {
                           std::string n = info.param.name;
                           for (char &c : n)
                             if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                           return n;
                         });

}  // namespace
}  // namespace netfault
