// The orva3 tool run as a separate program against an in-process reference
// server: what each command prints, and the exit codes scripts rely on.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "cli_runner.h"
#include "relay.h"
#include "sample_tree.h"

using orva3srv::dialect;
using orva3test::run_result;
using orva3test::sample_tree;

namespace {

// Each test gets its own sample tree and a core server over it, and runs the tool as a child
// process against that server. Tests that need another dialect call serve() again, then build
// their arguments with addr(). Captured output and downloads go to the tree's base directory,
// beside the served root, so they never appear in the listings being checked.
class CliCommands : public ::testing::Test {
 protected:
  void SetUp() override { serve(dialect::core); }
  void serve(dialect d) {
    // Stops the old server before the new one starts; assignment alone would build the new one
    // first and have both running. The port can change here, so addr() must be called after
    // serve().
    srv_.reset();
    srv_ = std::make_unique<orva3test::running_server>(orva3test::options_for(tree_, d));
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(srv_->port()); }
  run_result run(const std::vector<std::string> &args) {
    return orva3test::run_cli(ORVA3_CLI_PATH, args, tree_.base());
  }
  std::string out_path(const std::string &name) const { return tree_.base() + "/" + name; }
  std::vector<unsigned char> original(const std::string &full_name) const {
    return sample_tree::read_file(tree_.root() + "/" + full_name);
  }

