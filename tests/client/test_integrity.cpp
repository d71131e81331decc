// The client as a media player uses it on a real network, against a
// scripted server over TCP on 127.0.0.1: late replies, timer signals, a
// second thread that reconnects, a host that cancels a blocked read, and a
// server that restarts under a read. Whatever happens, a read that succeeds
// returns the file's own bytes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "client_fixture.h"
#include "file_server.h"

namespace {

using filesrv::file_server;
using filesrv::k_entry;
using filesrv::reply_plan;
using clock_type = std::chrono::steady_clock;

long long ms_since(clock_type::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - t0).count();
}

bool is_read(int32_t action) { return action == 10 || action == 2; }  // ReadAt, Read

bool same_bytes(const std::string &file, long long pos, const unsigned char *buf, int n) {
  return pos >= 0 && static_cast<size_t>(pos) + static_cast<size_t>(n) <= file.size() &&
         std::memcmp(file.data() + pos, buf, static_cast<size_t>(n)) == 0;
}

filesrv::options serving(int dialect, const std::string &file, int port = 0) {
  filesrv::options o;
  o.dialect = dialect;
  o.content = file;
  o.port = port;
  return o;
}

class Integrity : public client_test {
 protected:
  void SetUp() override {
    client_test::SetUp();
    orva3c_config("reconnect", nullptr);
  }
  void TearDown() override {
    client_test::TearDown();
    orva3c_config("reconnect", nullptr);
  }
  // Connects and opens the served file; false (with the failure recorded)
  // when either fails.
  static bool connect_and_open(int port, int timeout_ms, int dialect) {
    int d = orva3c_connect("127.0.0.1", port, timeout_ms);
    if (d != dialect) {
      orva3c_disconnect();
      return false;
    }
    return orva3c_open(k_entry) == 0;
  }
  // A server of `file`, connected to with the file open.
  static std::unique_ptr<file_server> serve_and_open(const std::string &file, int dialect = ORVA3C_DIALECT_CORE) {
    auto srv = std::make_unique<file_server>(serving(dialect, file));
    EXPECT_TRUE(connect_and_open(srv->port(), 2000, dialect)) << orva3c_last_error();
    return srv;
  }
  // Stops the server and starts one of `dialect` on the same port.
  static void restart(std::unique_ptr<file_server> &srv, int dialect, const std::string &file) {
    const int port = srv->port();
    srv.reset();
    srv = std::make_unique<file_server>(serving(dialect, file, port));
    EXPECT_TRUE(srv->listening()) << "port " << port << " taken meanwhile";
  }
};

class IntegrityDialect : public Integrity, public ::testing::WithParamInterface<int> {};

INSTANTIATE_TEST_SUITE_P(Dialects, IntegrityDialect,
                         ::testing::Values(ORVA3C_DIALECT_CORE, ORVA3C_DIALECT_CLI),
                         [](const auto &info) { return std::string(info.param == ORVA3C_DIALECT_CLI ? "cli" : "core"); });

