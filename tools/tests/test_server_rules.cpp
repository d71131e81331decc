// What the reference server refuses and when it lets go: its name rules seen
// through the library's client, idle connections, the connection cap, and
// its log lines.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "captured_log.h"
#include "client_session.h"
#include "orva3c.h"
#include "raw_client.h"
#include "sample_tree.h"

using orva3srv::dialect;
using orva3test::captured_log;
using orva3test::raw_client;
using orva3test::sample_tree;
namespace fs = std::filesystem;

namespace {

class ServerRules : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path root = tree_.root();
    fs::create_directories(root / ".ssh");
    std::ofstream(root / ".ssh" / "id_rsa") << "key\n";
    std::ofstream(root / "Music" / ".secret.txt") << "secret\n";
    fs::create_symlink(".ssh/id_rsa", root / "tohidden");
    fs::create_directories(root / "Mixed");
    std::ofstream(root / "Mixed" / "a.txt") << "a\n";
    std::ofstream(root / "Mixed" / "\xff\xfe-latin1.txt") << "not utf-8\n";
    std::ofstream(root / "Mixed" / "z\xc3\xa9.txt") << "utf-8\n";
  }
  void start(orva3srv::options opt) {
    opt.log = [this](const std::string &l) { log_.add(l); };
    srv_ = std::make_unique<orva3test::running_server>(opt);
  }
  void start(dialect d = dialect::cli) { start(orva3test::options_for(tree_, d)); }

  orva3test::client_guard guard_;
  sample_tree tree_;
  captured_log log_;
  std::unique_ptr<orva3test::running_server> srv_;
};

std::string entry(const std::string &full_name) { return "{\"FullName\":\"" + full_name + "\"}"; }

TEST_F(ServerRules, RefusedNamesLookExactlyLikeMissingOnes) {
  start();
  ASSERT_EQ(orva3c_connect("127.0.0.1", srv_->port(), 3000), ORVA3C_DIALECT_CLI) << orva3c_last_error();
  struct name_case {
    const char *name;
    long long size;  // -1: answered as missing
  };
  const name_case cases[] = {
      {"readme.txt", 7},
      {"inside/Album/tone.wav", 4000},      // a link that stays inside the root
      {"Mixed/a.txt", 2},
      {"Music//big.bin", static_cast<long long>(sample_tree::k_big_size)},
      {"no-such-file.txt", -1},             // the reference: what missing looks like
      {".hidden", -1},                      // hidden file at the top
      {".ssh/id_rsa", -1},                  // inside a hidden folder
      {"Music/.secret.txt", -1},            // hidden file deeper down
      {"tohidden", -1},                     // a visible link to a hidden file
      {"../outside/secret.txt", -1},        // ".." out of the root
      {"Music/../readme.txt", -1},          // ".." that would stay inside
      {"./readme.txt", -1},                 // "." is a dot name too
      {"escape/secret.txt", -1},            // a folder link out of the root
      {"leak.txt", -1},                     // a file link out of the root
      {"/readme.txt", -1},                  // absolute names
      {"/Music/big.bin", -1},
      {"//readme.txt", -1},
  };
  for (const name_case &c : cases) {
    int r = orva3c_open(entry(c.name).c_str());
    if (c.size < 0) {
      EXPECT_EQ(r, ORVA3C_E_NOFILE) << c.name;
      EXPECT_STREQ(orva3c_last_error(), "server reports no such file (OpenFile length 0)") << c.name;
    } else {
      EXPECT_EQ(r, 0) << c.name << ": " << orva3c_last_error();
      EXPECT_EQ(orva3c_size(), c.size) << c.name;
    }
  }
  // Folders follow the same rules; "/" alone still names the root.
  EXPECT_EQ(orva3c_open_folder(".ssh"), 0);
  EXPECT_EQ(orva3c_subfolders("/Music"), 0);
  EXPECT_EQ(orva3c_subfolders("Music"), 1);
  EXPECT_EQ(orva3c_subfolders("/"), 4);  // Mixed, Music, Video, inside
}

