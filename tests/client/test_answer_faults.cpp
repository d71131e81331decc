// Servers that answer wrong in ways a real one may: a cli server that caps
// its Read answers, a core server that answers a ReadAt short, a server that
// loses the open file across a reconnect, and a cancel that lands while a
// reconnect's connection is being made. Whatever the answer, a read that
// succeeds returns the file's own bytes, a read inside the file returns at
// least one byte or fails, and a cancel is never lost.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client_fixture.h"
#include "file_server.h"
#include "client_state.h"

namespace {

using namespace wirebytes;
using clock_type = std::chrono::steady_clock;

constexpr size_t k_file_size = 8u << 20;
constexpr int k_read = 64 << 10;
const std::string &the_file() {
  static const std::string f = filesrv::pattern(k_file_size, 25);
  return f;
}

long long ms_since(clock_type::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - t0).count();
}

uint64_t be(const std::string &s) {
  uint64_t v = 0;
  for (char c : s) v = v << 8 | static_cast<unsigned char>(c);
  return v;
}

// How the scripted server departs from a correct one.
struct misbehaviour {
  int dialect = ORVA3C_DIALECT_CORE;
  uint32_t cap = 0;                  // cli: a Read answers at most this many bytes (0: as asked)
  std::set<int> short_replies;       // core: these ReadAt replies (counted from 0) lack their last bytes
  std::set<std::string> gone;        // file entries that OpenFile reports missing (cli)
};

// Serves the file on one connection as m says until the client closes or
// sends what this server does not speak. *readats counts ReadAt replies
// over every connection.
void serve(peer_conn &c, const misbehaviour &m, std::atomic<int> *readats) {
  const std::string &file = the_file();
  const bool cli = m.dialect == ORVA3C_DIALECT_CLI;
  uint64_t seek = 0;
  auto range = [&](uint64_t pos, uint64_t n) { return pos >= file.size() ? std::string() : file.substr(pos, n); };
  auto text = [&]() { return c.read(static_cast<size_t>(be(c.read(4)))); };
  for (;;) {
    const std::string act = c.read(4);
    if (act.size() != 4) return;
    std::string reply;
    switch (be(act)) {
      case 3320: reply = str(filesrv::greeting_for(m.dialect)); break;
      case 4: {  // OpenFile
        const std::string entry = text();
        if (!cli) continue;
        reply = u64(m.gone.count(entry) ? 0 : file.size());
        break;
      }
      case 1: reply = u64(file.size()); break;  // Size
      case 7: seek = be(c.read(8)); continue;   // Seek
      case 2: {                                 // Read
        const uint64_t n = be(c.read(4));
        const std::string data = range(seek, m.cap && n > m.cap ? m.cap : n);
        reply = u32(static_cast<uint32_t>(data.size())) + data;
        break;
      }
      case 10: {  // ReadAt
        const uint64_t n = be(c.read(4));
        reply = range(be(c.read(8)), n);
        if (m.short_replies.count(readats->fetch_add(1))) reply.resize(reply.size() - 100);
        break;
      }
      case 3: case 5: reply = str(filesrv::k_listing); break;  // Files, Folders
      case 6: case 9: text(); reply = str(filesrv::k_listing); break;
      case 8: text(); reply = str("[]"); break;  // Subtitle
      default: return;
    }
    if (!c.write(reply)) return;
  }
}

// Declared after the peer: the client lets go of the connection first, so
// that the peer's session ends at once.
struct disconnect_first {
  ~disconnect_first() { orva3c_disconnect(); }
};

class AnswerFaults : public ::testing::Test {
 protected:
  void SetUp() override { reset_client(); }
  void TearDown() override { reset_client(); }
  // Connects to port with the given read-ahead and opens entry.
  static void open_at(int port, const char *readahead, const char *entry = filesrv::k_entry) {
    ASSERT_EQ(0, orva3c_config("readahead", readahead));
    ASSERT_GT(orva3c_connect("127.0.0.1", port, 0), 0) << orva3c_last_error();
    ASSERT_EQ(0, orva3c_open(entry)) << orva3c_last_error();
  }
  std::atomic<int> readats_{0};
};

// ---- a cli server that caps its answers ------------------------------------

struct cap_case {
  uint32_t cap;
  const char *readahead;
};

class CappedAnswers : public AnswerFaults, public ::testing::WithParamInterface<cap_case> {};

