// orva3 get as a user runs it: exact resumes, refused resumes that leave the
// local file alone, the temporary file that keeps a broken download away
// from the final name, and the exit code of remote failures.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "cli_runner.h"
#include "items_json.h"
#include "sample_tree.h"

using orva3srv::dialect;
using orva3test::run_result;
using orva3test::sample_tree;

namespace {

constexpr const char *k_big = "Music/big.bin";

bool exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

class CliGet : public ::testing::Test {
 protected:
  void SetUp() override { serve(orva3test::options_for(tree_)); }
  void serve(const orva3srv::options &opt) {
    srv_.reset();
    srv_ = std::make_unique<orva3test::running_server>(opt);
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(srv_->port()); }
  run_result get(std::vector<std::string> extra) {
    std::vector<std::string> args{"get", addr(), k_big, "-o", file_};
    args.insert(args.end(), extra.begin(), extra.end());
    return orva3test::run_cli(ORVA3_CLI_PATH, args, tree_.base());
  }
  // Writes the first n bytes of big.bin (then `junk` bytes of 0xEE) to path.
  void write_prefix(const std::string &path, size_t n, size_t junk = 0) {
    std::string data(reinterpret_cast<const char *>(whole_.data()), n);
    data.append(junk, '\xEE');
    std::ofstream(path, std::ios::binary) << data;
  }
  // Writes large.bin (5 MiB + 17 bytes, more than one 4 MiB read) into the
  // served root and returns its bytes.
  std::vector<unsigned char> write_large() {
    std::vector<unsigned char> data((5 << 20) + 17);
    for (size_t i = 0; i < data.size(); ++i) data[i] = sample_tree::pattern_byte(i * 7);
    std::ofstream(tree_.root() + "/large.bin", std::ios::binary)
        .write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
    return data;
  }
  uint64_t sum(const std::vector<unsigned char> &v) const { return orva3test::checksum(v.data(), v.size()); }