// Read replies come at once, just before or just after the timeout, whole
// or with a pause in the middle. A late reply must never be taken as the
// answer to a later request.
TEST_P(IntegrityDialect, LateRepliesNeverComeBackAsData) {
  const int dialect = GetParam();
  const int timeout_ms = 20;
  const std::string file = filesrv::pattern(1 << 18, 7);
  std::mutex mu;
  std::mt19937 server_rng(12345);
  filesrv::options o = serving(dialect, file);
  o.pace = [&](int32_t action, int) {
    reply_plan p;
    if (!is_read(action)) return p;
    std::lock_guard<std::mutex> g(mu);
    unsigned kind = server_rng() % 3;  // at once, just before, just after
    int ms = kind == 0 ? 0 : kind == 1 ? timeout_ms / 2 + static_cast<int>(server_rng() % 5)
                                       : timeout_ms + 5 + static_cast<int>(server_rng() % 20);
    (server_rng() % 2 ? p.delay_ms : p.split_delay_ms) = ms;
    return p;
  };
  file_server srv(o);
  ASSERT_TRUE(srv.listening());

  // The host reconnects when the client tells it the connection is gone;
  // while the client says it is connected, the host goes on reading.
  std::mt19937 host_rng(99);
  std::vector<unsigned char> buf(8192);
  int good = 0, failed = 0, wrong = 0, reconnects = 0, kept = 0, odd = 0;
  for (int i = 0; i < 200; i++) {
    for (int tries = 0; !orva3c_is_connected() && tries < 50; tries++, reconnects++) {
      if (!connect_and_open(srv.port(), timeout_ms, dialect)) orva3c_disconnect();
    }
    ASSERT_EQ(1, orva3c_is_connected()) << "cannot reconnect: " << orva3c_last_error();
    long long pos = host_rng() % file.size();
    int count = 1 + static_cast<int>(host_rng() % buf.size());
    long long want = std::min<long long>(count, static_cast<long long>(file.size()) - pos);
    int r = orva3c_read_at(pos, buf.data(), count);
    if (r > 0) {
      good++;
      if (r > want || (dialect != ORVA3C_DIALECT_CLI && r != want) || !same_bytes(file, pos, buf.data(), r)) {
        if (wrong++ == 0) ADD_FAILURE() << "read " << i << " at " << pos << " returned " << r << " wrong bytes";
      }
    } else {
      failed++;
      odd += r != -3;
      kept += orva3c_is_connected();
    }
  }
  std::printf("[ figures  ] %d reads right, %d failed (%d kept the connection, %d not -3), %d wrong; %d reconnects\n",
              good, failed, kept, odd, wrong, reconnects);
  EXPECT_EQ(0, kept) << "a timed-out read ends the connection";
  EXPECT_EQ(0, odd) << "a late reply is a transport failure";
  EXPECT_EQ(0, wrong);
  EXPECT_GT(good, 0);
  EXPECT_GT(failed, 0) << "no reply came late: the test proved nothing";
}

// An empty handler installed without SA_RESTART: every wait may be cut
// short by the signal, and must go on with the time that remains.
volatile sig_atomic_t g_alarms = 0;
void on_alarm(int) { g_alarms = g_alarms + 1; }

struct interval_timer {
  struct sigaction old_action {};
  explicit interval_timer(int ms) {
    struct sigaction sa {};
    sa.sa_handler = on_alarm;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    sigaction(SIGALRM, &sa, &old_action);
    itimerval t{{0, ms * 1000}, {0, ms * 1000}};
    setitimer(ITIMER_REAL, &t, nullptr);
  }
  ~interval_timer() {
    itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    // Ignoring the signal first discards one still pending (valgrind may
    // deliver it late), which the restored default action would die of.
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    sigaction(SIGALRM, &ign, nullptr);
    sigaction(SIGALRM, &old_action, nullptr);
  }
};

TEST_P(IntegrityDialect, IntervalTimerSignalsDoNotFailReads) {
  const int dialect = GetParam();
  const int chunk = 4096, chunks = 200;
  const std::string file = filesrv::pattern(static_cast<size_t>(chunk) * chunks, 3);
  filesrv::options o = serving(dialect, file);
  o.pace = [](int32_t action, int) {
    reply_plan p;
    if (is_read(action)) {  // long enough for the 2 ms timer to cut into every wait
      p.delay_ms = 1;
      p.split_delay_ms = 1;
    }
    return p;
  };
  file_server srv(o);
  ASSERT_TRUE(srv.listening());
  g_alarms = 0;
  interval_timer timer(2);
  ASSERT_EQ(dialect, orva3c_connect("127.0.0.1", srv.port(), 2000)) << orva3c_last_error();
  ASSERT_EQ(0, orva3c_open(k_entry)) << orva3c_last_error();
  std::vector<unsigned char> buf(chunk);
  int wrong = 0;
  for (int i = 0; i < chunks; i++) {
    int r = orva3c_read_at(static_cast<long long>(i) * chunk, buf.data(), chunk);
    ASSERT_EQ(chunk, r) << "read " << i << ": " << orva3c_last_error();
    if (!same_bytes(file, static_cast<long long>(i) * chunk, buf.data(), r)) wrong++;
  }
  EXPECT_EQ(0, wrong) << "of " << chunks << " reads";
  std::printf("[ figures  ] %d timer signals during the reads\n", static_cast<int>(g_alarms));
  EXPECT_GT(g_alarms, 20) << "the timer did not fire: the test proved nothing";
}