TEST_F(ServerRules, NameThatIsNotUtf8IsSkippedWithAWarningAndHidesNoNeighbour) {
  start(dialect::core);
  ASSERT_EQ(orva3c_connect("127.0.0.1", srv_->port(), 3000), ORVA3C_DIALECT_CORE) << orva3c_last_error();
  ASSERT_EQ(orva3c_open_folder("Mixed"), 2);
  EXPECT_NE(std::string(orva3c_item_json(0)).find("\"FullName\":\"Mixed/a.txt\""), std::string::npos);
  EXPECT_NE(std::string(orva3c_item_json(1)).find("\"FullName\":\"Mixed/z\xc3\xa9.txt\""), std::string::npos);
  EXPECT_EQ(log_.find("warning"), "warning: skipping an entry of \"Mixed\" whose name is not UTF-8");
}

TEST_F(ServerRules, IdleConnectionIsClosedAndABusyOneIsNot) {
  auto opt = orva3test::options_for(tree_, dialect::core);
  opt.idle_timeout_ms = 1000;
  start(opt);
  raw_client idle(srv_->port(), 10000), busy(srv_->port(), 10000);
  ASSERT_FALSE(idle.handshake().empty());
  ASSERT_FALSE(busy.handshake().empty());
  // The busy client asks something every 100 ms for two and a half idle
  // periods; only the silent one is closed.
  const auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < 25; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::string reply;
    ASSERT_TRUE(busy.send_u32(5) && busy.recv_string(&reply)) << "round " << i;
  }
  EXPECT_TRUE(idle.closed_by_peer());  // an orderly end of the stream
  const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  EXPECT_LT(waited, 8.0);  // well before the client's own 10 s bound
  EXPECT_NE(log_.find("idle for 1000 ms"), "");
}

TEST_F(ServerRules, ConnectionsOverTheCapAreClosedCleanlyAndLogged) {
  auto opt = orva3test::options_for(tree_, dialect::core);
  opt.max_connections = 2;
  start(opt);
  auto first = std::make_unique<raw_client>(srv_->port());
  raw_client second(srv_->port());
  ASSERT_FALSE(first->handshake().empty());
  ASSERT_FALSE(second.handshake().empty());
  raw_client third(srv_->port());
  EXPECT_TRUE(third.closed_by_peer());  // end of stream, not a reset
  EXPECT_NE(log_.find("refused the connection from 127.0.0.1:"), "");
  EXPECT_NE(log_.find("2 connections open"), "");
  // A place that frees up is given to the next client.
  first.reset();
  bool served = false;
  for (int i = 0; i < 100 && !served; ++i) {
    raw_client next(srv_->port());
    served = !next.handshake().empty();
    if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(served);
}

TEST_F(ServerRules, LogHasOneLinePerRequest) {
  auto opt = orva3test::options_for(tree_, dialect::core);
  opt.log_requests = true;
  start(opt);
  ASSERT_EQ(orva3c_connect("127.0.0.1", srv_->port(), 3000), ORVA3C_DIALECT_CORE);
  ASSERT_EQ(orva3c_open(entry("Music/big.bin").c_str()), 0);
  char buf[1000];
  ASSERT_EQ(orva3c_read_at(5, buf, sizeof buf), 1000);
  EXPECT_EQ(orva3c_open_folder("Music/Album"), 4);
  const std::string read = log_.find(" ReadAt ");
  EXPECT_TRUE(read.rfind("127.0.0.1:", 0) == 0) << read;
  EXPECT_NE(read.find(" ReadAt \"Music/big.bin\" 1000 "), std::string::npos) << read;
  EXPECT_NE(read.find(" ms"), std::string::npos) << read;
  EXPECT_NE(log_.find(" Size \"Music/big.bin\" 8 "), "");
  EXPECT_NE(log_.find(" OpenFolder \"Music/Album\" "), "");
  EXPECT_NE(log_.find(" Handshake - "), "");
}

}  // namespace
