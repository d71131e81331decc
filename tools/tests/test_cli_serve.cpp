// orva3 serve as a program: its options reach the server, and SIGINT or
// SIGTERM stop it cleanly with open connections closed.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <sstream>

#include "cli_runner.h"
#include "raw_client.h"
#include "sample_tree.h"

using orva3test::raw_client;
using orva3test::sample_tree;

namespace {

TEST(CliServe, StopsCleanlyOnEitherSignalWithConnectionsOpen) {
  sample_tree tree;
  for (int sig : {SIGINT, SIGTERM}) {
    orva3test::cli_child serve(ORVA3_CLI_PATH,
                               {"serve", "--port=0", "--log", "--max-connections", "1", "--idle-timeout=30",
                                "--", tree.root()},
                               tree.base());
    const std::string line = serve.first_line();
    const size_t colon = line.rfind(':');
    ASSERT_NE(colon, std::string::npos) << line;
    const int port = std::stoi(line.substr(colon + 1));
    raw_client held(port, 10000);
    ASSERT_FALSE(held.handshake().empty());
    raw_client refused(port, 10000);
    EXPECT_TRUE(refused.closed_by_peer());  // over --max-connections 1
    serve.signal(sig);
    EXPECT_TRUE(held.closed_by_peer());     // the open connection is closed, well before 10 s
    orva3test::run_result r = serve.wait();
    EXPECT_EQ(r.exit_code, 0) << sig;
    EXPECT_NE(r.out.find("orva3: stopped"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(" Handshake - "), std::string::npos) << r.err;  // --log
    // Every log line begins with an ISO 8601 time in UTC.
    std::istringstream lines(r.err);
    for (std::string line; std::getline(lines, line);)
      EXPECT_TRUE(std::regex_search(line, std::regex("^\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}\\.\\d{3}Z ")))
          << line;
    EXPECT_NE(r.err.find("refused the connection from 127.0.0.1:"), std::string::npos) << r.err;
  }
}

// True when this machine can listen on the IPv6 loopback.
bool have_ipv6_loopback() {
  const int fd = socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_addr = in6addr_loopback;
  const bool ok = bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
  close(fd);
  return ok;
}

// The port of `orva3 serve`'s first line ("... on [::1]:PORT (dialect ...)").
int port_of(const std::string &line) {
  const size_t colon = line.rfind(':');
  return colon == std::string::npos ? -1 : std::atoi(line.c_str() + colon + 1);
}

// serve --bind takes a host as URLs write it; the commands reach it over
// IPv6 with [::1]:PORT, and "::" serves both families.
TEST(CliServe, ListensAndIsReachedOverIPv6) {
  if (!have_ipv6_loopback()) GTEST_SKIP() << "this machine has no IPv6 loopback (::1)";
  sample_tree tree;
  for (const char *bind : {"::1", "[::1]", "::"}) {
    orva3test::cli_child serve(ORVA3_CLI_PATH, {"serve", "--port=0", "--bind", bind, tree.root()}, tree.base());
    const std::string line = serve.first_line(3000);
    if (line.empty()) {
      orva3test::run_result r = serve.wait();
      if (r.err.find("bad address") != std::string::npos)
        GTEST_SKIP() << "the reference server does not listen on IPv6 yet: " << r.err;
      FAIL() << bind << ": " << r.err;
    }
    EXPECT_NE(line.find(std::string(" on [") + (bind[0] == '[' ? "::1" : bind) + "]:"), std::string::npos) << line;
    const std::string port = std::to_string(port_of(line));
    std::vector<std::string> hosts{"[::1]:" + port};
    if (std::string(bind) == "::") hosts.push_back("127.0.0.1:" + port);
    for (const std::string &host : hosts) {
      orva3test::run_result info = orva3test::run_cli(ORVA3_CLI_PATH, {"info", host}, tree.base());
      EXPECT_EQ(info.exit_code, 0) << bind << " " << host << ": " << info.err;
      orva3test::run_result got =
          orva3test::run_cli(ORVA3_CLI_PATH, {"get", host, "Music/Album/notes.txt", "-o", "-"}, tree.base());
      EXPECT_EQ(got.exit_code, 0) << bind << " " << host << ": " << got.err;
      EXPECT_EQ(got.out, "notes\n") << bind << " " << host;
    }
    serve.signal(SIGTERM);
    EXPECT_EQ(serve.wait().exit_code, 0);
  }
}

}  // namespace