  sample_tree tree_;
  std::unique_ptr<orva3test::running_server> srv_;
  const std::vector<unsigned char> whole_ = sample_tree::read_file(tree_.root() + "/" + k_big);
  const std::string file_ = tree_.base() + "/big.bin";
};

TEST_F(CliGet, ResumeFromTheRightSizeCompletesTheFile) {
  struct resume_case {
    const char *how;
    size_t have;
    std::vector<std::string> args;  // "N" stands for `have`
  };
  const size_t half = whole_.size() / 2 + 3;
  const resume_case cases[] = {
      {"--offset", half, {"--offset", "N"}},
      {"--offset=", half, {"--offset=N"}},
      {"--continue", half - 1000, {"--continue"}},
      {"-c on a whole file", whole_.size(), {"-c"}},
      {"--continue without a file", 0, {"--continue"}},
  };
  for (const resume_case &c : cases) {
    unlink(file_.c_str());
    if (c.have > 0) write_prefix(file_, c.have);
    std::vector<std::string> args;
    for (std::string a : c.args) {
      if (size_t at = a.find('N'); at != std::string::npos) a.replace(at, 1, std::to_string(c.have));
      args.push_back(a);
    }
    run_result r = get(args);
    EXPECT_EQ(r.exit_code, 0) << c.how << "\n" << r.err;
    EXPECT_EQ(sum(sample_tree::read_file(file_)), sum(whole_)) << c.how;
    EXPECT_NE(r.err.find("orva3: got Music/big.bin: " + std::to_string(whole_.size() - c.have) + " bytes"),
              std::string::npos)
        << c.how << "\n" << r.err;
  }
}

TEST_F(CliGet, ResumeThatDoesNotMatchIsRefusedAndTouchesNothing) {
  struct refusal {
    const char *how;
    long long have;  // -1: no local file
    long long junk;  // bytes past the remote size
    std::vector<std::string> args;
    std::string message;
  };
  const long long half = static_cast<long long>(whole_.size() / 2);
  const std::string holds = "holds " + std::to_string(half) + " bytes, not ";
  const refusal cases[] = {
      {"shorter than --offset", half, 0, {"--offset", std::to_string(half + 1)}, holds + std::to_string(half + 1)},
      {"longer than --offset", half, 0, {"--offset", std::to_string(half - 1)}, holds + std::to_string(half - 1)},
      {"--offset without a file", -1, 0, {"--offset", "5"}, "holds 0 bytes, not 5"},
      {"longer than the remote file", static_cast<long long>(whole_.size()), 7, {"--continue"},
       "more than the remote file"},
  };
  for (const refusal &c : cases) {
    unlink(file_.c_str());
    if (c.have >= 0) write_prefix(file_, static_cast<size_t>(c.have), static_cast<size_t>(c.junk));
    const auto before = sample_tree::read_file(file_);
    run_result r = get(c.args);
    EXPECT_EQ(r.exit_code, 6) << c.how << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.how << "\n" << r.err;
    EXPECT_NE(r.err.find("left as it was"), std::string::npos) << c.how << "\n" << r.err;
    EXPECT_EQ(exists(file_), c.have >= 0) << c.how;
    EXPECT_TRUE(sample_tree::read_file(file_) == before) << c.how;
    EXPECT_FALSE(exists(file_ + ".part")) << c.how;
  }
}

TEST_F(CliGet, KilledDownloadLeavesNoFileUnderTheFinalName) {
  // The server stops sending a megabyte into the file data and holds on.
  auto opt = orva3test::options_for(tree_);
  opt.fault.stall_after = 4 + static_cast<long long>(orva3srv::greeting_text(dialect::core).size()) + 8 + (1 << 20);
  serve(opt);
  orva3test::cli_child child(ORVA3_CLI_PATH, {"get", addr(), k_big, "-o", file_}, tree_.base());
  bool started = false;
  for (int i = 0; i < 2000 && !started; ++i) {
    started = exists(file_ + ".part");
    if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(started);
  child.signal(SIGKILL);
  child.wait();
  EXPECT_FALSE(exists(file_));
}

TEST_F(CliGet, RemoteFailuresExitFiveAndAContinueFinishesTheJob) {
  const long long handshake = 4 + static_cast<long long>(orva3srv::greeting_text(dialect::core).size());
  {
    auto opt = orva3test::options_for(tree_);
    opt.fault.garbage = true;  // the size arrives scrambled
    serve(opt);
    run_result r = get({});
    EXPECT_EQ(r.exit_code, 5) << r.err;
    EXPECT_NE(r.err.find("orva3c_open(Music/big.bin) failed (-7): server reported an impossible file size"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(exists(file_));
  }
  // With reconnecting off, a connection dropped inside the data ends the
  // download (ReconnectCarriesTheDownloadOnOrGivesUp covers it on).
  auto opt = orva3test::options_for(tree_);
  opt.fault.close_after = handshake + 8 + 1000;  // the connection drops inside the data
  serve(opt);
  run_result cut = get({"--reconnect", "0"});
  EXPECT_EQ(cut.exit_code, 5) << cut.err;
  EXPECT_NE(cut.err.find("orva3c_read_at(0, 4194304) failed (-3)"), std::string::npos) << cut.err;
  EXPECT_FALSE(exists(file_));
  // A run broken after a whole 4 MiB read keeps it in FILE.part; --continue
  // carries on from there and renames the file when it is complete.
  const std::vector<unsigned char> large_data = write_large();
  const std::string out = tree_.base() + "/large.bin";
  opt.fault.close_after = handshake + 8 + (4 << 20) + 1000;
  serve(opt);
  run_result broken = orva3test::run_cli(ORVA3_CLI_PATH, {"get", addr(), "large.bin", "-o", out, "--reconnect", "0"},
                                         tree_.base());
  EXPECT_EQ(broken.exit_code, 5) << broken.err;
  EXPECT_NE(broken.err.find("kept 4194304 bytes in " + out + ".part; carry on with: orva3 get --continue -o " +
                            out + " " + addr() + " large.bin"),
            std::string::npos)
      << broken.err;
  EXPECT_FALSE(exists(out));
  serve(orva3test::options_for(tree_));
  run_result done =
      orva3test::run_cli(ORVA3_CLI_PATH, {"get", "--continue", "-o", out, addr(), "large.bin"}, tree_.base());
  EXPECT_EQ(done.exit_code, 0) << done.err;
  EXPECT_TRUE(sample_tree::read_file(out) == large_data);
  EXPECT_FALSE(exists(out + ".part"));
}

// The server cuts every connection after a byte budget, counted afresh on
// each connection. With reconnecting on (the default), a download whose
// remaining reads fit in a fresh budget is finished on a new connection and
// is exact; one whose reads can never fit fails after its attempts, exit 5.
TEST_F(CliGet, ReconnectCarriesTheDownloadOnOrGivesUp) {
  const long long handshake = 4 + static_cast<long long>(orva3srv::greeting_text(dialect::core).size());
  const std::vector<unsigned char> large_data = write_large();
  struct reconnect_case {
    const char *how;
    const char *path;
    long long close_after;
    std::vector<std::string> extra;
    int code;
  };
  const reconnect_case cases[] = {
      {"cut after the first read, default attempts", "large.bin", handshake + 8 + (4 << 20) + 1000, {}, 0},
      {"cut after the first read, one attempt, no read-ahead", "large.bin", handshake + 8 + (4 << 20) + 1000,
       {"--reconnect", "1", "--readahead", "0"}, 0},
      {"every connection cut inside the first read", k_big, handshake + 8 + 1000, {}, 5},
  };
  for (const reconnect_case &c : cases) {
    auto opt = orva3test::options_for(tree_);
    opt.fault.close_after = c.close_after;
    serve(opt);
    const std::string out = tree_.base() + "/got.bin";
    unlink(out.c_str());
    std::vector<std::string> args{"get", addr(), c.path, "-o", out};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    run_result r = orva3test::run_cli(ORVA3_CLI_PATH, args, tree_.base());
    EXPECT_EQ(r.exit_code, c.code) << c.how << "\n" << r.err;
    if (c.code == 0) {
      EXPECT_EQ(sum(sample_tree::read_file(out)), sum(large_data)) << c.how;
      EXPECT_FALSE(exists(out + ".part")) << c.how;
    } else {
      EXPECT_NE(r.err.find("orva3c_read_at(0, 4194304) failed (-3)"), std::string::npos) << c.how << "\n" << r.err;
      EXPECT_FALSE(exists(out)) << c.how;
    }
  }
}

TEST_F(CliGet, CompleteDownloadLeavesNoTemporaryFile) {
  run_result r = get({});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(sample_tree::read_file(file_) == whole_);
  EXPECT_FALSE(exists(file_ + ".part"));
}

}  // namespace