// Sequential 64 KiB reads to the end: no read inside the file returns 0,
// every byte is the file's, and the reads cover the file exactly.
TEST_P(CappedAnswers, EveryReadInsideTheFileReturnsBytes) {
  misbehaviour m;
  m.dialect = ORVA3C_DIALECT_CLI;
  m.cap = GetParam().cap;
  loopback_peer peer([&](peer_conn &c) { serve(c, m, &readats_); });
  disconnect_first client_first;
  open_at(peer.port(), GetParam().readahead);
  std::vector<unsigned char> buf(k_read);
  long long pos = 0;
  int zero = 0, wrong = 0;
  while (pos < static_cast<long long>(k_file_size)) {
    const int n = orva3c_read_at(pos, buf.data(), k_read);
    ASSERT_GE(n, 0) << "at " << pos << ": " << orva3c_last_error();
    if (n == 0) {
      ++zero;
      break;  // as a player would: it takes this for the end of the file
    }
    if (std::memcmp(buf.data(), the_file().data() + pos, static_cast<size_t>(n)) != 0) ++wrong;
    pos += n;
  }
  EXPECT_EQ(0, zero) << "a read at " << pos << " of " << k_file_size << " returned 0";
  EXPECT_EQ(0, wrong);
  EXPECT_EQ(static_cast<long long>(k_file_size), pos);
  EXPECT_EQ(0, orva3c_read_at(pos, buf.data(), k_read));  // the true end still answers 0
}

INSTANTIATE_TEST_SUITE_P(Caps, CappedAnswers,
                         ::testing::Values(cap_case{64 << 10, "4194304"}, cap_case{128 << 10, "4194304"},
                                           cap_case{256 << 10, "4194304"}, cap_case{64 << 10, "1048576"},
                                           cap_case{64 << 10, "0"}),
                         [](const auto &info) {
                           return "cap" + std::to_string(info.param.cap) + "_readahead" + info.param.readahead;
                         });

// ---- a core server that answers short ---------------------------------------

class ShortCoreAnswers : public AnswerFaults, public ::testing::WithParamInterface<const char *> {};

// Three ReadAt replies come 100 bytes short. No read returns a wrong byte as
// success; a read may fail, and after connecting again (as a host does) the
// whole file is read right.
TEST_P(ShortCoreAnswers, NeverBecomeWrongBytes) {
  misbehaviour m;
  m.short_replies = {3, 8, 13};
  loopback_peer peer([&](peer_conn &c) { serve(c, m, &readats_); }, 8);
  disconnect_first client_first;
  orva3c_config("timeout_ms", "1000");
  open_at(peer.port(), GetParam());
  std::vector<unsigned char> buf(k_read);
  long long pos = 0;
  int wrong = 0, failed = 0;
  while (pos < static_cast<long long>(k_file_size) && failed < 6) {
    const int n = orva3c_read_at(pos, buf.data(), k_read);
    if (n <= 0) {
      ++failed;
      orva3c_disconnect();
      open_at(peer.port(), GetParam());
      continue;
    }
    if (std::memcmp(buf.data(), the_file().data() + pos, static_cast<size_t>(n)) != 0) ++wrong;
    pos += n;
  }
  EXPECT_EQ(0, wrong) << "reads that returned wrong bytes as success";
  EXPECT_EQ(static_cast<long long>(k_file_size), pos) << failed << " reads failed";
}

INSTANTIATE_TEST_SUITE_P(ReadAhead, ShortCoreAnswers, ::testing::Values("4194304", "1048576", "262144"),
                         [](const auto &info) { return std::string("readahead") + info.param; });

// ---- a reconnect that cannot reopen the file ---------------------------------

constexpr const char *k_a = "{\"FullName\":\"A.bin\"}";
constexpr const char *k_b = "{\"FullName\":\"B.bin\"}";

struct lost_file_case {
  const char *name;
  std::function<bool()> call;  // the call after the cut; true when it succeeded
  bool file_after;             // a file is open afterwards (B.bin)
};

void PrintTo(const lost_file_case &c, std::ostream *os) { *os << c.name; }

class LostFileOnReconnect : public AnswerFaults, public ::testing::WithParamInterface<lost_file_case> {};

