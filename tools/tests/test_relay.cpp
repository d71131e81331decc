// The link simulator: forwards both ways exactly, keeps its delay and its
// rate, and cleans up every connection.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include "cli_runner.h"
#include "relay.h"
#include "sample_tree.h"

namespace {

using steady = std::chrono::steady_clock;

double seconds_since(steady::time_point t0) {
  return std::chrono::duration<double>(steady::now() - t0).count();
}

// Returns a listening loopback socket that the caller must close, or -1. The zeroed sin_port asks
// the kernel for a free port, so tests running side by side don't collide; getsockname then reads
// back the port it chose and must therefore come after bind. On failure *port is left as it was.
int listen_any(int *port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 16) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

// Returns a connected socket that the caller must close, or -1. Success means only that the kernel
// completed the connection; the listening program may not have accepted it yet, which is why some
// tests wait on the relay's counters.
int connect_to(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A receive bound: nothing here should wait longer than this.
void bound_receives(int fd) {
  // After 20 seconds without data recv returns -1. recv_pattern then gives false and the thread
  // running it can be joined, so a stalled relay fails a test instead of hanging it.
  timeval tv{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// Computes the byte at any offset, so sender and receiver need no shared buffer. It is the top
// byte of a wrapping 64-bit product: with seed 1, offset 0 gives 0x9E and offset 1 gives 0x3C. A
// different seed shifts the sequence, so tests give the two directions different seeds and crossed
// streams are noticed.
unsigned char byte_at(uint64_t i, uint64_t seed) {
  uint64_t x = (i + seed) * 0x9E3779B97F4A7C15ull;
  return static_cast<unsigned char>(x >> 56);
}

// Sends n pattern bytes in pieces of varying size, then shuts the write side.
bool send_pattern(int fd, uint64_t n, uint64_t seed) {
  // Must hold the largest piece. The step below yields at most 199998 + 1 = 199999 bytes, so a
  // change to that modulus has to be matched here.
  std::vector<unsigned char> buf(200000);
  uint64_t off = 0;
  size_t piece = 1;
  while (off < n) {
    size_t len = static_cast<size_t>(std::min<uint64_t>(n - off, piece));
    for (size_t i = 0; i < len; ++i) buf[i] = byte_at(off + i, seed);
    size_t done = 0;
    while (done < len) {
      // send may take only part of the piece, hence the loop. MSG_NOSIGNAL turns a write to a
      // closed connection into an error return; otherwise SIGPIPE would end the whole test
      // program.
      ssize_t w = send(fd, buf.data() + done, len - done, MSG_NOSIGNAL);
      if (w <= 0) return false;
      done += static_cast<size_t>(w);
    }
    off += len;
    // The sizes run 1, 8, 57, 400, 2801, 19608, 137257, 160804 and so on, mixing tiny and large
    // writes in a repeatable order.
    piece = piece * 7 % 199999 + 1;
  }
  // Only the write side is closed, so the same socket can go on receiving. recv_pattern at the far
  // end depends on this: without the end of stream it would wait until its receive bound and fail.
  return shutdown(fd, SHUT_WR) == 0;
}

// Receives until the end of the stream; true when it was exactly the pattern.
bool recv_pattern(int fd, uint64_t n, uint64_t seed, steady::time_point *last = nullptr) {
  std::vector<unsigned char> buf(65536);
  uint64_t off = 0;
  for (;;) {
    ssize_t r = recv(fd, buf.data(), buf.size(), 0);
    if (r < 0) return false;
    // A stream that ends early fails here, because off is still below n. One that runs too long
    // fails in the loop below, where off >= n is tested before the byte is compared.
    if (r == 0) return off == n;
    for (ssize_t i = 0; i < r; ++i)
      if (off >= n || buf[static_cast<size_t>(i)] != byte_at(off++, seed)) return false;
    // Marks the last data, not the end of the stream, so a rate worked out from it leaves out the
    // time taken to close.
    if (last) *last = steady::now();
  }
}

// A target that serves each connection with `fn` on its own thread.
class target {
 public:
  // The port is known before the thread starts, so port() can be used as soon as the constructor
  // returns. fn must not close the socket it is given: the wrapper does that once fn returns.
  explicit target(std::function<void(int)> fn) : fn_(std::move(fn)) {
    fd_ = listen_any(&port_);
    th_ = std::thread([this] {
      std::vector<std::thread> conns;
      for (;;) {
        int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) break;
        accepted_.fetch_add(1);
        // c is captured by value because the accept loop moves on to the next connection while
        // this thread still uses its own.
        conns.emplace_back([this, c] {
          bound_receives(c);
          fn_(c);
          close(c);
        });
      }
      // No handler outlives the accept thread, so destroying the target waits for them all.
      // Variables that a handler captures by reference must be declared before the target.
      for (std::thread &t : conns) t.join();
    });
  }
  ~target() {
    // Shutting down the listening socket wakes the blocked accept4 with an error, which ends the
    // loop. The descriptor is closed only after the join, since its number could otherwise be
    // reused while the thread still calls accept4 on it.
    shutdown(fd_, SHUT_RDWR);
    th_.join();
    close(fd_);
  }
  int port() const { return port_; }
  int accepted() const { return accepted_.load(); }

 private:
  std::function<void(int)> fn_;
  int fd_ = -1, port_ = 0;
  std::atomic<int> accepted_{0};
  std::thread th_;
};

orva3relay::options relay_to(int port, int delay_ms, double rate_mbit) {
  orva3relay::options o;
  o.to_port = port;
  o.delay_ms = delay_ms;
  o.rate_mbit = rate_mbit;
  return o;
}

// Waits (bounded) until the relay holds no connection.
bool drained(const orva3relay::relay &r) {
  // Polls every 5 ms, at most 2000 times, so it gives up after about 10 seconds. The counter is
  // read once more for the result.
  for (int i = 0; i < 2000 && r.counters().active != 0; ++i) usleep(5000);
  return r.counters().active == 0;
}

// The two amounts differ, so byte counters swapped between up and down can't pass.
constexpr uint64_t k_up = 1500000, k_down = 2300000;

struct link_case {
  const char *name;
  int delay_ms;
  double rate_mbit;
};

class RelayForwards : public ::testing::TestWithParam<link_case> {};

// Several connections at once, each carrying a pattern both ways at the same
// time with a half-close after it: every byte arrives, in order, and each end
// of stream is passed on.
TEST_P(RelayForwards, BothWaysExactly) {
  std::atomic<int> good{0};
  target t([&](int c) {
    // Sending needs its own thread. If both ends sent everything before reading, the buffers along
    // the way could fill up and both would block.
    std::thread sender([c] { send_pattern(c, k_down, 2); });
    if (recv_pattern(c, k_up, 1)) good.fetch_add(1);
    sender.join();
  });
  orva3relay::relay r;
  std::string err;
  ASSERT_TRUE(r.start(relay_to(t.port(), GetParam().delay_ms, GetParam().rate_mbit), &err)) << err;
  constexpr int k_conns = 3;
  std::atomic<int> client_good{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < k_conns; ++i)
    clients.emplace_back([&] {
      int fd = connect_to(r.port());
      // A failed connect leaves client_good one short, and the count checked after the joins
      // reports it.
      if (fd < 0) return;
      bound_receives(fd);
      std::thread sender([fd] { send_pattern(fd, k_up, 1); });
      if (recv_pattern(fd, k_down, 2)) client_good.fetch_add(1);
      sender.join();
      close(fd);
    });
  for (std::thread &c : clients) c.join();
  EXPECT_EQ(client_good.load(), k_conns);
  EXPECT_TRUE(drained(r));
  // The clients can finish before the target's handlers have counted their result, so this waits
  // for them, up to about 10 seconds.
  for (int i = 0; i < 2000 && good.load() < k_conns; ++i) usleep(5000);
  EXPECT_EQ(good.load(), k_conns);
  orva3relay::stats s = r.counters();
  EXPECT_EQ(s.accepted, k_conns);
  EXPECT_EQ(t.accepted(), k_conns);
  // Three connections make 4500000 bytes up and 6900000 down. The totals are exact, so a byte
  // counted twice or left out fails.
  EXPECT_EQ(s.bytes_up, static_cast<long long>(k_up * k_conns));
  EXPECT_EQ(s.bytes_down, static_cast<long long>(k_down * k_conns));
}

INSTANTIATE_TEST_SUITE_P(Links, RelayForwards,
                         ::testing::Values(link_case{"plain", 0, 0}, link_case{"delayed", 3, 0},
                                           link_case{"paced", 1, 400}),
                         [](const auto &info) { return std::string(info.param.name); });

// Both directions at once, each paced on its own: over a few megabytes the
// measured rate is within 10% of the configured one (the delay is taken off
// the elapsed time).
TEST(Relay, HonoursItsRateInEachDirection) {
  constexpr double k_rate = 40;  // Mbit/s
  constexpr int k_delay = 5;
  // 6 MiB is about 50.3 Mbit, so at 40 Mbit/s each direction takes about 1.26 seconds, long enough
  // for start-up effects to stay small against the 10% tolerance.
  constexpr uint64_t k_bytes = 6u << 20;
  std::atomic<double> up_rate{0};
  target t([&](int c) {
    std::thread sender([c] { send_pattern(c, k_bytes, 4); });
    steady::time_point t0 = steady::now(), last = t0;
    // The handler times the upward direction at the receiving end. If the pattern is wrong,
    // up_rate stays 0 and the comparison at the end fails.
    if (recv_pattern(c, k_bytes, 3, &last))
      up_rate = k_bytes * 8 / 1e6 / (std::chrono::duration<double>(last - t0).count() - k_delay / 1e3);
    sender.join();
  });
  orva3relay::relay r;
  std::string err;
  ASSERT_TRUE(r.start(relay_to(t.port(), k_delay, k_rate), &err)) << err;
  int fd = connect_to(r.port());
  ASSERT_GE(fd, 0);
  bound_receives(fd);
  steady::time_point t0 = steady::now(), last = t0;
  std::thread sender([fd] { send_pattern(fd, k_bytes, 3); });
  ASSERT_TRUE(recv_pattern(fd, k_bytes, 4, &last));
  sender.join();
  close(fd);
  const double down_rate =
      k_bytes * 8 / 1e6 / (std::chrono::duration<double>(last - t0).count() - k_delay / 1e3);
  EXPECT_TRUE(drained(r));
  // up_rate also serves as the finished flag: it is 0 until the handler stores a result, which may
  // come after the client is done.
  for (int i = 0; i < 2000 && up_rate.load() == 0; ++i) usleep(5000);
  EXPECT_NEAR(down_rate, k_rate, k_rate * 0.1);
  EXPECT_NEAR(up_rate.load(), k_rate, k_rate * 0.1);
  std::printf("measured %.2f Mbit/s down, %.2f Mbit/s up (configured %.0f)\n", down_rate, up_rate.load(), k_rate);
}

// A one-byte ping-pong: each round trip holds the byte once in each direction.
TEST(Relay, HoldsEachChunkForItsDelay) {
  constexpr int k_delay = 15, k_rounds = 8;
  target t([](int c) {
    unsigned char b;
    while (recv(c, &b, 1, 0) == 1)
      if (send(c, &b, 1, MSG_NOSIGNAL) != 1) break;
  });
  orva3relay::relay r;
  std::string err;
  ASSERT_TRUE(r.start(relay_to(t.port(), k_delay, 0), &err)) << err;
  int fd = connect_to(r.port());
  ASSERT_GE(fd, 0);
  bound_receives(fd);
  int one = 1;
  // Turns off Nagle's algorithm, so the client's one-byte writes aren't held back to be joined
  // with later data, which would add to the times measured.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  double slowest = 0, fastest = 1e9;
  for (int i = 0; i < k_rounds; ++i) {
    unsigned char b = static_cast<unsigned char>(i);
    steady::time_point t0 = steady::now();
    ASSERT_EQ(send(fd, &b, 1, MSG_NOSIGNAL), 1);
    ASSERT_EQ(recv(fd, &b, 1, 0), 1);
    // The value changes with each round, so a byte left over from an earlier round would not
    // match.
    EXPECT_EQ(b, static_cast<unsigned char>(i));
    double s = seconds_since(t0);
    slowest = std::max(slowest, s);
    fastest = std::min(fastest, s);
  }
  close(fd);
  // The lower bound is exact: 15 ms out and 15 ms back make at least 30 ms. The upper bound is
  // loose, since a busy machine may add any delay, and it catches only a stall.
  EXPECT_GE(fastest, 2 * k_delay / 1e3);
  EXPECT_LT(slowest, 5.0);
  std::printf("round trips %.1f..%.1f ms (delay %d ms each way)\n", fastest * 1e3, slowest * 1e3, k_delay);
  EXPECT_TRUE(drained(r));
}

// A target that is not there: the client's connection is closed at once and
// nothing stays open. Stopping ends connections that are still open.
TEST(Relay, CleansUpEveryConnection) {
  int port = 0;
  // Opening and closing a listener yields a port number that was free a moment ago, so the relay's
  // own connection attempt should be refused.
  int gone = listen_any(&port);
  ASSERT_GE(gone, 0);
  close(gone);  // nobody listens on port now
  orva3relay::relay r;
  std::string err;
  ASSERT_TRUE(r.start(relay_to(port, 0, 0), &err)) << err;
  int fd = connect_to(r.port());
  ASSERT_GE(fd, 0);
  bound_receives(fd);
  unsigned char b;
  // Both an orderly end (0) and an error such as a reset (-1) are accepted; what must not arrive
  // is data.
  EXPECT_LE(recv(fd, &b, 1, 0), 0);
  close(fd);
  EXPECT_TRUE(drained(r));
  r.stop();

  std::atomic<int> peer_saw_end{0};
  target idle([&](int c) {
    unsigned char x;
    // The handler sends nothing and reads until the end, so the connections stay open until the
    // relay is stopped.
    while (recv(c, &x, 1, 0) > 0) {
    }
    peer_saw_end.fetch_add(1);
  });
  orva3relay::relay r2;
  ASSERT_TRUE(r2.start(relay_to(idle.port(), 0, 0), &err)) << err;
  std::vector<int> fds;
  for (int i = 0; i < 3; ++i) fds.push_back(connect_to(r2.port()));
  // connect_to can return before the relay has taken the connection on. Stopping before all three
  // are active would test less than intended.
  for (int i = 0; i < 2000 && r2.counters().active < 3; ++i) usleep(5000);
  EXPECT_EQ(r2.counters().active, 3);
  steady::time_point t0 = steady::now();
  r2.stop();
  EXPECT_LT(seconds_since(t0), 5.0);
  // There is no drained() wait here on purpose: once stop() has returned, the count must already
  // be 0.
  EXPECT_EQ(r2.counters().active, 0);
  for (int f : fds) {
    bound_receives(f);
    EXPECT_LE(recv(f, &b, 1, 0), 0);
    close(f);
  }
  // The target's side of each connection was closed too.
  for (int i = 0; i < 2000 && peer_saw_end.load() < 3; ++i) usleep(5000);
  EXPECT_EQ(peer_saw_end.load(), 3);
}

// The same relay object is started again after each failure, so a refused start must not keep the
// next one from reporting its own error. The two dots in the host name make an empty label, which
// no valid DNS name has.
TEST(Relay, RefusesBadOptions) {
  orva3relay::relay r;
  std::string err;
  EXPECT_FALSE(r.start(relay_to(0, 0, 0), &err));
  EXPECT_EQ(err, "bad target port");
  EXPECT_FALSE(r.start(relay_to(9, -1, 0), &err));
  orva3relay::options o = relay_to(9, 0, 0);
  o.to_host = "unresolvable..host";
  EXPECT_FALSE(r.start(o, &err));
  EXPECT_EQ(err, "cannot resolve unresolvable..host");
}

#ifdef ORVA3_CLI_PATH

// mkdtemp writes the chosen name over the X characters, so the template has to be a writable array
// and not a pointer to a literal.
std::string temp_dir() {
  char tmpl[] = "/tmp/orva3-relay-XXXXXX";
  return mkdtemp(tmpl) ? tmpl : "/tmp";
}

// The command prints where it listens, relays, and stops on SIGTERM.
TEST(RelayCommand, RelaysUntilTerminated) {
  target t([](int c) { send_pattern(c, 100000, 9); });
  const std::string dir = temp_dir();
  orva3test::cli_child relay(ORVA3_CLI_PATH,
                             {"relay", "--listen", "0", "--to", "127.0.0.1:" + std::to_string(t.port()),
                              "--delay-ms", "2", "--rate-mbit", "100"},
                             dir);
  const std::string line = relay.first_line(10000);
  const std::string lead = "orva3: relaying 127.0.0.1:";
  // The port is parsed from just behind this lead, so the test stops here if the lead is
  // different. atoi ends at the first character that is not a digit.
  ASSERT_EQ(line.compare(0, lead.size(), lead), 0) << line;
  EXPECT_NE(line.find("to 127.0.0.1:" + std::to_string(t.port()) + " (delay 2 ms, rate 100 Mbit/s)"),
            std::string::npos)
      << line;
  const int port = std::atoi(line.c_str() + lead.size());
  int fd = connect_to(port);
  ASSERT_GE(fd, 0);
  bound_receives(fd);
  EXPECT_TRUE(recv_pattern(fd, 100000, 9));
  close(fd);
  // Sent after the client has received everything and closed, so the closing summary can be
  // checked for one connection, nothing up and 100000 bytes down.
  relay.signal(SIGTERM);
  orva3test::run_result res = relay.wait();
  EXPECT_EQ(res.exit_code, 0) << res.err;
  EXPECT_NE(res.out.find("orva3: stopped after 1 connections, 0 bytes up, 100000 bytes down"), std::string::npos)
      << res.out;
  rmdir(dir.c_str());
}

TEST(RelayCommand, RefusesABadCommandLine) {
  const std::string dir = temp_dir();
  // Each row has one fault: no --listen, no --to, a target without a port, a rate of 0, and a port
  // above 65535. The command refuses a rate of 0 although relay_to passes 0 to the library in
  // other tests.
  for (std::vector<std::string> args : {std::vector<std::string>{"relay", "--to", "127.0.0.1:1"},
                                        {"relay", "--listen", "0"},
                                        {"relay", "--listen", "0", "--to", "127.0.0.1"},
                                        {"relay", "--listen", "0", "--to", "127.0.0.1:1", "--rate-mbit", "0"},
                                        {"relay", "--listen", "70000", "--to", "127.0.0.1:1"}}) {
    orva3test::run_result res = orva3test::run_cli(ORVA3_CLI_PATH, args, dir);
    EXPECT_EQ(res.exit_code, 2) << args.back() << ": " << res.err;
  }
  rmdir(dir.c_str());
}

// The tool downloads through the relay with read-ahead at its default, off
// and at a value of its own; a value out of range is a usage error.
TEST(RelayCommand, GetReadsAheadThroughTheRelay) {
  orva3test::sample_tree tree;
  orva3test::running_server srv(orva3test::options_for(tree));
  orva3relay::relay r;
  std::string err;
  ASSERT_TRUE(r.start(relay_to(srv.port(), 2, 200), &err)) << err;
  const std::string addr = "127.0.0.1:" + std::to_string(r.port());
  const std::string out = tree.base() + "/got.bin";
  const std::vector<unsigned char> original = orva3test::sample_tree::read_file(tree.root() + "/Music/big.bin");
  // The empty row adds no option and so runs the default. The output path is the same each time,
  // so a later download has to replace the earlier file.
  for (std::vector<std::string> extra : {std::vector<std::string>{}, {"--readahead", "0"}, {"--readahead", "65536"}}) {
    std::vector<std::string> args = {"get", addr, "Music/big.bin", "-o", out};
    args.insert(args.end(), extra.begin(), extra.end());
    orva3test::run_result res = orva3test::run_cli(ORVA3_CLI_PATH, args, tree.base());
    ASSERT_EQ(res.exit_code, 0) << res.err;
    EXPECT_TRUE(orva3test::sample_tree::read_file(out) == original) << (extra.empty() ? "default" : extra[1]);
  }
  // Each value is exactly one above its limit, because the expected message is built by
  // subtracting 1: 11 gives "(0..10)". Another value out of range would make the test look for the
  // wrong text.
  const std::pair<std::string, std::string> out_of_range[] = {{"--readahead", "16777217"}, {"--reconnect", "11"}};
  for (const char *cmd : {"get", "probe"}) {
    // Without libavformat, probe is a stub that checks no option values.
    if (!ORVA3_HAVE_PROBE && std::string(cmd) == "probe") continue;
    for (const auto &[option, value] : out_of_range) {
      orva3test::run_result res =
          orva3test::run_cli(ORVA3_CLI_PATH, {cmd, addr, "Music/big.bin", option, value}, tree.base());
      EXPECT_EQ(res.exit_code, 2) << cmd << " " << option;
      EXPECT_NE(res.err.find("bad " + option + " value (0.." + std::to_string(std::stoll(value) - 1) + ")"),
                std::string::npos)
          << res.err;
    }
  }
}

#endif

}  // namespace
