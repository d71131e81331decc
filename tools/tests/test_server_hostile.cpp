// The reference server against a folder that changes under it and clients
// that misbehave on purpose: links and FIFOs swapped in while names are
// opened, requests dribbled a byte at a time, a reply nobody reads, threads
// that cannot be had, names built to forge log lines; and its listener on
// IPv6.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "captured_log.h"
#include "raw_client.h"
#include "sample_tree.h"

using orva3srv::dialect;
using orva3test::captured_log;
using orva3test::raw_client;
using orva3test::sample_tree;
namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

namespace {

enum : uint32_t { k_open_file = 4, k_open_folder = 6, k_read_at = 10, k_handshake = 3320 };

std::string entry(const std::string &full_name) { return "{\"FullName\":\"" + full_name + "\"}"; }

// Exchanges two names (either may be a folder, a link or a FIFO) as fast
// as it can, until destroyed or `limit` exchanges are done.
class swapper {
 public:
  swapper(fs::path a, fs::path b, long limit = 5'000'000)
      : thread_([this, a = std::move(a), b = std::move(b), limit] {
          for (long i = 0; i < limit && !stop_.load(); ++i)
            if (renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0) break;
        }) {}
  ~swapper() {
    stop_.store(true);
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Sends OpenFile in the cli dialect and returns the announced length
// (0: no such file), or -1 when no answer came.
long long cli_open(raw_client &c, const std::string &name) {
  uint64_t len = 0;
  if (!c.send_u32(k_open_file) || !c.send_string(entry(name)) || !c.recv_u64(&len)) return -1;
  return static_cast<long long>(len);
}

bool seconds_left(clock_type::time_point end) { return clock_type::now() < end; }

class ServerHostile : public ::testing::Test {
 protected:
  void start(orva3srv::options opt) {
    opt.log = [this](const std::string &l) { log_.add(l); };
    srv_ = std::make_unique<orva3test::running_server>(opt);
  }
  orva3srv::options opts(dialect d = dialect::core) { return orva3test::options_for(tree_, d); }
  // True when a fresh client gets a greeting within `ms`, retrying.
  bool served_within(int ms) {
    const auto end = clock_type::now() + std::chrono::milliseconds(ms);
    do {
      raw_client c(srv_->port(), 500);
      if (!c.handshake().empty()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (seconds_left(end));
    return false;
  }

  sample_tree tree_;
  captured_log log_;
  std::unique_ptr<orva3test::running_server> srv_;
};

TEST_F(ServerHostile, FolderSwappedForALinkNeverLeadsOutsideTheRoot) {
  const fs::path root = tree_.root(), far = fs::path(tree_.base()) / "far";
  fs::create_directories(root / "x");
  fs::create_directories(far);
  std::ofstream(root / "x" / "secret.txt") << "in\n";            // 3 bytes
  std::ofstream(far / "secret.txt") << "outside!!!\n";           // 11 bytes
  fs::create_directory_symlink(far, root / ".swap");
  start(opts(dialect::cli));
  raw_client c(srv_->port());
  ASSERT_EQ(c.handshake(), "OK");
  long inside = 0, outside = 0, missing = 0;
  {
    swapper s(root / "x", root / ".swap");
    const auto end = clock_type::now() + std::chrono::seconds(4);
    for (int i = 0; i < 20000 && seconds_left(end); ++i) {
      long long len = cli_open(c, "x/secret.txt");
      ASSERT_GE(len, 0) << "no answer to open " << i;
      (len == 3 ? inside : len == 0 ? missing : outside)++;
    }
  }
  EXPECT_EQ(outside, 0) << inside << " opens inside, " << missing << " missing";
  EXPECT_GT(inside, 0);
}

TEST_F(ServerHostile, LinksAreFollowedWhileTheyStayInsideTheRootAndVisible) {
  const fs::path root = tree_.root();
  const struct {
    const char *name;
    std::string target;
    long long size;  // 0: answered as missing
  } cases[] = {
      {"abs_in", (root / "readme.txt").string(), 7},
      {"abs_out", (fs::path(tree_.base()) / "outside" / "secret.txt").string(), 0},
      {"up_out", "../outside/secret.txt", 0},
      {"up_and_back", "../root/readme.txt", 0},  // climbs above the root on the way
      {"dot_dot_inside", "./Music/../readme.txt", 7},
      {"chain", "inside/big.bin", static_cast<long long>(sample_tree::k_big_size)},
      {"to_hidden", ".hidden", 0},
      {"loop", "loop", 0},
  };
  for (const auto &c : cases) fs::create_symlink(c.target, root / c.name);
  start(opts(dialect::cli));
  raw_client cl(srv_->port());
  ASSERT_EQ(cl.handshake(), "OK");
  for (const auto &c : cases) EXPECT_EQ(cli_open(cl, c.name), c.size) << c.name << " -> " << c.target;
}

TEST_F(ServerHostile, FifoSwappedForAFileIsAnsweredAsMissing) {
  const fs::path root = tree_.root();
  std::ofstream(root / "f.bin") << "data\n";
  ASSERT_EQ(mkfifo((root / ".fifo").c_str(), 0600), 0);
  auto opt = opts(dialect::cli);
  opt.max_connections = 4;
  start(opt);
  raw_client c(srv_->port(), 1000);
  ASSERT_EQ(c.handshake(), "OK");
  long unanswered = 0, file = 0, missing = 0;
  {
    swapper s(root / "f.bin", root / ".fifo");
    const auto end = clock_type::now() + std::chrono::seconds(3);
    for (int i = 0; i < 20000 && seconds_left(end) && unanswered == 0; ++i) {
      long long len = cli_open(c, "f.bin");
      (len < 0 ? unanswered : len == 0 ? missing : file)++;
    }
  }
  EXPECT_EQ(unanswered, 0) << file << " opened, " << missing << " missing";
  EXPECT_GT(file, 0);
  // A fixed FIFO is missing too, and the server still answers.
  ASSERT_EQ(mkfifo((root / "pipe").c_str(), 0600), 0);
  raw_client d(srv_->port(), 1000);
  ASSERT_EQ(d.handshake(), "OK");
  EXPECT_EQ(cli_open(d, "pipe"), 0);
  // A server that got stuck in an open is released, so that the test ends.
  for (const char *n : {"f.bin", ".fifo", "pipe"})
    for (int k = 0; k < 8; ++k) {
      int w = open((root / n).c_str(), O_WRONLY | O_NONBLOCK);
      if (w >= 0) close(w);
    }
}

TEST_F(ServerHostile, DribbledRequestsLoseTheirPlace) {
  auto opt = opts();
  opt.max_connections = 2;
  opt.idle_timeout_ms = 600;
  start(opt);
  // Two clients take both places and send a byte every 300 ms: never idle
  // for 600 ms, but no request ever arrives whole within it.
  std::atomic<bool> stop{false};
  std::vector<std::thread> dribblers;
  for (int k = 0; k < 2; ++k)
    dribblers.emplace_back([this, &stop] {
      raw_client c(srv_->port());
      const unsigned char hs[4] = {0, 0, 0x0C, 0xF8};  // Handshake, one byte at a time
      for (int i = 0; i < 40 && !stop.load(); ++i) {
        if (!c.send_bytes(&hs[i % 4], 1)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
      }
    });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const bool served = served_within(3000);
  stop.store(true);
  for (std::thread &t : dribblers) t.join();
  EXPECT_TRUE(served);
  EXPECT_NE(log_.find("request not whole within 600 ms"), "");
}

TEST_F(ServerHostile, ReaderThatNeverReadsLosesItsConnectionWithinTheSendTimeout) {
  const fs::path huge = fs::path(tree_.root()) / "huge.bin";
  fs::resize_file((std::ofstream(huge), huge), 64u << 20);  // sparse
  auto opt = opts();
  opt.max_connections = 1;
  opt.send_timeout_ms = 500;
  start(opt);
  raw_client c(srv_->port());
  ASSERT_FALSE(c.handshake().empty());
  ASSERT_TRUE(c.send_u32(k_open_file) && c.send_string(entry("huge.bin")));
  ASSERT_TRUE(c.send_u32(k_read_at) && c.send_u32(64u << 20) && c.send_u64(0));
  // Nothing of the reply is read: the place frees up after the send timeout.
  const auto began = clock_type::now();
  EXPECT_TRUE(served_within(4000));
  EXPECT_LT(clock_type::now() - began, std::chrono::milliseconds(4000));
  EXPECT_NE(log_.find("not reading for 500 ms"), "");
}

// A child process between fork and exec holds a copy of every descriptor,
// the server's sockets too: a connection the server ended must not come
// back as an event for its freed record when its peer sends again.
TEST_F(ServerHostile, AConnectionEndedWhileAChildHoldsItsSocketStaysEnded) {
  auto opt = opts();
  opt.idle_timeout_ms = 300;
  start(opt);
  raw_client c(srv_->port());
  ASSERT_FALSE(c.handshake().empty());
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const timespec pause{1, 500'000'000};
    nanosleep(&pause, nullptr);
    _exit(0);
  }
  // The server ends the idle connection; its socket lives on in the child.
  const auto ended_by = clock_type::now() + std::chrono::seconds(3);
  while (log_.find("idle for 300 ms").empty() && seconds_left(ended_by))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_NE(log_.find("idle for 300 ms"), "");
  // Bytes the ended connection receives now wake nobody.
  EXPECT_TRUE(c.send_u32(k_handshake));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(served_within(2000)) << "the server still serves";
  int status = 0;
  EXPECT_EQ(waitpid(child, &status, 0), child);
}

TEST_F(ServerHostile, ThreadsThatCannotBeCreatedLeaveAServerThatServesOrCleanlyNone) {
  auto opt = opts();
  opt.threads = 2;
  opt.fault.thread_failures = 1;
  start(opt);
  EXPECT_EQ(log_.find("warning: started"), "warning: started 1 of 2 server threads (no thread: fault)");
  for (int i = 0; i < 3; ++i) {  // every connection lands on the one thread there is
    raw_client c(srv_->port());
    EXPECT_EQ(c.handshake().substr(0, 12), "{\"Version\":3") << "connection " << i;
  }
  opt.fault.thread_failures = 2;
  orva3srv::server none;
  std::string err;
  EXPECT_FALSE(none.start(opt, &err));
  EXPECT_EQ(err, "cannot serve: no thread: fault");
}

TEST_F(ServerHostile, NamesCannotForgeLogLines) {
  const std::string evil = "Evil\norva3 serve: forged\x1b[2J\xc2\x9b" "1m";
  const fs::path dir = fs::path(tree_.root()) / evil;
  fs::create_directories(dir);
  std::ofstream(dir / "bad\xff.txt") << "x\n";
  auto opt = opts();
  opt.log_requests = true;
  start(opt);
  raw_client c(srv_->port());
  ASSERT_FALSE(c.handshake().empty());
  std::string reply;
  ASSERT_TRUE(c.send_u32(k_open_folder) && c.send_string(evil) && c.recv_string(&reply));
  ASSERT_NE(log_.find("whose name is not UTF-8"), "");
  ASSERT_NE(log_.find(" OpenFolder "), "");
  for (const std::string &line : log_.all()) {
    for (size_t i = 0; i < line.size(); ++i) {
      auto b = static_cast<unsigned char>(line[i]);
      EXPECT_FALSE(b < 0x20 || b == 0x7F) << "control byte in: " << line;
      EXPECT_FALSE(b == 0xC2 && i + 1 < line.size() && (line[i + 1] & 0xE0) == 0x80) << "C1 control in: " << line;
    }
  }
  EXPECT_EQ(log_.find("warning"),
            "warning: skipping an entry of \"Evil\\x0aorva3 serve: forged\\x1b[2J\\xc2\\x9b1m\" whose name is not UTF-8");
}

// ---- IPv6 -------------------------------------------------------------------

bool have_ipv6_loopback() {
  int fd = socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  bool ok = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

TEST_F(ServerHostile, ListensOnTheAddressFamilyOfItsBindAddress) {
  if (!have_ipv6_loopback()) GTEST_SKIP() << "this machine has no IPv6 loopback (::1)";
  struct bind_case {
    const char *bind;
    std::vector<const char *> reach;
  };
  const bind_case cases[] = {{"::1", {"::1"}}, {"::", {"::1", "127.0.0.1"}}, {"127.0.0.1", {"127.0.0.1"}}};
  for (const bind_case &bc : cases) {
    auto opt = opts();
    opt.bind = bc.bind;
    opt.log_requests = true;
    start(opt);
    for (const char *addr : bc.reach) {
      raw_client c(srv_->port(), 3000, addr);
      EXPECT_EQ(c.handshake().substr(0, 12), "{\"Version\":3") << bc.bind << " reached over " << addr;
    }
  }
  EXPECT_NE(log_.find("[::1]:"), "");  // IPv6 peers are named as in URLs
}

TEST_F(ServerHostile, BindAddressThatIsNoLiteralIsRefused) {
  for (const char *bad : {"localhost", "::1%", "1.2.3", "[::1]", ""}) {
    auto opt = opts();
    opt.bind = bad;
    orva3srv::server s;
    std::string err;
    EXPECT_FALSE(s.start(opt, &err)) << bad;
    EXPECT_NE(err.find("bad address"), std::string::npos) << err;
  }
}

}  // namespace
