// The gateway's failures as HTTP, against reference servers that misbehave
// on purpose: the server down, too many connections, a stalled read, a
// client that leaves, a connection lost mid-body, stopping with a request
// waiting; and the addresses it listens on.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <thread>

#include "cli_runner.h"
#include "http_fixture.h"
#include "loopback_peer.h"

using orva3test::sample_tree;

namespace {

// Most tests start a reference server on a sample tree, put a gateway in front of it, send
// requests through the gateway and check the status, the body and the log lines. curl makes the
// request where a complete answer is judged; this helper gives a plain socket where the test
// itself must hold or drop the connection, and the caller closes it. Locals are destroyed in
// reverse order, so the gateway must be declared after the server and the log it is built from.
int connect_loopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  // A failed socket() ends here too, since connect() on -1 fails. On failure the descriptor is
  // closed first, so -1 leaves the caller nothing to close.
  if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

TEST(HttpFailures, ServerDownIs502AndLogged) {
  if (orva3test::find_program("curl").empty()) GTEST_SKIP() << "curl is not installed";
  sample_tree tree;
  ::held_port nobody;  // nothing listens there
  orva3test::log_lines log;
  orva3http::options opt;
  opt.target.timeout_ms = 2000;
  orva3test::running_gateway gw(nobody.port(), log, opt);
  // Both the top folder and a file are asked for, because each needs the server before any answer
  // can be made.
  for (const char *path : {"/", "/f/readme.txt"}) {
    orva3test::http_answer a = orva3test::curl_get(gw.url(path), {}, tree.base());
    EXPECT_EQ(a.status, 502) << path;
    EXPECT_EQ(a.headers["retry-after"], "5");
    EXPECT_NE(a.body.find("cannot be reached"), std::string::npos);
  }
  EXPECT_TRUE(log.any_contains(" GET \"/f/readme.txt\" 502 ")) << "failures are logged without --log";
}

TEST(HttpFailures, ConnectionsOverTheCapGet503) {
  if (orva3test::find_program("curl").empty()) GTEST_SKIP() << "curl is not installed";
  sample_tree tree;
  orva3test::running_server srv(orva3test::options_for(tree));
  orva3test::log_lines log;
  orva3http::options opt;
  // With a cap of one, a single held socket is enough to fill the gateway.
  opt.max_connections = 1;
  orva3test::running_gateway gw(srv.port(), log, opt);
  // Hold the one connection: a request answered on it, and the socket kept.
  const int held = connect_loopback(gw.port());
  ASSERT_GE(held, 0);
  // HTTP/1.1 without "Connection: close" means a persistent connection, so the socket still counts
  // against the cap after its reply.
  const std::string req = "GET /assets/page.css HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(write(held, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  char buf[64] = {};
  // Waiting for the reply proves that the gateway has taken this connection before curl comes;
  // otherwise curl might get the one place. The read is one byte short of the zeroed buffer, so
  // the text stays terminated.
  ASSERT_GT(read(held, buf, sizeof buf - 1), 0);
  EXPECT_EQ(std::string(buf).rfind("HTTP/1.1 200", 0), 0u) << buf;
  orva3test::http_answer a = orva3test::curl_get(gw.url("/"), {}, tree.base());
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.headers["retry-after"], "5");
  close(held);
}

