// orva3 get as a user runs it: exact resumes, refused resumes that leave the
// local file alone, the temporary file that keeps a broken download away
// from the final name, and the exit code of remote failures.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "cli_runner.h"
#include "items_json.h"
#include "relay.h"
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
  // What a connection of `orva3 get` is sent before the first file data:
  // the sum of the bytes of the requests before the first read, from the
  // server's log of a sound download.
  long long bytes_before_data() {
    std::mutex mu;
    std::vector<std::string> lines;
    auto opt = orva3test::options_for(tree_);
    opt.log_requests = true;
    opt.log = [&](const std::string &l) {
      std::lock_guard<std::mutex> g(mu);
      lines.push_back(l);
    };
    serve(opt);
    EXPECT_EQ(get({}).exit_code, 0);
    serve(orva3test::options_for(tree_));
    unlink(file_.c_str());
    std::lock_guard<std::mutex> g(mu);
    long long total = 0;
    for (const std::string &l : lines) {
      if (l.find(" ReadAt ") != std::string::npos) break;
      std::istringstream words(l.substr(l.rfind('"') + 1));
      long long bytes = 0;
      words >> bytes;
      total += bytes;
    }
    return total;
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
  // With reconnecting off, a connection dropped inside the data ends the
  // download with a sentence about the file and the server; -v adds the
  // library's call and code.
  auto opt = orva3test::options_for(tree_);
  opt.fault.close_after = 200000;  // inside the data, after the first pieces
  serve(opt);
  for (bool v : {false, true}) {
    run_result cut = get(v ? std::vector<std::string>{"--reconnect", "0", "-v"} : std::vector<std::string>{"--reconnect=0"});
    EXPECT_EQ(cut.exit_code, 5) << cut.err;
    EXPECT_NE(cut.err.find("orva3: the connection to " + addr() + " was lost at byte "), std::string::npos) << cut.err;
    EXPECT_NE(cut.err.find(" of Music/big.bin (0 reconnects tried)"), std::string::npos) << cut.err;
    EXPECT_EQ(cut.err.find("failed (-3)"), std::string::npos) << cut.err;
    EXPECT_EQ(cut.err.find("orva3: (orva3c_read_at(") != std::string::npos, v) << cut.err;
    EXPECT_EQ(cut.err.find(") returned -3: read failed)") != std::string::npos, v) << cut.err;
    EXPECT_FALSE(exists(file_));
    EXPECT_TRUE(exists(file_ + ".part"));  // what arrived is kept
  }
  // A broken run keeps what arrived in FILE.part; --continue carries on
  // from there and renames the file when it is complete.
  const std::vector<unsigned char> large_data = write_large();
  const std::string out = tree_.base() + "/large.bin";
  opt.fault.close_after = 3 << 20;
  serve(opt);
  run_result broken = orva3test::run_cli(ORVA3_CLI_PATH, {"get", addr(), "large.bin", "-o", out, "--reconnect", "0"},
                                         tree_.base());
  EXPECT_EQ(broken.exit_code, 5) << broken.err;
  EXPECT_NE(broken.err.find(" bytes in " + out + ".part; carry on with: orva3 get --continue -o " + out + " " +
                            addr() + " large.bin"),
            std::string::npos)
      << broken.err;
  EXPECT_FALSE(exists(out));
  // Each piece was written as it came (one 4 MiB read would have kept
  // nothing); how much arrived before the cut depends on the server's close.
  EXPECT_GT(sample_tree::read_file(out + ".part").size(), 0u);
  serve(orva3test::options_for(tree_));
  run_result done =
      orva3test::run_cli(ORVA3_CLI_PATH, {"get", "--continue", "-o", out, addr(), "large.bin"}, tree_.base());
  EXPECT_EQ(done.exit_code, 0) << done.err;
  EXPECT_TRUE(sample_tree::read_file(out) == large_data);
  EXPECT_FALSE(exists(out + ".part"));
  EXPECT_FALSE(exists(out + ".part.meta"));
}