// A.bin is open when the connection is cut, and gone when the client
// reconnects. A call that does not need A.bin still succeeds and the client
// stays connected; a read afterwards reports that no file is open.
TEST_P(LostFileOnReconnect, CallsThatDoNotNeedTheFileSucceed) {
  misbehaviour m;
  m.dialect = ORVA3C_DIALECT_CLI;
  int conn = 0;
  loopback_peer peer(
      [&](peer_conn &c) {
        if (conn++ > 0) return serve(c, m, &readats_);
        // First connection: open A.bin, then cut at the next request.
        const bool ok = c.handshake("OK") && be(c.read(4)) == 4 && c.read(static_cast<size_t>(be(c.read(4)))) == k_a &&
                        c.write(u64(k_file_size)) && be(c.read(4)) == 1 && c.write(u64(k_file_size));
        if (ok) c.read(4);
        m.gone.insert(k_a);
      },
      2);
  disconnect_first client_first;
  ASSERT_EQ(0, orva3c_config("reconnect", "2"));
  open_at(peer.port(), "0", k_a);
  EXPECT_TRUE(GetParam().call()) << orva3c_last_code() << " " << orva3c_last_error();
  EXPECT_EQ(1, orva3c_is_connected());
  unsigned char b[16];
  if (GetParam().file_after) {
    EXPECT_EQ(16, orva3c_read_at(0, b, sizeof b)) << orva3c_last_error();
  } else {
    EXPECT_EQ(ORVA3C_E_STATE, orva3c_read_at(0, b, sizeof b));
    EXPECT_STREQ("no open file", orva3c_last_error());
  }
}

bool open_b() { return orva3c_open(k_b) == 0 && orva3c_size() == k_file_size; }
bool list_folders() { return orva3c_folders() == 1; }
bool fetch_subtitles() { return std::strcmp(orva3c_subtitles(k_b), "[]") == 0 && orva3c_last_code() == 0; }

INSTANTIATE_TEST_SUITE_P(
    Calls, LostFileOnReconnect,
    ::testing::Values(lost_file_case{"OpenAnother", open_b, true}, lost_file_case{"Folders", list_folders, false},
                      lost_file_case{"Subtitles", fetch_subtitles, false}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace

// ---- a cancel while the reconnect's connection is made ------------------------

// The moment the reconnect's connection is made is when the client sets
// TCP_NODELAY on it: this program's setsockopt lets a test act there.
namespace {
std::atomic<bool> g_armed{false};
std::atomic<std::thread::id> g_armed_thread{};
std::function<void()> g_at_nodelay;
}  // namespace

extern "C" int setsockopt(int fd, int level, int name, const void *value, socklen_t len) {
  using real_fn = int (*)(int, int, int, const void *, socklen_t);
  static const auto real = reinterpret_cast<real_fn>(dlsym(RTLD_NEXT, "setsockopt"));
  if (level == IPPROTO_TCP && name == TCP_NODELAY && g_armed.load() &&
      g_armed_thread.load() == std::this_thread::get_id()) {
    g_armed = false;
    g_at_nodelay();
  }
  return real(fd, level, name, value, len);
}

namespace {

// The server cuts the connection under a read and then accepts the
// reconnect's connection without ever answering its handshake; the host
// disconnects at the moment that connection is made. The read ends at once
// as cancelled, and the disconnect does not wait for the timeout.
TEST_F(AnswerFaults, CancelAtTheReconnectsConnectIsNotLost) {
  int conn = 0;
  loopback_peer peer(
      [&](peer_conn &c) {
        if (conn++ > 0) return void(c.wait_closed(8000));
        const bool ok = c.handshake(filesrv::greeting_for(ORVA3C_DIALECT_CORE)) && be(c.read(4)) == 4 &&
                        !c.read(static_cast<size_t>(be(c.read(4)))).empty() && be(c.read(4)) == 1 &&
                        c.write(u64(k_file_size));
        if (ok) c.read(16);  // the ReadAt, left unanswered: the connection is cut
      },
      2);
  disconnect_first client_first;
  ASSERT_EQ(0, orva3c_config("reconnect", "1"));
  ASSERT_EQ(0, orva3c_config("timeout_ms", "3000"));
  open_at(peer.port(), "0");
  std::atomic<long long> disconnect_ms{-1};
  std::thread host;
  g_at_nodelay = [&] {
    const unsigned before = orva::default_client().cancels.load();
    host = std::thread([&] {
      const auto t0 = clock_type::now();
      orva3c_disconnect();
      disconnect_ms = ms_since(t0);
    });
    // The cancel has been made once the counter moved (disconnect then
    // waits for this read to let go of the connection).
    const auto t0 = clock_type::now();
    while (orva::default_client().cancels.load() == before && ms_since(t0) < 2000) std::this_thread::yield();
  };
  g_armed_thread = std::this_thread::get_id();
  g_armed = true;
  unsigned char b[16];
  const auto t0 = clock_type::now();
  const int n = orva3c_read_at(0, b, sizeof b);
  const long long read_ms = ms_since(t0);
  g_armed = false;
  if (host.joinable()) host.join();
  EXPECT_LT(n, 0);
  EXPECT_STREQ("cancelled by disconnect", orva3c_last_error());
  EXPECT_LT(read_ms, 1500) << "the read waited for the timeout";
  EXPECT_LT(disconnect_ms.load(), 1500);
  EXPECT_EQ(0, orva3c_is_connected());
}

}  // namespace
