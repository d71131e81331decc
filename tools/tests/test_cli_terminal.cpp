// The tool on a terminal (a pseudo-terminal here): colour and the progress
// bar appear there, and NO_COLOR turns both off.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "relay.h"
#include "sample_tree.h"

using orva3test::sample_tree;

namespace {

struct pty_result {
  int exit_code = -1;
  std::string text;  // stdout and stderr together, as the terminal shows them
};

// Runs the tool with a terminal as stdin, stdout and stderr, 100 columns wide.
pty_result run_on_terminal(const std::vector<std::string> &args, bool no_color) {
  std::vector<char *> argv;
  const std::string program = ORVA3_CLI_PATH;
  argv.push_back(const_cast<char *>(program.c_str()));
  for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  winsize ws{};
  ws.ws_col = 100;
  ws.ws_row = 30;
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
  if (pid == 0) {
    if (no_color)
      setenv("NO_COLOR", "1", 1);
    else
      unsetenv("NO_COLOR");
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  pty_result r;
  if (pid < 0) return r;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  char buf[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;  // the child closed the terminal (EIO on Linux)
    r.text.append(buf, static_cast<size_t>(n));
  }
  int status = 0;
  pid_t done = 0;
  for (int i = 0; i < 1000 && done == 0; ++i) {
    done = waitpid(pid, &status, WNOHANG);
    if (done == 0) usleep(5000);
  }
  if (done == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  } else if (WIFEXITED(status)) {
    r.exit_code = WEXITSTATUS(status);
  }
  close(master);
  return r;
}

TEST(CliTerminal, ColourAndTheBarOnlyOnATerminalWithoutNoColor) {
  sample_tree tree;
  orva3test::running_server srv(orva3test::options_for(tree));
  const std::string addr = "127.0.0.1:" + std::to_string(srv.port());
  const std::string out = tree.base() + "/big.bin";
  for (bool no_color : {false, true}) {
    pty_result ls = run_on_terminal({"ls", addr, "Music"}, no_color);
    EXPECT_EQ(ls.exit_code, 0) << ls.text;
    EXPECT_EQ(ls.text.find("\033[1;34mAlbum\033[0m") != std::string::npos, !no_color) << ls.text;
    EXPECT_EQ(ls.text.find('\033') == std::string::npos, no_color) << ls.text;

    pty_result get = run_on_terminal({"get", addr, "Music/big.bin", "-o", out}, no_color);
    EXPECT_EQ(get.exit_code, 0) << get.text;
    const size_t bar = get.text.rfind("\r[");  // the last drawing
    EXPECT_EQ(bar != std::string::npos, !no_color) << get.text;
    if (bar != std::string::npos) {
      // The bar's line fits the 100 columns and shows rate and time left.
      const std::string line = get.text.substr(bar + 1, get.text.find('\033', bar) - bar - 1);
      EXPECT_LE(line.size(), 99u) << line;
      EXPECT_NE(line.find("100%  3.0 MiB / 3.0 MiB"), std::string::npos) << line;
      EXPECT_NE(line.find("/s  0:00 left"), std::string::npos) << line;
    }
    EXPECT_EQ(get.text.find('\033') == std::string::npos, no_color) << get.text;
  }
}

// Over a slow link the bar keeps moving: at least four redraws a second
// while bytes arrive (the tool reads in pieces sized to the link, not in
// one large read per redraw).
TEST(CliTerminal, TheBarRedrawsSeveralTimesASecondOverASlowLink) {
  sample_tree tree;
  orva3test::running_server srv(orva3test::options_for(tree));
  orva3relay::options ro;
  ro.to_port = srv.port();
  ro.delay_ms = 20;
  ro.rate_mbit = 8;
  orva3relay::relay link;
  std::string err;
  ASSERT_TRUE(link.start(ro, &err)) << err;
  const auto t0 = std::chrono::steady_clock::now();
  pty_result get = run_on_terminal(
      {"get", "127.0.0.1:" + std::to_string(link.port()), "Music/big.bin", "-o", tree.base() + "/big.bin"}, false);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(get.exit_code, 0) << get.text;
  size_t frames = 0;
  for (size_t at = get.text.find("\r["); at != std::string::npos; at = get.text.find("\r[", at + 1)) ++frames;
  // A second allowed for connecting and the first pieces.
  EXPECT_GE(static_cast<double>(frames), 4 * (secs - 1)) << frames << " frames in " << secs << " s";
}

}  // namespace