// One thread reads while another disconnects and connects again: a read
// never runs on a connection it did not check, a handshake never sees file
// bytes.
TEST_P(IntegrityDialect, ReconnectingWhileAnotherThreadReads) {
  const int dialect = GetParam();
  const std::string file = filesrv::pattern(1 << 20, 5);
  file_server srv(serving(dialect, file));
  ASSERT_TRUE(srv.listening());
  ASSERT_EQ(dialect, orva3c_connect("127.0.0.1", srv.port(), 2000));
  std::atomic<bool> done{false};
  std::atomic<int> good{0}, wrong{0}, odd{0};
  std::thread reader([&] {
    std::mt19937 rng(3);
    std::vector<unsigned char> buf(16384);
    while (!done) {
      long long pos = rng() % file.size();
      int count = 1 + static_cast<int>(rng() % buf.size());
      int r = orva3c_read_at(pos, buf.data(), count);
      if (r > 0) {
        (r <= count && same_bytes(file, pos, buf.data(), r) ? good : wrong)++;
      } else if (r == -2) {  // not connected, or no file open yet on the new connection
        orva3c_open(k_entry);
        std::this_thread::yield();
      } else if (r != -3) {  // -3: cut short by the disconnect
        odd++;
      }
    }
  });
  std::vector<int> dialects;
  for (int i = 0; i < 200; i++) {
    orva3c_disconnect();
    dialects.push_back(orva3c_connect("127.0.0.1", srv.port(), 2000));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  done = true;
  reader.join();
  int bad_connects = 0;
  for (int d : dialects) bad_connects += d != dialect;
  std::printf("[ figures  ] %d reads right, %d wrong, %d odd results; %d of %zu connects wrong\n", good.load(),
              wrong.load(), odd.load(), bad_connects, dialects.size());
  EXPECT_EQ(0, bad_connects) << "every connect reports the server's real dialect";
  EXPECT_EQ(0, wrong.load());
  EXPECT_EQ(0, odd.load());
  EXPECT_GT(good.load(), 0);
}

// A read blocked on a server that stalls, or that dribbles one byte just
// inside each wait, ends soon after another thread disconnects or closes.
TEST_P(IntegrityDialect, DisconnectOrCloseCancelsABlockedRead) {
  const int dialect = GetParam();
  const std::string file = filesrv::pattern(1 << 16, 9);
  for (bool dribble : {false, true}) {
    for (bool by_close : {false, true}) {
      std::string where = std::string(dribble ? "dribbling" : "stalled") + " server, " +
                          (by_close ? "orva3c_close" : "orva3c_disconnect");
      SCOPED_TRACE(where);
      std::atomic<int> reads_seen{0};
      filesrv::options o = serving(dialect, file);
      o.pace = [&](int32_t action, int) {
        reply_plan p;
        if (is_read(action)) {
          reads_seen++;
          if (dribble) {
            p.dribble_ms = 20;  // 256 bytes take five seconds
          } else {
            p.stall = true;
          }
        }
        return p;
      };
      file_server srv(o);
      ASSERT_TRUE(srv.listening());
      ASSERT_EQ(dialect, orva3c_connect("127.0.0.1", srv.port(), 10000));
      ASSERT_EQ(0, orva3c_open(k_entry));
      int code = 0;
      std::string message;
      clock_type::time_point returned;
      std::thread reader([&] {
        unsigned char buf[256];
        code = orva3c_read_at(0, buf, sizeof buf);
        message = orva3c_last_error();
        returned = clock_type::now();
      });
      for (int i = 0; i < 500 && reads_seen == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));  // well inside its wait by now
      auto t0 = clock_type::now();
      if (by_close) {
        orva3c_close();
      } else {
        orva3c_disconnect();
      }
      long long call_ms = ms_since(t0);
      reader.join();
      long long latency = std::chrono::duration_cast<std::chrono::milliseconds>(returned - t0).count();
      std::printf("[ figures  ] %s: read ended %lld ms after the call, which took %lld ms\n", where.c_str(),
                  latency, call_ms);
      EXPECT_EQ(1, reads_seen.load());
      EXPECT_EQ(ORVA3C_E_IO, code);
      EXPECT_EQ("cancelled by disconnect", message);
      EXPECT_LT(latency, 5000) << "well before the 10 s timeout";
      EXPECT_LT(call_ms, 5000);
      EXPECT_EQ(0, orva3c_is_connected());
      unsigned char b[8];
      EXPECT_EQ(ORVA3C_E_STATE, orva3c_read_at(0, b, sizeof b));
      EXPECT_STREQ("not connected", orva3c_last_error());
    }
  }
}