// The server cuts every connection after a byte budget, counted afresh on
// each connection. With reconnecting on (the default), each new connection
// carries the download on at the exact byte, however often it is cut; with
// a budget too small for any data it fails after its attempts, exit 5.
TEST_F(CliGet, ReconnectCarriesTheDownloadOnOrGivesUp) {
  const std::vector<unsigned char> large_data = write_large();
  struct reconnect_case {
    const char *how;
    long long close_after;
    std::vector<std::string> extra;
    int code;
  };
  const reconnect_case cases[] = {
      {"cut every 2 MB, default options", 2000000, {}, 0},
      {"cut every 2 MB, one attempt, no read-ahead", 2000000, {"--reconnect", "1", "--readahead", "0"}, 0},
      {"cut every 300 kB", 300000, {}, 0},
      {"every connection cut before any data", 1000, {"--reconnect", "2"}, 5},
  };
  // Through the relay the server's cut reaches the tool as the relay's.
  for (bool via_relay : {false, true}) {
    for (const reconnect_case &c : cases) {
      auto opt = orva3test::options_for(tree_);
      opt.fault.close_after = c.close_after;
      serve(opt);
      orva3relay::relay relay;
      orva3relay::options ro;
      ro.to_port = srv_->port();
      std::string err;
      ASSERT_TRUE(relay.start(ro, &err)) << err;
      const std::string how = c.how + std::string(via_relay ? " (relay)" : "");
      const std::string out = tree_.base() + "/got.bin";
      unlink(out.c_str());
      const std::string server = via_relay ? "127.0.0.1:" + std::to_string(relay.port()) : addr();
      std::vector<std::string> args{"get", server, "large.bin", "-o", out};
      args.insert(args.end(), c.extra.begin(), c.extra.end());
      run_result r = orva3test::run_cli(ORVA3_CLI_PATH, args, tree_.base());
      EXPECT_EQ(r.exit_code, c.code) << how << "\n" << r.err;
      if (c.code == 0) {
        EXPECT_EQ(sum(sample_tree::read_file(out)), sum(large_data)) << how;
        EXPECT_FALSE(exists(out + ".part")) << how;
      } else {
        EXPECT_NE(r.err.find("(2 reconnects tried)"), std::string::npos) << how << "\n" << r.err;
        EXPECT_FALSE(exists(out)) << how;
      }
    }
  }
}

// Under each fault mode of the reference server a download ends with the
// exact file, or with exit 5 and whatever arrived in FILE.part, which a
// --continue against a sound server completes.
TEST_F(CliGet, EveryFaultModeEndsExactOrResumable) {
  const std::vector<unsigned char> large_data = write_large();
  struct fault_case {
    const char *how;
    dialect d;
    orva3srv::faults f;
  };
  auto with = [](auto set) {
    orva3srv::faults f;
    set(f);
    return f;
  };
  const fault_case cases[] = {
      {"stall inside the data", dialect::core, with([](auto &f) { f.stall_after = 1500000; })},
      {"stall before the data", dialect::core, with([](auto &f) { f.stall_after = 2000; })},
      {"close inside the data", dialect::core, with([](auto &f) { f.close_after = 3000000; })},
      {"close every 2 MB (cli dialect)", dialect::cli, with([](auto &f) { f.close_after = 2000000; })},
      {"oversize read answer", dialect::cli, with([](auto &f) { f.oversize_read = true; })},
      {"garbage", dialect::core, with([](auto &f) { f.garbage = true; })},
      {"delay before each reply", dialect::core, with([](auto &f) { f.delay_ms = 5; })},
  };
  const std::string out = tree_.base() + "/faulty.bin";
  for (const fault_case &c : cases) {
    unlink(out.c_str());
    unlink((out + ".part").c_str());
    auto opt = orva3test::options_for(tree_, c.d);
    opt.fault = c.f;
    serve(opt);
    run_result r = orva3test::run_cli(
        ORVA3_CLI_PATH, {"get", addr(), "large.bin", "-o", out, "--timeout", "1", "--reconnect", "1"}, tree_.base());
    if (r.exit_code == 0) {
      EXPECT_EQ(sum(sample_tree::read_file(out)), sum(large_data)) << c.how;
      continue;
    }
    EXPECT_EQ(r.exit_code, 5) << c.how << "\n" << r.err;
    EXPECT_FALSE(exists(out)) << c.how;
    serve(orva3test::options_for(tree_, c.d));
    run_result done = orva3test::run_cli(ORVA3_CLI_PATH, {"get", "-c", addr(), "large.bin", "-o", out}, tree_.base());
    EXPECT_EQ(done.exit_code, 0) << c.how << "\n" << done.err;
    EXPECT_EQ(sum(sample_tree::read_file(out)), sum(large_data)) << c.how;
    EXPECT_FALSE(exists(out + ".part")) << c.how;
  }
}

// A server that accepts the request and then sends nothing: the download
// fails within its --timeout for each attempt (plus the waits between) and
// says what happened.
TEST_F(CliGet, StallFailsWithinTheTimeoutAndSaysSo) {
  auto opt = orva3test::options_for(tree_);
  opt.fault.stall_after = bytes_before_data();  // the handshake, the listing, the open; no data
  serve(opt);
  const auto t0 = std::chrono::steady_clock::now();
  run_result r = get({"--timeout", "0.5", "--reconnect", "1"});
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(r.exit_code, 5) << r.err;
  EXPECT_NE(r.err.find("orva3: no data for 0.5 s from " + addr() + " (timed out; 1 reconnect tried)"),
            std::string::npos)
      << r.err;
  EXPECT_LT(secs, 2 * 0.5 + 0.1 + 3.0) << r.err;  // two waits, one back-off, a margin
  EXPECT_FALSE(exists(file_));
}

