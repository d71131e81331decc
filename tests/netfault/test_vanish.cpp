// A server host that vanishes (nothing in or out: no FIN, no RST), in the
// middle of a read and while the connection is idle.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>

#include "bed.h"
#include "orva3c.h"

namespace netfault {
namespace {

constexpr const char *k_file = "media/big.bin";
constexpr int k_readahead = 8 << 20;
constexpr long long k_before = 16 << 20;
constexpr double k_margin_ms = 500;

// Ends a test with the host back, whatever it did to it.
class Vanish : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_TRUE(fault({"heal"})); }
};

// Reads the file up to upto with this configuration, then the host
// vanishes.
void read_then_vanish(sequential_reader &r, long long upto, int timeout) {
  ASSERT_TRUE(start_reading(r, upto, timeout));
  ASSERT_TRUE(fault({"vanish"}));
}

TEST_F(Vanish, MidReadFailsWithinTimeout) {
  constexpr int timeout = 2000;
  client_config cfg(timeout, 0, k_readahead);
  sequential_reader r(k_file);
  ASSERT_NO_FATAL_FAILURE(read_then_vanish(r, k_before, timeout));
  const auto gone = clock::now();
  int n = 0;
  while (!r.done() && (n = r.step()) > 0) {
  }
  const double took = ms_since(gone);
  EXPECT_EQ(ORVA3C_E_IO, n) << orva3c_last_error();
  EXPECT_EQ(0, orva3c_is_connected());
  const double bound = timeout + 1000;
  EXPECT_LE(took, bound);
  char line[160];
  std::snprintf(line, sizeof line, "vanished mid-read: the read failed %.0f ms after (bound %.0f ms: timeout + 1 s)",
                took, bound);
  report(line);
}

TEST_F(Vanish, DisconnectFromAnotherThreadEndsTheRead) {
  // A timeout far beyond the test: only the disconnect ends the read.
  constexpr int timeout = 60000;
  client_config cfg(timeout, 0, k_readahead);
  sequential_reader r(k_file);
  ASSERT_NO_FATAL_FAILURE(read_then_vanish(r, k_before, timeout));
  int n = 0;
  clock::time_point returned;
  std::thread reader([&] {
    while (!r.done() && (n = r.step()) > 0) {
    }
    returned = clock::now();
  });
  // What was read ahead is used up in far less; the reader then waits.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  const auto t0 = clock::now();
  orva3c_disconnect();
  const double disconnect_took = ms_since(t0);
  reader.join();
  const double read_ended = ms_between(t0, returned);
  EXPECT_EQ(ORVA3C_E_IO, n);
  EXPECT_LE(disconnect_took, 50);
  EXPECT_LE(read_ended, 50);
  char line[200];
  std::snprintf(line, sizeof line,
                "vanished mid-read, disconnect from another thread: it returned in %.1f ms, the read ended %.1f ms "
                "after it was called (bound 50 ms)",
                disconnect_took, read_ended);
  report(line);
}

// A read on a connection that was idle when the host vanished, by the
// reconnect attempts configured: it fails within its bound.
class VanishIdle : public Vanish, public ::testing::WithParamInterface<int> {};

TEST_P(VanishIdle, NextCallFailsWithinBound) {
  constexpr int timeout = 1000;
  const int reconnect = GetParam();
  client_config cfg(timeout, reconnect, k_readahead);
  sequential_reader r(k_file);
  ASSERT_NO_FATAL_FAILURE(read_then_vanish(r, 1 << 20, timeout));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Far from the sequential run, so that nothing read ahead answers it.
  const auto t0 = clock::now();
  char buf[4096];
  const int n = orva3c_read_at(48 << 20, buf, sizeof buf);
  const double took = ms_since(t0);
  EXPECT_EQ(ORVA3C_E_IO, n);
  const double bound = unreachable_bound_ms(timeout, reconnect) + k_margin_ms;
  EXPECT_LE(took, bound);
  char line[160];
  std::snprintf(line, sizeof line, "vanished while idle, reconnect %d: the next read failed after %.0f ms (bound %.0f)",
                reconnect, took, bound);
  report(line);
}

INSTANTIATE_TEST_SUITE_P(Attempts, VanishIdle, ::testing::Values(0, 2));

// The host comes back with a restarted server: the connection it had is
// unknown to it, and with reconnect the next read reaches the new server.
TEST_F(Vanish, IdleThenRestartedServerIsReachedWithReconnect) {
  constexpr int timeout = 2000;
  client_config cfg(timeout, 2, k_readahead);
  sequential_reader r(k_file);
  ASSERT_NO_FATAL_FAILURE(read_then_vanish(r, 1 << 20, timeout));
  ASSERT_TRUE(fault({"server-stop"}));
  ASSERT_TRUE(fault({"server-start"}));
  ASSERT_TRUE(fault({"heal"}));
  const auto t0 = clock::now();
  EXPECT_GT(r.to_end(), 0) << orva3c_last_error();
  EXPECT_TRUE(r.done());
  char line[160];
  std::snprintf(line, sizeof line, "vanished while idle, back restarted, reconnect 2: the rest of the file read exact "
                "in %.0f ms", ms_since(t0));
  report(line);
}

// A connection whose peer vanished while it was idle is known dead before
// the host's next call: that call fails at once rather than after waiting
// its timeout for a reply that cannot come.
TEST_F(Vanish, IdleDeadPeerIsDetected) {
  constexpr int timeout = 2000;
  client_config cfg(timeout, 0, k_readahead);
  sequential_reader r(k_file);
  ASSERT_NO_FATAL_FAILURE(read_then_vanish(r, 1 << 20, timeout));
  // Idle for one timeout, then unanswered probes: known dead after about
  // a timeout and a second.
  std::this_thread::sleep_for(std::chrono::milliseconds(timeout + 2500));
  const auto t0 = clock::now();
  char buf[4096];
  const int n = orva3c_read_at(48 << 20, buf, sizeof buf);
  const double took = ms_since(t0);
  EXPECT_EQ(ORVA3C_E_IO, n);
  EXPECT_LE(took, 200) << "the call waited for a peer already known dead";
  char line[160];
  std::snprintf(line, sizeof line, "vanished while idle %d ms: the next read failed after %.0f ms (bound 200 ms)",
                timeout + 2500, took);
  report(line);
}

}  // namespace
}  // namespace netfault