TEST(HttpFailures, AStalledReadEndsTheResponse) {
  if (orva3test::find_program("curl").empty()) GTEST_SKIP() << "curl is not installed";
  sample_tree tree;
  orva3srv::options so = orva3test::options_for(tree);
  so.fault.stall_after = 1 << 20;  // the listing and the open go through; the body stops in its first MiB
  orva3test::running_server srv(so);
  orva3test::log_lines log;
  orva3http::options opt;
  opt.target.timeout_ms = 500;
  // No reconnect may follow the timeout, so the stall shows up at the client as a cut body.
  opt.target.reconnect = 0;
  opt.target.readahead = 0;
  orva3test::running_gateway gw(srv.port(), log, opt);
  const auto start = std::chrono::steady_clock::now();
  orva3test::http_answer a = orva3test::curl_get(gw.url("/f/Music/big.bin"), {}, tree.base());
  const auto took = std::chrono::steady_clock::now() - start;
  // The status has already gone out when the body stalls, so it stays 200. The failure can show
  // only as a body that ends early, which curl reports by its exit code.
  EXPECT_EQ(a.status, 200);
  EXPECT_NE(a.curl_exit, 0) << "the body was cut short";
  EXPECT_LT(a.body.size(), static_cast<size_t>(sample_tree::k_big_size));
  EXPECT_LT(took, std::chrono::seconds(5));  // the read's timeout plus a margin
  // The log line may be written after curl has finished, so it is polled for up to 100 × 10 ms = 1
  // s.
  for (int i = 0; i < 100 && !log.any_contains("failed"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(log.any_contains(" GET \"/f/Music/big.bin\" 200 ")) << "a cut body is logged as a failure";
}

TEST(HttpFailures, AClientThatGoesAwayEndsItsRequestAtOnce) {
  sample_tree tree;
  orva3test::running_server srv(orva3test::options_for(tree));
  orva3test::log_lines log;
  orva3http::options opt;
  opt.log_requests = true;
  orva3test::running_gateway gw(srv.port(), log, opt);
  const int fd = connect_loopback(gw.port());
  ASSERT_GE(fd, 0);
  const std::string req = "GET /f/Music/big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  char buf[4096];
  // One read of at most 4096 bytes leaves nearly all of the file still to be sent when the socket
  // closes.
  ASSERT_GT(read(fd, buf, sizeof buf), 0);  // the body has begun
  close(fd);                                 // and nobody reads the rest
  bool logged = false;
  for (int i = 0; i < 200 && !logged; ++i) {
    logged = log.any_contains("(the client went away)");
    if (!logged) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::string lines;
  for (const std::string &l : log.take()) lines += l + "\n";
  EXPECT_TRUE(logged) << "the request ends within 2 s of the client leaving:\n" << lines;
}

TEST(HttpFailures, AConnectionLostMidBodyIsRegainedByReconnect) {
  if (orva3test::find_program("curl").empty()) GTEST_SKIP() << "curl is not installed";
  sample_tree tree;
  orva3srv::options so = orva3test::options_for(tree);
  so.fault.close_after = 1 << 20;  // every server connection ends after 1 MiB
  orva3test::running_server srv(so);
  orva3test::log_lines log;
  orva3http::options opt;
  opt.target.readahead = 0;  // so that each connection's 1 MiB is the body's
  orva3test::running_gateway gw(srv.port(), log, opt);
  orva3test::http_answer a = orva3test::curl_get(gw.url("/f/Music/big.bin"), {}, tree.base());
  EXPECT_EQ(a.status, 200);
  // The client must see one unbroken response: the lost connections are those between gateway and
  // server.
  EXPECT_EQ(a.curl_exit, 0);
  const std::vector<unsigned char> want = sample_tree::read_file(tree.root() + "/Music/big.bin");
  // The whole body is compared, so a byte repeated or dropped where two connections meet is
  // caught. EXPECT_EQ would print both large strings on a mismatch.
  EXPECT_TRUE(a.body == std::string(want.begin(), want.end())) << "exact bytes across the reconnects";
  // Three connections of 1 MiB could bring 3 MiB only if they carried nothing but file bytes,
  // hence at least four.
  EXPECT_GE(srv.get().accepted(), 4) << "the 3 MiB came over several connections";
}

TEST(HttpListen, IPv6Loopback) {
  if (orva3test::find_program("curl").empty()) GTEST_SKIP() << "curl is not installed";
  const int probe = socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_addr = in6addr_loopback;
  // Creating an IPv6 socket can succeed on a machine without ::1, so only a bind tells. The port
  // is zero, so the probe cannot clash with a port in use.
  const bool have_v6 = probe >= 0 && bind(probe, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
  if (probe >= 0) close(probe);
  if (!have_v6) GTEST_SKIP() << "no IPv6 loopback here";
  sample_tree tree;
  orva3test::running_server srv(orva3test::options_for(tree));
  orva3http::options opt;
  ASSERT_TRUE(orva3http::parse_listen("[::1]:0", &opt.listen));
  // Only the listening side is IPv6; the server is still reached over IPv4.
  opt.target = {"127.0.0.1", srv.port()};
  orva3http::gateway gw;
  std::string err;
  ASSERT_TRUE(gw.start(opt, &err)) << err;
  EXPECT_EQ(gw.url(), "http://[::1]:" + std::to_string(gw.port()) + "/");
  // The URL already ends in a slash, so the path is added without one. -g turns off curl's
  // globbing, which gives square brackets a meaning of their own.
  orva3test::http_answer a = orva3test::curl_get(gw.url() + "f/readme.txt", {"-g"}, tree.base());
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "readme\n");
}

TEST(HttpListen, AddressForms) {
  // Brackets separate an IPv6 address from its port and are not part of the host. Ports 0 and
  // 65535 are the accepted extremes.
  const std::pair<const char *, const char *> ok[] = {
      {"127.0.0.1:8320", "127.0.0.1"}, {"[::1]:0", "::1"}, {"0.0.0.0:80", "0.0.0.0"}, {"[::]:65535", "::"}};
  for (const auto &[text, host] : ok) {
    orva3http::listen_address a;
    EXPECT_TRUE(orva3http::parse_listen(text, &a)) << text;
    EXPECT_EQ(a.host, host);
  }
  // Without brackets "::1:80" does not show where the address ends, and 65536 is one above the
  // highest port.
  for (const char *bad : {"127.0.0.1", "::1:80", "[::1]80", ":80", "host:", "h:65536", "h:-1", "h:8x"}) {
    orva3http::listen_address a;
    EXPECT_FALSE(orva3http::parse_listen(bad, &a)) << bad;
  }
}

TEST(HttpFailures, StoppingEndsARequestWaitingOnTheServer) {
  if (orva3test::find_program("curl").empty()) GTEST_SKIP() << "curl is not installed";
  sample_tree tree;
  orva3srv::options so = orva3test::options_for(tree);
  so.fault.stall_after = 1 << 20;  // the body stops in its first MiB, the connection stays
  orva3test::running_server srv(so);
  orva3test::log_lines log;
  orva3http::options opt;
  opt.target.timeout_ms = 30000;  // far longer than the bound below
  opt.target.readahead = 0;
  // The optional lets the test destroy the gateway at a chosen moment, not at the end of the
  // scope.
  std::optional<orva3test::running_gateway> gw(std::in_place, srv.port(), log, opt);
  orva3test::cli_child curl(orva3test::find_program("curl"), {"-s", "-o", "/dev/null", gw->url("/f/Music/big.bin")},
                            tree.base());
  // Wait until the server stalls: the gateway's read is then waiting.
  for (int i = 0; i < 200 && srv.get().accepted() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // An accepted connection shows only that the server was reached; the pause gives the body time
  // to run up to the stall.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto start = std::chrono::steady_clock::now();
  // This runs the gateway's destructor while the read is pending. Waiting out that read could take
  // up to 30 s, so the 3 s bound tells the two apart.
  gw.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3)) << "stop waited for the read";
  EXPECT_NE(curl.wait(10000).exit_code, 0) << "the response was cut short";
}

}  // namespace