  // Declared before srv_ and therefore destroyed after it: the server stops before its directory
  // is deleted.
  sample_tree tree_;
  std::unique_ptr<orva3test::running_server> srv_;
};

TEST_F(CliCommands, InfoPrintsTheServerInfoInEachDialect) {
  const std::pair<dialect, std::string> cases[] = {
      {dialect::core, "\"dialect\":\"core\",\"dialect_id\":1,\"version\":3,\"platform\":\"Linux\""},
      {dialect::cli, "\"dialect\":\"cli\",\"dialect_id\":2,\"version\":0,\"platform\":\"\""},
      {dialect::store, "\"dialect\":\"store\",\"dialect_id\":3,\"version\":3,\"platform\":\"Windows_Desktop\""},
  };
  for (const auto &[d, members] : cases) {
    serve(d);
    run_result r = run({"info", addr()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // Comparing the whole line also pins the order of the members and the final newline. The port
    // is read from the server just started for this dialect.
    EXPECT_EQ(r.out, "{" + members + ",\"host\":\"127.0.0.1\",\"port\":" +
                         std::to_string(srv_->port()) + ",\"connected\":true}\n");
  }
}

TEST_F(CliCommands, LsShowsFoldersThenFilesAsATableOrJson) {
  run_result top = run({"ls", addr()});
  EXPECT_EQ(top.exit_code, 0) << top.err;
  EXPECT_EQ(top.out,
            "KIND    NAME        PATH\n"
            "folder  Music       Music\n"
            "folder  Video       Video\n"
            "folder  inside      inside\n"
            "file    readme.txt  readme.txt\n");
  run_result sub = run({"ls", addr(), "Music"});
  EXPECT_EQ(sub.out,
            "KIND    NAME     PATH\n"
            "folder  Album    Music/Album\n"
            "file    big.bin  Music/big.bin\n");
  run_result json = run({"ls", addr(), "Music", "--json"});
  EXPECT_EQ(json.exit_code, 0) << json.err;
  EXPECT_EQ(json.out,
            "[{\"name\":\"Album\",\"path\":\"Music/Album\",\"folder\":true,\"size\":-1,\"modified\":1700000000},"
            "{\"name\":\"big.bin\",\"path\":\"Music/big.bin\",\"folder\":false,\"size\":" +
                std::to_string(sample_tree::k_big_size) + ",\"modified\":1700000000}]\n");
}

TEST_F(CliCommands, LsLongShowsSizesAndTimesInHumanUnits) {
  setenv("TZ", "UTC", 1);  // inherited by the tool
  run_result r = run({"ls", "-l", addr(), "Music"});
  unsetenv("TZ");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The fixed time 1700000000 is 2023-11-14 22:13:20 in UTC, so the row would vary with the
  // machine's zone if TZ were not set. 3158073 / 1048576 is about 3.01, shown as 3.0 MiB.
  EXPECT_EQ(r.out,
            "KIND       SIZE  MODIFIED          NAME     PATH\n"
            "folder        -  2023-11-14 22:13  Album    Music/Album\n"
            "file    3.0 MiB  2023-11-14 22:13  big.bin  Music/big.bin\n");
}

TEST_F(CliCommands, LsOfAnEmptyFolderSaysSo) {
  run_result r = run({"ls", addr(), "Video"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  // The note goes to stderr, so a script reading stdout sees no entries, and the exit code still
  // reports success.
  EXPECT_EQ(r.err, "(empty folder)\n");
}

TEST_F(CliCommands, UrlNamesTheDialectAndThePath) {
  EXPECT_EQ(run({"url", addr(), "Music/Album/tone.wav"}).out, "orva://core/Music/Album/tone.wav\n");
  // The arguments never name a dialect, so the changed URL shows that the tool learns it from the
  // server.
  serve(dialect::cli);
  EXPECT_EQ(run({"url", addr(), "Music/big.bin"}).out, "orva://cli/Music/big.bin\n");
}

TEST_F(CliCommands, GetWritesTheWholeFileInEachDialect) {
  for (dialect d : {dialect::core, dialect::cli, dialect::store}) {
    serve(d);
    // A separate file for each dialect keeps an earlier download from making a later, failed one
    // look right.
    const std::string file = out_path(std::string("big-") + orva3srv::dialect_name(d));
    run_result r = run({"get", addr(), "Music/big.bin", "-o", file});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("orva3: got Music/big.bin: " + std::to_string(sample_tree::k_big_size) + " bytes"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(sample_tree::read_file(file) == original("Music/big.bin")) << orva3srv::dialect_name(d);
  }
}

TEST_F(CliCommands, GetResumesFromAnOffsetAndWritesToStdout) {
  const auto whole = original("Music/big.bin");
  // 3158073 / 2 + 3 is 1579039, an odd offset that falls on no block boundary. The local file must
  // hold exactly this many bytes, since get refuses an --offset that differs from the file's size.
  const size_t half = whole.size() / 2 + 3;
  const std::string file = out_path("resumed.bin");
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char *>(whole.data()),
                                              static_cast<std::streamsize>(half));
  run_result r = run({"get", addr(), "Music/big.bin", "-o", file, "--offset", std::to_string(half)});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(sample_tree::read_file(file) == whole);
  run_result out = run({"get", addr(), "Music/Album/notes.txt", "-o", "-"});
  EXPECT_EQ(out.exit_code, 0) << out.err;
  // With "-o -" the data itself goes to stdout, so an exact match shows that no status text is
  // mixed into it.
  EXPECT_EQ(out.out, "notes\n");
}

TEST_F(CliCommands, ProbeShowsTheContainerAndStreams) {
  run_result r = run({"probe", addr(), "Music/Album/tone.wav"});
  if (!ORVA3_HAVE_PROBE) {
    EXPECT_EQ(r.exit_code, 8);
    EXPECT_NE(r.err.find("orva3: probe is not built in (libavformat was not found at build time)"),
              std::string::npos)
        << r.err;
    return;
  }
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("container: wav"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("duration:  0.247 s"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("#0 audio: pcm_s16le, 8000 Hz, 1 channel"), std::string::npos) << r.out;
  run_result json = run({"probe", "--json", addr(), "Music/Album/tone.wav"});
  EXPECT_EQ(json.exit_code, 0) << json.err;
  EXPECT_EQ(json.out.rfind("{\"file\":\"Music/Album/tone.wav\",\"container\":\"wav\",", 0), 0u) << json.out;
  EXPECT_NE(json.out.find("\"size\":4000,\"duration\":0.247"), std::string::npos) << json.out;
  EXPECT_NE(json.out.find("\"streams\":[{\"index\":0,\"type\":\"audio\",\"codec\":\"pcm_s16le\","
                          "\"sample_rate\":8000,\"channels\":1,\"bit_rate\":128000,\"language\":null,"
                          "\"attached_picture\":false}]}\n"),
            std::string::npos)
      << json.out;
}

TEST_F(CliCommands, ServeRunsUntilTerminated) {
  // This local object hides the fixture's serve(). Port 0 lets the child pick a free port, which
  // the test can learn only from the line the child prints.
  orva3test::cli_child serve(ORVA3_CLI_PATH, {"serve", tree_.root(), "--port", "0", "--dialect", "store"},
                             tree_.base());
  std::string line = serve.first_line();
  size_t colon = line.rfind(':');
  ASSERT_NE(colon, std::string::npos) << line;
  // Takes the text between the last colon and the next space. If no space follows, the count
  // becomes very large and substr simply stops at the end of the line.
  const std::string port = line.substr(colon + 1, line.find(' ', colon) - colon - 1);
  run_result info = run({"info", "127.0.0.1:" + port});
  EXPECT_EQ(info.exit_code, 0) << info.err;
  // The fixture's own core server is running too, so "store" proves that the child answered.
  EXPECT_NE(info.out.find("\"dialect\":\"store\""), std::string::npos);
  serve.signal(SIGTERM);
  run_result r = serve.wait();
  // An exit code of 0 means SIGTERM was handled and the program ended normally; death by the
  // signal itself would leave -1.
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("orva3: stopped"), std::string::npos);
}

// One row of a command's table: the arguments, how the server behaves,
// the exit code, a fragment of stderr and the local file state after.
struct exit_case {
  std::vector<std::string> args;  // "@" stands for the server's HOST:PORT, "#" for a closed one
  int code;
  const char *message;        // expected inside stderr ("#" as in args)
  const char *absent = "";    // a name below the working folder that must not exist afterwards
  dialect d = dialect::core;
  bool garbage = false;       // the server scrambles every reply after the handshake
};

bool exists_below(const std::string &dir, const std::string &name) {
  struct stat st;
  return stat((dir + "/" + name).c_str(), &st) == 0;
}

TEST_F(CliCommands, ExitCodesAndMessages) {
  // A port bound but never listening refuses every connect, and no other
  // test's server can take it while the socket is held.
  const int closed_fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(closed_fd, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t sa_len = sizeof sa;
  ASSERT_EQ(bind(closed_fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
  ASSERT_EQ(getsockname(closed_fd, reinterpret_cast<sockaddr *>(&sa), &sa_len), 0);
  const int closed_port = ntohs(sa.sin_port);
  const exit_case cases[] = {
      {{}, 2, "usage: orva3"},
      {{"bogus"}, 2, "unknown command bogus"},
      // info
      {{"info"}, 2, "info needs HOST[:PORT]"},
      {{"info", "127.0.0.1:0"}, 2, "bad port '0' (1..65535)"},
      {{"info", "127.0.0.1:65536"}, 2, "bad port '65536' (1..65535)"},
      {{"info", "127.0.0.1:99999"}, 2, "bad port '99999' (1..65535)"},
      {{"info", "127.0.0.1:abc"}, 2, "bad port 'abc' (1..65535)"},
      {{"info", "[::1"}, 2, "bad address '[::1' (no closing ']')"},
      {{"info", ":3320"}, 2, "no host in ':3320'"},
      {{"info", "#"}, 3, "cannot connect to 127.0.0.1:#: connect failed"},
      {{"info", "unresolvable..host"}, 3, "cannot connect to unresolvable..host:3320: cannot resolve unresolvable..host"},
      {{"info", "@"}, 0, "", "", dialect::core, true},
      // ls
      {{"ls", "@", "--longer"}, 2, "unknown option --longer"},
      {{"ls", "unresolvable..host"}, 3, "cannot resolve unresolvable..host"},
      {{"ls", "@", "Nope"}, 4, "no such folder on the server: Nope"},
      {{"ls", "@", "Music/Nope"}, 4, "no such folder on the server: Music/Nope"},
      {{"ls", "@", "readme.txt"}, 4, "no such folder on the server: readme.txt"},
      {{"ls", "@", "--timeout", "1"}, 5, "cannot list the top level: ", "", dialect::core, true},
      // url
      {{"url", "@", "nope.txt"}, 4, "no such file on the server: nope.txt"},
      {{"url", "@", "Music/Album"}, 4, "Music/Album is a folder, not a file"},
      {{"url", "#", "readme.txt"}, 3, "cannot connect to 127.0.0.1:#"},
      // get
      {{"get", "@", "Music/Album"}, 4, "Music/Album is a folder (use get -r)", "Album"},
      {{"get", "@", "Music/Album/"}, 4, "Music/Album is a folder (use get -r)", "Album.part"},
      {{"get", "@", "Video"}, 4, "Video is a folder (use get -r)", "Video"},
      {{"get", "@", "Video"}, 4, "Video is a folder (use get -r)", "Video", dialect::cli},
      {{"get", "@", "Music/none.bin"}, 4, "no such file on the server: Music/none.bin", "none.bin"},
      {{"get", "@", "Music/none.bin"}, 4, "no such file on the server: Music/none.bin", "none.bin", dialect::cli},
      {{"get", "@", "../outside/secret.txt"}, 4, "no such file on the server", "secret.txt"},
      {{"get", "@", "Music/big.bin", "--timeout", "1"}, 5, "cannot list Music: ", "big.bin.part", dialect::core, true},
      {{"get", "@", "readme.txt", "-o", "-", "--offset", "8"}, 6, "--offset 8 is past the end (7 bytes)"},
      {{"get", "@", "readme.txt", "-o", "/nonexistent-orva3-dir/x"}, 6, "cannot open /nonexistent-orva3-dir/x.part"},
      {{"get", "@", "readme.txt", "notes.txt", "-o", "one-file"}, 2, "-o names a folder (end it with '/')"},
      {{"get", "@", "readme.txt", "--timeout", "0"}, 2, "bad --timeout value '0' (seconds, 0.1..3600)"},
      // probe
      {{"probe", "@", "none.wav"},
       ORVA3_HAVE_PROBE ? 4 : 8,
       ORVA3_HAVE_PROBE ? "no such file on the server: none.wav"
                        : "probe is not built in (libavformat was not found at build time)"},
      // serve
      {{"serve", "/nonexistent-orva3-root"}, 6, "cannot serve: no such folder /nonexistent-orva3-root"},
      {{"serve", "/dev/null"}, 6, "cannot serve: /dev/null is not a folder"},
      {{"serve", ".", "--dialect", "x"}, 2, "--dialect must be core, cli or store"},
      {{"serve", ".", "--bind", "[::1"}, 2, "bad --bind value '[::1'"},
  };
  // Every row runs against the server directly and through a relay, which
  // must change nothing a user sees.
  orva3relay::relay relay;
  for (bool via_relay : {false, true}) {
    for (const exit_case &c : cases) {
      auto opt = orva3test::options_for(tree_, c.d);
      opt.fault.garbage = c.garbage;
      srv_ = std::make_unique<orva3test::running_server>(opt);
      orva3relay::options ro;
      ro.to_port = srv_->port();
      std::string err;
      relay.stop();
      ASSERT_TRUE(relay.start(ro, &err)) << err;
      const int port = via_relay ? relay.port() : srv_->port();
      std::vector<std::string> args;
      std::string message = c.message;
      for (std::string a : c.args) {
        if (a == "@") a = "127.0.0.1:" + std::to_string(port);
        if (a == "#") a = "127.0.0.1:" + std::to_string(closed_port);
        args.push_back(a);
      }
      if (size_t at = message.find('#'); at != std::string::npos)
        message.replace(at, 1, std::to_string(closed_port));
      run_result r = run(args);
      std::string shown = (via_relay ? "(relay) " : "") +
                          (args.empty() ? "(none)" : args[0] + (args.size() > 1 ? " " + args[1] : "")) +
                          (args.size() > 2 ? " " + args[2] : "");
      EXPECT_EQ(r.exit_code, c.code) << shown << "\n" << r.err;
      EXPECT_NE(r.err.find(message), std::string::npos) << shown << "\n" << r.err;
      if (*c.absent) {
        EXPECT_FALSE(exists_below(tree_.base(), c.absent)) << shown << ": " << c.absent;
      }
    }
  }
  close(closed_fd);
}

TEST_F(CliCommands, CliDialectReportsMissingFilesItself) {
  serve(dialect::cli);
  run_result r = run({"get", addr(), "Music/none.bin", "-o", out_path("none")});
  EXPECT_EQ(r.exit_code, 4);
  EXPECT_NE(r.err.find("orva3: no such file on the server: Music/none.bin"), std::string::npos) << r.err;
  EXPECT_TRUE(sample_tree::read_file(out_path("none")).empty());
}

}  // namespace