// --continue keeps with FILE.part which version of the remote file it
// holds; when the remote file has changed since (same size, new bytes and
// time), the download starts again from 0 and says why, so that the
// result is the new version and never a mix of two.
TEST_F(CliGet, ContinueAfterTheRemoteFileChangedStartsAgain) {
  auto opt = orva3test::options_for(tree_);
  opt.fault.close_after = 1000000;
  serve(opt);
  run_result broken = get({"--reconnect", "0"});
  ASSERT_EQ(broken.exit_code, 5) << broken.err;
  ASSERT_TRUE(exists(file_ + ".part"));
  ASSERT_TRUE(exists(file_ + ".part.meta"));
  std::vector<unsigned char> changed(whole_.size());
  for (size_t i = 0; i < changed.size(); ++i) changed[i] = static_cast<unsigned char>(whole_[i] ^ 0x5A);
  const std::string remote = tree_.root() + "/" + k_big;
  std::ofstream(remote, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char *>(changed.data()), static_cast<std::streamsize>(changed.size()));
  const timespec times[2] = {{sample_tree::k_mtime + 60, 0}, {sample_tree::k_mtime + 60, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, remote.c_str(), times, 0), 0);
  serve(orva3test::options_for(tree_));
  run_result r = get({"-c"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("holds part of another version of Music/big.bin (modified 1700000000 -> 1700000060); "
                       "starting again from byte 0"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(sample_tree::read_file(file_) == changed);
  EXPECT_FALSE(exists(file_ + ".part.meta"));
}

// --continue with nothing to continue from is a fresh download, and like
// every download it goes through FILE.part: killed, it leaves no truncated
// FILE under the final name.
TEST_F(CliGet, ContinueWithoutAPartialFileStillWritesThroughPart) {
  auto opt = orva3test::options_for(tree_);
  opt.fault.stall_after = 1 << 20;
  serve(opt);
  orva3test::cli_child child(ORVA3_CLI_PATH, {"get", "-c", addr(), k_big, "-o", file_}, tree_.base());
  bool started = false;
  for (int i = 0; i < 2000 && !started; ++i) {
    started = sample_tree::read_file(file_ + ".part").size() > 0;
    if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  child.signal(SIGKILL);
  child.wait();
  EXPECT_TRUE(started);
  EXPECT_FALSE(exists(file_));
}

// Several paths, -o DIR/, -r over a tree (complete files skipped, partial
// ones resumed), --no-clobber.
TEST_F(CliGet, SeveralFilesFoldersAndExistingOnes) {
  const std::string dir = tree_.base() + "/dl/";
  run_result several = orva3test::run_cli(ORVA3_CLI_PATH, {"get", addr(), "readme.txt", "Music/Album/notes.txt",
                                                           "-o", dir}, tree_.base());
  EXPECT_EQ(several.exit_code, 0) << several.err;
  EXPECT_EQ(sample_tree::read_file(dir + "readme.txt").size(), 7u);
  EXPECT_TRUE(exists(dir + "notes.txt"));

  const std::string mirror = tree_.base() + "/mirror/";
  run_result first = orva3test::run_cli(ORVA3_CLI_PATH, {"get", "-r", "-q", addr(), "Music", "-o", mirror},
                                        tree_.base());
  EXPECT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.err, "");  // -q
  EXPECT_TRUE(sample_tree::read_file(mirror + "Music/big.bin") == whole_);
  for (const char *f : {"tone.wav", "tone.srt", "tone.en.srt", "notes.txt"})
    EXPECT_TRUE(sample_tree::read_file(mirror + "Music/Album/" + f) ==
                sample_tree::read_file(tree_.root() + "/Music/Album/" + f))
        << f;
  // A partial file is resumed; the complete ones are skipped.
  const std::string big = mirror + "Music/big.bin";
  ASSERT_EQ(rename(big.c_str(), (big + ".part").c_str()), 0);
  ASSERT_EQ(truncate((big + ".part").c_str(), 1000), 0);
  run_result again = orva3test::run_cli(ORVA3_CLI_PATH, {"get", "-r", addr(), "Music", "-o", mirror}, tree_.base());
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_NE(again.err.find("skipped Music/Album/notes.txt: "), std::string::npos) << again.err;
  EXPECT_NE(again.err.find("got Music/big.bin: " + std::to_string(whole_.size() - 1000) + " bytes"),
            std::string::npos)
      << again.err;
  EXPECT_TRUE(sample_tree::read_file(big) == whole_);

  std::ofstream(file_) << "mine";
  run_result kept = get({"--no-clobber"});
  EXPECT_EQ(kept.exit_code, 0) << kept.err;
  EXPECT_NE(kept.err.find(file_ + " exists; left alone (--no-clobber)"), std::string::npos) << kept.err;
  EXPECT_EQ(sample_tree::read_file(file_).size(), 4u);
}

TEST_F(CliGet, CompleteDownloadLeavesNoTemporaryFile) {
  run_result r = get({});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(sample_tree::read_file(file_) == whole_);
  EXPECT_FALSE(exists(file_ + ".part"));
}

}  // namespace
