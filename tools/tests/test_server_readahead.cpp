// Read-ahead against the reference server: thousands of mixed reads return
// exactly the file's bytes; under every fault mode a read either returns
// the right bytes or fails and ends the connection, and nothing buffered is
// returned afterwards; the buffer stays within its bound and is freed.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <random>
#include <string>
#include <vector>

#include "captured_log.h"
#include "client_session.h"
#include "items_json.h"
#include "client_state.h"
#include "file.h"
#include "orva3c.h"
#include "relay.h"
#include "sample_tree.h"

using orva3srv::dialect;
using orva3test::captured_log;
using orva3test::sample_tree;

namespace {

// The record the orva3c_* functions work on.
client &rec = orva::default_client();

constexpr const char *k_big = "{\"FullName\":\"Music/big.bin\"}";
constexpr long long k_size = static_cast<long long>(sample_tree::k_big_size);

bool same_as_file(const unsigned char *p, long long pos, int n) {
  for (int i = 0; i < n; ++i)
    if (p[i] != sample_tree::pattern_byte(static_cast<uint64_t>(pos + i))) return false;
  return true;
}

// The most read-ahead may hold: the window plus one block.
size_t bound(unsigned readahead, unsigned max_read) {
  unsigned blk = std::max(1u, readahead / 2);
  return readahead + std::min(blk, max_read);
}

struct mix_case {
  const char *name;
  dialect d;
  unsigned readahead;
  unsigned max_read;
};

void PrintTo(const mix_case &c, std::ostream *os) { *os << c.name; }

class ReadAheadMix : public ::testing::TestWithParam<mix_case> {
 protected:
  void SetUp() override {
    srv_ = std::make_unique<orva3test::running_server>(orva3test::options_for(tree_, GetParam().d));
    ASSERT_EQ(orva3c_config("max_read", std::to_string(GetParam().max_read).c_str()), 0);
    ASSERT_EQ(orva3c_config("readahead", std::to_string(GetParam().readahead).c_str()), 0);
    ASSERT_GT(orva3c_connect("127.0.0.1", srv_->port(), 5000), 0) << orva3c_last_error();
    ASSERT_EQ(orva3c_open(k_big), 0) << orva3c_last_error();
  }
  void TearDown() override {
    orva3c_config("readahead", nullptr);
    orva3c_config("max_read", nullptr);
  }
  orva3test::client_guard guard_;
  sample_tree tree_;
  std::unique_ptr<orva3test::running_server> srv_;
};

// Sequential runs of varied lengths, seeks forward and back, reads that end
// at the end of the file and reads past it, with a browse and a subtitle
// fetch now and then between reads of a run: every byte is the file's, and
// the buffer never holds more than the window and one block.
TEST_P(ReadAheadMix, EveryByteIsTheFiles) {
  const mix_case &mc = GetParam();
  std::mt19937_64 rng(mc.readahead * 31 + static_cast<unsigned>(mc.d));
  auto below = [&](long long n) { return static_cast<long long>(rng() % static_cast<uint64_t>(n)); };
  std::vector<unsigned char> buf(mc.max_read);
  long long pos = 0;
  const size_t limit = bound(mc.readahead, mc.max_read);
  for (int i = 0; i < 2500; ++i) {
    switch (below(16)) {
      case 0: pos = below(k_size); break;                      // a seek
      case 1: pos = k_size - below(70000); break;              // near the end
      case 2: pos = k_size + below(1000); break;               // past it
      case 3: pos = std::max(0LL, pos - below(300000)); break; // back a little
      case 4: pos += below(200000); break;                     // skip ahead
      case 5:
        if (below(4) == 0) {
          ASSERT_EQ(orva3c_folders(), 3) << orva3c_last_error();
          ASSERT_STREQ(orva3c_subtitles(k_big), "[]");
        }
        break;
      default: break;  // sequential
    }
    const int count = static_cast<int>(1 + below(std::min<long long>(mc.max_read, below(4) ? 40000 : mc.max_read)));
    const long long from = std::min(std::max(0LL, pos), k_size);
    const int expect = static_cast<int>(std::min<long long>(count, k_size - from));
    const int n = orva3c_read_at(pos, buf.data(), count);
    ASSERT_EQ(n, expect) << "read " << i << " at " << pos << " of " << count << ": " << orva3c_last_error();
    ASSERT_TRUE(same_as_file(buf.data(), from, n)) << "read " << i << " at " << pos;
    if (n > 0) {
      ASSERT_EQ(orva3c_position(), from + n);
    }
    ASSERT_LE(file_read_held(rec), limit) << "read " << i;
    pos = from + n;
  }
  EXPECT_LE(file_read_peak(rec), limit);
  if (mc.readahead >= 4096) {
    EXPECT_GT(file_read_peak(rec), 0u) << "never read ahead";
  }
  orva3c_close();
  EXPECT_EQ(file_read_held(rec), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Windows, ReadAheadMix,
    ::testing::Values(mix_case{"core_256k", dialect::core, 256 << 10, 4 << 20},
                      mix_case{"cli_256k", dialect::cli, 256 << 10, 4 << 20},
                      mix_case{"store_odd", dialect::store, 100001, 4 << 20},
                      mix_case{"cli_capped_blocks", dialect::cli, 1 << 20, 48 << 10},
                      mix_case{"core_tiny", dialect::core, 3, 64 << 10}),
    [](const auto &info) { return std::string(info.param.name); });

class ReadAhead : public ::testing::Test {
 protected:
  void TearDown() override { orva3c_config("readahead", nullptr); }
  orva3test::client_guard guard_;
  sample_tree tree_;
};

TEST_F(ReadAhead, KeyTakesItsRange) {
  EXPECT_EQ(orva3c_config("readahead", "16777216"), 0);
  EXPECT_EQ(rec.readahead, 16777216u);
  EXPECT_EQ(orva3c_config("readahead", "16777217"), -1);
  EXPECT_STREQ(orva3c_last_error(), "readahead out of range (0..16MiB)");
  EXPECT_EQ(orva3c_config("readahead", "-1"), -1);
  EXPECT_EQ(rec.readahead, 16777216u);
  EXPECT_EQ(orva3c_config("readahead", "0"), 0);
  EXPECT_EQ(rec.readahead, 0u);
  EXPECT_EQ(orva3c_config("readahead", "4096"), 0);
  EXPECT_EQ(orva3c_config("readahead", nullptr), 0);
  EXPECT_EQ(rec.readahead, 0u);
}

// Freed on close, on disconnect and on a new open; a long sequential read
// holds at most the window and one block all the way.
TEST_F(ReadAhead, MemoryIsBoundedAndFreed) {
  orva3test::running_server srv(orva3test::options_for(tree_));
  constexpr unsigned k_window = 1 << 20;
  ASSERT_EQ(orva3c_config("readahead", std::to_string(k_window).c_str()), 0);
  std::vector<unsigned char> buf(32 << 10);
  auto read_some = [&](int reads) {
    for (int i = 0; i < reads; ++i) {
      long long pos = static_cast<long long>(i) * static_cast<long long>(buf.size());
      ASSERT_EQ(orva3c_read_at(pos, buf.data(), static_cast<int>(buf.size())), static_cast<int>(buf.size()));
      ASSERT_LE(file_read_held(rec), bound(k_window, 4 << 20));
    }
    EXPECT_GT(file_read_held(rec), 0u);
  };
  ASSERT_GT(orva3c_connect("127.0.0.1", srv.port(), 5000), 0);
  ASSERT_EQ(orva3c_open(k_big), 0);
  read_some(90);
  EXPECT_GE(file_read_peak(rec), size_t{k_window / 2});
  ASSERT_EQ(orva3c_open("{\"FullName\":\"readme.txt\"}"), 0);
  EXPECT_EQ(file_read_held(rec), 0u);
  ASSERT_EQ(orva3c_open(k_big), 0);
  read_some(5);
  orva3c_disconnect();
  EXPECT_EQ(file_read_held(rec), 0u);
  ASSERT_GT(orva3c_connect("127.0.0.1", srv.port(), 5000), 0);
  ASSERT_EQ(orva3c_open(k_big), 0);
  read_some(5);
  orva3c_close();
  EXPECT_EQ(file_read_held(rec), 0u);
}

// A random read never sets read-ahead going: only the sequential detector
// does.
TEST_F(ReadAhead, SeeksFetchNothingExtra) {
  orva3test::running_server srv(orva3test::options_for(tree_));
  ASSERT_EQ(orva3c_config("readahead", "1048576"), 0);
  ASSERT_GT(orva3c_connect("127.0.0.1", srv.port(), 5000), 0);
  ASSERT_EQ(orva3c_open(k_big), 0);
  unsigned char b[4096];
  for (long long pos : {500000LL, 10LL, 2000000LL, 1000LL, 3000000LL}) {
    ASSERT_EQ(orva3c_read_at(pos, b, sizeof b), 4096);
    EXPECT_TRUE(same_as_file(b, pos, 4096));
    EXPECT_EQ(file_read_held(rec), 0u);
  }
  // Two in a row: now it reads ahead.
  ASSERT_EQ(orva3c_read_at(3004096, b, sizeof b), 4096);
  EXPECT_GT(file_read_held(rec), 0u);
}

// The bytes each ReadAt of a request log sent: each log line ends
// "<bytes sent> <ms> ms".
std::vector<unsigned long long> read_at_sizes(captured_log &log) {
  std::vector<unsigned long long> sizes;
  for (const std::string &l : log.all()) {
    if (l.find(" ReadAt ") == std::string::npos) continue;
    const size_t ms = l.rfind(' ', l.rfind(" ms") - 1), sent = l.rfind(' ', ms - 1);
    sizes.push_back(std::stoull(l.substr(sent + 1, ms - sent - 1)));
  }
  return sizes;
}

// A link whose first bytes come in a burst far above its rate (a shaper's
// burst allowance, or a client held up by a loaded machine that then reads
// what piled up) must not make one block cover more than the link carries
// in a second (the aim is a quarter; an emulated or sanitized client
// measures coarsely): a reader waits for a whole block, so such a block
// stops a player or a progress display for seconds.
TEST_F(ReadAhead, ABurstAtTheStartDoesNotMakeTheBlocksHuge) {
  captured_log log;
  auto opt = orva3test::options_for(tree_);
  opt.log_requests = true;
  opt.log = [&log](const std::string &l) { log.add(l); };
  orva3test::running_server srv(opt);
  orva3relay::options ro;
  ro.to_port = srv.port();
  ro.delay_ms = 20;
  ro.rate_mbit = 8;  // 1 MB/s
  ro.burst_bytes = 256 << 10;
  orva3relay::relay link;
  std::string err;
  ASSERT_TRUE(link.start(ro, &err)) << err;
  ASSERT_EQ(orva3c_config("readahead", "4194304"), 0);
  ASSERT_GT(orva3c_connect("127.0.0.1", link.port(), 5000), 0) << orva3c_last_error();
  ASSERT_EQ(orva3c_open(k_big), 0) << orva3c_last_error();
  std::vector<unsigned char> buf(64 << 10);
  for (long long pos = 0; pos < k_size;) {
    const int n = orva3c_read_at(pos, buf.data(), static_cast<int>(buf.size()));
    ASSERT_GT(n, 0) << "at " << pos << ": " << orva3c_last_error();
    ASSERT_TRUE(same_as_file(buf.data(), pos, n)) << "at " << pos;
    pos += n;
  }
  orva3c_disconnect();
  const std::vector<unsigned long long> blocks = read_at_sizes(log);
  EXPECT_GT(blocks.size(), 1u);
  const unsigned long long largest = blocks.empty() ? 0 : *std::max_element(blocks.begin(), blocks.end());
  EXPECT_LE(largest, 1u << 20) << "a block of " << largest << " bytes over a 1 MB/s link";
}

// A layout that reads its start, looks at the end of a file larger than
// the window and comes back to where it was (MPEG-TS, for its duration)
// finds the blocks that came in unread before the look still there, also
// when a block is larger than the back buffer (a server slow per reply
// gets large ones): nothing is asked of the server twice. With a small
// window the run kept aside fills the room the look at the end needs: it
// gives up what the reader had passed, not what lies where it comes back.
class LookAtTheEnd : public ReadAhead, public ::testing::WithParamInterface<const char *> {};

TEST_P(LookAtTheEnd, AndBackAsksForNothingTwice) {
  captured_log log;
  auto opt = orva3test::options_for(tree_);
  opt.fault.delay_ms = 20;
  opt.log_requests = true;
  opt.log = [&log](const std::string &l) { log.add(l); };
  orva3test::running_server srv(opt);
  ASSERT_EQ(orva3c_config("readahead", GetParam()), 0);
  ASSERT_GT(orva3c_connect("127.0.0.1", srv.port(), 5000), 0) << orva3c_last_error();
  ASSERT_EQ(orva3c_open(k_big), 0) << orva3c_last_error();
  std::vector<unsigned char> buf(32 << 10);
  auto read_span = [&](long long from, long long to) {
    for (long long pos = from; pos < to;) {
      const int want = static_cast<int>(std::min<long long>(static_cast<long long>(buf.size()), to - pos));
      const int n = orva3c_read_at(pos, buf.data(), want);
      ASSERT_EQ(n, want) << "at " << pos << ": " << orva3c_last_error();
      ASSERT_TRUE(same_as_file(buf.data(), pos, n)) << "at " << pos;
      pos += n;
    }
  };
  read_span(0, 700000);
  read_span(k_size - 150000, k_size);
  read_span(700000, k_size);
  orva3c_disconnect();
  unsigned long long asked = 0;
  for (unsigned long long b : read_at_sizes(log)) asked += b;
  EXPECT_LE(asked, static_cast<unsigned long long>(k_size) * 105 / 100) << "of a file of " << k_size << " bytes";
}

INSTANTIATE_TEST_SUITE_P(Windows, LookAtTheEnd, ::testing::Values("1048576", "327680"),
                         [](const auto &info) { return std::string(info.param) == "1048576" ? "1MiB" : "320KiB"; });

// A disconnect from another thread ends a read that waits on a stalled
// server with blocks in flight, at once; nothing read ahead survives it.
TEST_F(ReadAhead, DisconnectCancelsAReadWithBlocksInFlight) {
  auto opt = orva3test::options_for(tree_);
  opt.fault.stall_after = 4 + static_cast<long long>(orva3srv::greeting_text(dialect::core).size()) + 8 + 700000;
  orva3test::running_server srv(opt);
  ASSERT_EQ(orva3c_config("readahead", "1048576"), 0);
  ASSERT_GT(orva3c_connect("127.0.0.1", srv.port(), 10000), 0);
  ASSERT_EQ(orva3c_open(k_big), 0);
  std::vector<unsigned char> buf(32 << 10);
  long long pos = 0;
  int n = 0;
  std::chrono::steady_clock::time_point cancelled_at{};
  std::thread canceller;
  // A block is used once it is in whole, so the reads stop at the start of
  // the block that the stall cuts: the disconnect is set off early enough
  // to find them blocked there, whatever the block sizes.
  for (;; pos += n) {
    if (pos >= 100000 && !canceller.joinable())
      canceller = std::thread([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        cancelled_at = std::chrono::steady_clock::now();
        orva3c_disconnect();
      });
    n = orva3c_read_at(pos, buf.data(), static_cast<int>(buf.size()));
    if (n <= 0) break;
    ASSERT_TRUE(same_as_file(buf.data(), pos, n)) << pos;
  }
  const auto ended = std::chrono::steady_clock::now();
  canceller.join();
  EXPECT_EQ(n, ORVA3C_E_IO);
  EXPECT_STREQ(orva3c_last_error(), "cancelled by disconnect");
  const double latency = std::chrono::duration<double>(ended - cancelled_at).count();
  EXPECT_LT(latency, 5.0) << "well before the 10 s timeout";
  std::printf("read ended %.1f ms after the disconnect\n", latency * 1e3);
  EXPECT_EQ(orva3c_is_connected(), 0);
  EXPECT_EQ(file_read_held(rec), 0u);
}

// With "reconnect", reads across connections that the server keeps closing
// part-way (with blocks in flight) still return exactly the file: each
// reconnect starts read-ahead afresh and nothing of the old connection is
// used.
TEST_F(ReadAhead, ReconnectDropsTheBufferAndReadsOn) {
  for (dialect d : {dialect::core, dialect::cli}) {
    auto opt = orva3test::options_for(tree_, d);
    opt.fault.close_after = 4 + static_cast<long long>(orva3srv::greeting_text(d).size()) + 16 + 900000;
    orva3test::running_server srv(opt);
    ASSERT_EQ(orva3c_config("readahead", "524288"), 0);
    ASSERT_EQ(orva3c_config("reconnect", "3"), 0);
    ASSERT_GT(orva3c_connect("127.0.0.1", srv.port(), 5000), 0);
    ASSERT_EQ(orva3c_open(k_big), 0);
    int code = 0;
    std::vector<unsigned char> got = orva3test::read_whole(32 << 10, &code);
    EXPECT_EQ(code, 0) << orva3c_last_error();
    ASSERT_EQ(static_cast<long long>(got.size()), k_size);
    EXPECT_TRUE(same_as_file(got.data(), 0, static_cast<int>(got.size())));
    EXPECT_GE(srv.get().accepted(), 4) << "the server closed the connection part-way several times";
    orva3c_config("reconnect", nullptr);
    orva3c_disconnect();
  }
}

// ---- fault modes -------------------------------------------------------------

constexpr int k_timeout_ms = 300;

// Fault byte counts are over what the server sends after its greeting.
struct fault_case {
  const char *name;
  dialect d;
  long long stall_after, close_after;
  bool garbage;
  int delay_ms;
};

void PrintTo(const fault_case &c, std::ostream *os) { *os << c.name; }

class ReadAheadFaults : public ::testing::TestWithParam<fault_case> {
 protected:
  void TearDown() override {
    orva3c_config("readahead", nullptr);
    orva3c_config("timeout_ms", nullptr);
  }
  orva3test::client_guard guard_;
  sample_tree tree_;
};

// Sequential 32 KiB reads with read-ahead on: every read that succeeds is
// exact; the first that fails has ended the connection, and the next read
// is refused without any byte.
TEST_P(ReadAheadFaults, SuccessIsExactAndFailureEndsTheConnection) {
  const fault_case &fc = GetParam();
  auto opt = orva3test::options_for(tree_, fc.d);
  const long long greeting = 4 + static_cast<long long>(orva3srv::greeting_text(fc.d).size());
  opt.fault.stall_after = fc.stall_after < 0 ? -1 : greeting + fc.stall_after;
  opt.fault.close_after = fc.close_after < 0 ? -1 : greeting + fc.close_after;
  opt.fault.garbage = fc.garbage;
  opt.fault.delay_ms = fc.delay_ms;
  orva3test::running_server srv(opt);
  ASSERT_EQ(orva3c_config("readahead", "1048576"), 0);
  // Connecting and opening wait longer (the delays are for the reads).
  ASSERT_GT(orva3c_connect("127.0.0.1", srv.port(), 5000), 0) << orva3c_last_error();
  const int opened = orva3c_open(k_big);
  ASSERT_EQ(orva3c_config("timeout_ms", std::to_string(k_timeout_ms).c_str()), 0);
  if (opened != 0) {
    // The garbage mode scrambles the size: nothing may be read then.
    EXPECT_TRUE(fc.garbage) << orva3c_last_error();
    unsigned char b[16];
    EXPECT_LT(orva3c_read_at(0, b, sizeof b), 0);
    EXPECT_EQ(file_read_held(rec), 0u);
    return;
  }
  std::vector<unsigned char> buf(32 << 10);
  const int reads = fc.delay_ms > 0 ? 12 : static_cast<int>(k_size / static_cast<long long>(buf.size())) + 1;
  int ok = 0;
  for (int i = 0; i < reads; ++i) {
    const long long pos = static_cast<long long>(i) * static_cast<long long>(buf.size());
    const auto t0 = std::chrono::steady_clock::now();
    const int n = orva3c_read_at(pos, buf.data(), static_cast<int>(buf.size()));
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (n >= 0) {
      ASSERT_EQ(n, static_cast<int>(std::min<long long>(buf.size(), k_size - pos)));
      ASSERT_TRUE(same_as_file(buf.data(), pos, n)) << "read " << i;
      ok++;
      continue;
    }
    // One wait at most per reply still ahead of this read's bytes, each
    // bounded by the timeout: well within ten timeouts on any machine.
    EXPECT_LT(secs, 10.0 * k_timeout_ms / 1000 + 2) << "read " << i;
    EXPECT_EQ(orva3c_is_connected(), 0) << "read " << i << ": " << orva3c_last_error();
    EXPECT_EQ(file_read_held(rec), 0u);
    EXPECT_EQ(orva3c_read_at(pos, buf.data(), static_cast<int>(buf.size())), ORVA3C_E_STATE);
    EXPECT_STREQ(orva3c_last_error(), "not connected");
    return;
  }
  EXPECT_TRUE(fc.stall_after < 0 && fc.close_after < 0) << "only " << ok << " reads, no failure";
}

INSTANTIATE_TEST_SUITE_P(
    Modes, ReadAheadFaults,
    ::testing::Values(fault_case{"stall_in_first_block", dialect::core, 200000, -1, false, 0},
                      fault_case{"stall_later", dialect::cli, 1500000, -1, false, 0},
                      fault_case{"close_in_first_block", dialect::cli, -1, 70000, false, 0},
                      fault_case{"close_later", dialect::core, -1, 2600000, false, 0},
                      fault_case{"close_at_a_block_end", dialect::core, -1, 8 + 32768 + 32768 + 524288, false, 0},
                      fault_case{"garbage_core", dialect::core, -1, -1, true, 0},
                      fault_case{"garbage_cli", dialect::cli, -1, -1, true, 0},
                      fault_case{"delay_under_timeout", dialect::core, -1, -1, false, k_timeout_ms - 40},
                      fault_case{"delay_over_timeout", dialect::cli, -1, -1, false, k_timeout_ms + 40}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