// A host can also stop a connect whose server never answers the handshake.
TEST_F(Integrity, DisconnectCancelsAStalledHandshake) {
  std::atomic<int> handshakes{0};
  filesrv::options o = serving(ORVA3C_DIALECT_CORE, "");
  o.pace = [&](int32_t, int) {
    handshakes++;
    reply_plan p;
    p.stall = true;
    return p;
  };
  file_server srv(o);
  ASSERT_TRUE(srv.listening());
  int code = 0;
  std::string message;
  clock_type::time_point returned;
  std::thread connecting([&] {
    code = orva3c_connect("127.0.0.1", srv.port(), 10000);
    message = orva3c_last_error();
    returned = clock_type::now();
  });
  for (int i = 0; i < 500 && handshakes == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto t0 = clock_type::now();
  orva3c_disconnect();
  connecting.join();
  long long latency = std::chrono::duration_cast<std::chrono::milliseconds>(returned - t0).count();
  std::printf("[ figures  ] stalled handshake: connect ended %lld ms after the disconnect\n", latency);
  EXPECT_EQ(ORVA3C_E_IO, code);
  EXPECT_EQ("cancelled by disconnect", message);
  EXPECT_LT(latency, 5000) << "well before the 10 s timeout";
  EXPECT_EQ(0, orva3c_is_connected());
}

TEST_F(Integrity, ReconnectKeyRange) {
  const struct {
    const char *value;
    int result;
  } cases[] = {{"0", 0}, {"10", 0}, {"3", 0}, {nullptr, 0}, {"11", -1}, {"-1", -1}, {"99", -1}};
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.value ? tc.value : "NULL");
    EXPECT_EQ(tc.result, orva3c_config("reconnect", tc.value));
    if (tc.result) {
      EXPECT_STREQ("reconnect out of range (0..10)", orva3c_last_error());
    }
  }
}

// Each call that reconnects, across a restart of the server on the same
// port: the right answer, with the open file sent again as it was.
TEST_P(IntegrityDialect, ReconnectCarriesCallsAcrossAServerRestart) {
  const int dialect = GetParam();
  const std::string file = filesrv::pattern(1 << 16, 11);
  unsigned char buf[4096];
  const struct {
    const char *name;
    bool while_waiting;  // the server comes back while the call waits between attempts
    std::function<bool()> call;
  } cases[] = {
      {"read", false,
       [&] { return orva3c_read_at(8192, buf, sizeof buf) == 4096 && same_bytes(file, 8192, buf, 4096); }},
      {"read, server back later", true,
       [&] { return orva3c_read_at(100, buf, sizeof buf) == 4096 && same_bytes(file, 100, buf, 4096); }},
      {"folders", false, [] { return orva3c_folders() == 1; }},
      {"subtitles", false, [] { return std::string("[]") == orva3c_subtitles(k_entry); }},
      {"open", false, [] { return orva3c_open(k_entry) == 0 && orva3c_size() == 1 << 16; }},
  };
  ASSERT_EQ(0, orva3c_config("reconnect", "3"));
  auto srv = serve_and_open(file, dialect);
  const int port = srv->port();
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.name);
    std::thread later;
    if (tc.while_waiting) {
      srv.reset();
      later = std::thread([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        srv = std::make_unique<file_server>(serving(dialect, file, port));
      });
    } else {
      restart(srv, dialect, file);
    }
    bool ok = tc.call();
    if (later.joinable()) later.join();
    ASSERT_TRUE(srv->listening()) << "port " << port << " taken meanwhile";
    EXPECT_TRUE(ok) << orva3c_last_error();
    EXPECT_EQ(1, orva3c_is_connected());
    EXPECT_EQ(dialect, orva3c_dialect());
    std::vector<std::string> opens = srv->open_requests();
    ASSERT_FALSE(opens.empty()) << "the open file was not opened again";
    EXPECT_EQ(k_entry, opens.front());
  }
}

// Without "reconnect" a restart fails the call and ends the connection,
// and nothing reconnects behind the host's back.
TEST_F(Integrity, WithoutReconnectARestartEndsTheConnection) {
  const std::string file = filesrv::pattern(1 << 16, 13);
  auto srv = serve_and_open(file);
  restart(srv, ORVA3C_DIALECT_CORE, file);
  unsigned char buf[64];
  EXPECT_EQ(ORVA3C_E_IO, orva3c_read_at(0, buf, sizeof buf));
  EXPECT_STREQ("read failed", orva3c_last_error());
  EXPECT_EQ(0, orva3c_is_connected());
  EXPECT_EQ(ORVA3C_E_STATE, orva3c_read_at(0, buf, sizeof buf));
  EXPECT_STREQ("not connected", orva3c_last_error());
  EXPECT_EQ(0, srv->accepted());
}

// With the server gone for good the call fails once its attempts, 100, 200
// and 400 ms apart, are spent.
TEST_F(Integrity, ServerGoneForGoodFailsAfterItsAttempts) {
  ASSERT_EQ(0, orva3c_config("reconnect", "3"));
  auto srv = serve_and_open(filesrv::pattern(4096));
  const int port = srv->port();
  srv.reset();
  held_port gone(port);
  ASSERT_EQ(port, gone.port()) << "port " << port << " taken meanwhile";
  unsigned char buf[64];
  auto t0 = clock_type::now();
  int r = orva3c_read_at(0, buf, sizeof buf);
  long long waited = ms_since(t0);
  std::printf("[ figures  ] failed after %lld ms\n", waited);
  EXPECT_EQ(ORVA3C_E_IO, r);
  EXPECT_EQ(0, orva3c_is_connected());
  EXPECT_GE(waited, 650) << "three attempts wait 100 + 200 + 400 ms";
  EXPECT_LT(waited, 8000);
  EXPECT_EQ(ORVA3C_E_STATE, orva3c_read_at(0, buf, sizeof buf));
}

TEST_F(Integrity, ServerBackWithAnotherDialectIsRefused) {
  ASSERT_EQ(0, orva3c_config("reconnect", "3"));
  const std::string file = filesrv::pattern(4096);
  auto srv = serve_and_open(file);
  restart(srv, ORVA3C_DIALECT_CLI, file);
  unsigned char buf[64];
  int r = orva3c_read_at(0, buf, sizeof buf);
  EXPECT_LT(r, 0);
  EXPECT_STREQ("server changed dialect on reconnect", orva3c_last_error());
  EXPECT_EQ(0, orva3c_is_connected());
  EXPECT_GE(srv->accepted(), 1);
  EXPECT_TRUE(srv->open_requests().empty()) << "nothing is opened on a server of another kind";
}

// Over the fake transport a failure part-way ends the connection too, and
// "reconnect" does nothing there.
TEST_F(Integrity, FakeTransportFailureEndsTheConnectionWithoutReconnecting) {
  ASSERT_EQ(0, orva3c_config("reconnect", "3"));
  ASSERT_EQ(1, connect_fake("{\"Version\":3}", wirebytes::u64(100)));
  ASSERT_EQ(0, orva3c_open(k_entry));
  orva3c_fake_fail_after(-1);
  unsigned char buf[16];
  EXPECT_EQ(ORVA3C_E_IO, orva3c_read_at(0, buf, sizeof buf));
  EXPECT_STREQ("read failed", orva3c_last_error());
  EXPECT_EQ(0, orva3c_is_connected());
  std::string sent = captured();
  EXPECT_EQ(std::string::npos, sent.find(wirebytes::action(3320), 4)) << "no second handshake";
}

}  // namespace
