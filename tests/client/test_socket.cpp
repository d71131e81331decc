// The socket path over real TCP on 127.0.0.1, against a scripted peer.
#include <gtest/gtest.h>

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "client_fixture.h"
#include "client_state.h"

namespace {

// The record the orva3c_* functions work on.
client &rec = orva::default_client();

using clock_type = std::chrono::steady_clock;

// Each test scripts a loopback_peer with a lambda, points the default record at its port through
// orva3c_connect, and checks the returned code, the error text and the fields left in rec. The
// returned code doubles as the dialect: a JSON reply with Version 3 gives 1, a plain "OK" gives 2,
// and failures are negative. Values the lambda stores may be read once a reply sent after them has
// been taken, or after join.
class Socket : public client_test {};

TEST_F(Socket, ConnectAndHandshake) {
  std::string got;
  loopback_peer peer([&](peer_conn &c) {
    got = c.read(4);
    c.write(wirebytes::str("{\"Version\":3,\"Platform\":\"Linux\"}"));
    c.read_all();
  });
  ASSERT_EQ(1, orva3c_connect("127.0.0.1", peer.port(), 2000)) << orva3c_last_error();
  // The handshake request is action 3320 (0x0cf8) as four big-endian bytes. The length is explicit
  // because the literal starts with NULs. The peer stores got before it writes the reply connect
  // waits for, so it can be read before join.
  EXPECT_EQ(std::string("\x00\x00\x0c\xf8", 4), got);
  EXPECT_EQ(0, rec.fake_mode);
  // Descriptors 0 to 2 are the standard streams, and a connection over the fake transport leaves 1
  // here, so a larger number shows a real socket.
  EXPECT_GT(rec.sock, 2);
  EXPECT_STREQ("Linux", rec.platform);
  EXPECT_EQ(peer.port(), rec.port);
  EXPECT_EQ(2000, rec.timeout_ms) << "the timeout used becomes the configured one";
  orva3c_disconnect();
  peer.join();
}

TEST_F(Socket, SmallTimeoutIsAdopted) {
  loopback_peer peer([](peer_conn &c) {
    c.handshake("OK");
    c.read_all();
  });
  ASSERT_EQ(2, orva3c_connect("127.0.0.1", peer.port(), 50));
  EXPECT_EQ(50, rec.timeout_ms);
  orva3c_disconnect();
}

TEST_F(Socket, ZeroTimeoutUsesConfigured) {
  orva3c_config("timeout_ms", "1500");
  loopback_peer peer([](peer_conn &c) {
    c.handshake("OK");
    c.read_all();
  });
  // A timeout of 0 stands for the configured one, so the 1500 set above is used and kept rather
  // than overwritten by 0.
  ASSERT_EQ(2, orva3c_connect("localhost", peer.port(), 0)) << orva3c_last_error();
  EXPECT_EQ(1500, rec.timeout_ms);
  EXPECT_STREQ("localhost", rec.host);
  orva3c_disconnect();
}

TEST_F(Socket, RefusedConnection) {
  EXPECT_EQ(ORVA3C_E_IO, orva3c_connect("127.0.0.1", closed_loopback_port(), 1000));
  EXPECT_STREQ("connect failed", orva3c_last_error());
  EXPECT_EQ(-1, rec.sock);
}

TEST_F(Socket, UnresolvableHost) {
  // The two dots enclose an empty label, which no valid host name has, so the lookup fails
  // whatever names exist on the network.
  EXPECT_EQ(ORVA3C_E_IO, orva3c_connect("unresolvable..host", 3320, 1000));
  EXPECT_STREQ("cannot resolve unresolvable..host", orva3c_last_error());
  EXPECT_EQ(ORVA3C_E_IO, orva3c_last_code());
}

// The families a name resolves to (AF_INET, AF_INET6), in order.
std::vector<int> families_of(const char *name) {
  addrinfo hints{}, *res = nullptr;
  // ai_family stays 0 (AF_UNSPEC), which asks for both families. Without a socket type each
  // address could be listed once per type.
  hints.ai_socktype = SOCK_STREAM;
  std::vector<int> out;
  // A failed lookup gives an empty list, which the caller takes as "not both families" and skips.
  // There is no result list to free then.
  if (getaddrinfo(name, "3320", &hints, &res) != 0) return out;
  for (addrinfo *a = res; a; a = a->ai_next) out.push_back(a->ai_family);
  freeaddrinfo(res);
  return out;
}

// Finds out by trying: it starts a peer on the IPv6 loopback and asks whether it listens. The
// lambda is empty because no client connects to it.
bool have_ipv6_loopback() {
  loopback_peer probe([](peer_conn &) {}, 0, AF_INET6);
  return probe.listening();
}

// IPv6 literals, bare and in URL brackets, over ::1.
TEST_F(Socket, ConnectsOverIPv6) {
  if (!have_ipv6_loopback()) GTEST_SKIP() << "this machine has no IPv6 loopback (::1)";
  for (const char *host : {"::1", "[::1]"}) {
    loopback_peer peer([](peer_conn &c) {
      c.handshake("OK");
      c.read_all();
    }, 1, AF_INET6);
    EXPECT_EQ(2, orva3c_connect(host, peer.port(), 2000)) << host << ": " << orva3c_last_error();
    // The host is recorded as passed, so the second round expects the brackets to be kept.
    EXPECT_STREQ(host, rec.host);
    orva3c_disconnect();
  }
  EXPECT_EQ(-3, orva3c_connect("::1", closed_loopback_port(), 1000));
  EXPECT_STREQ("connect failed", orva3c_last_error());
}

// A name with addresses of both families, where the one that listens may
// come first or last: each address is tried in turn.
TEST_F(Socket, TriesEachAddressOfAName) {
  if (!have_ipv6_loopback()) GTEST_SKIP() << "this machine has no IPv6 loopback (::1)";
  const std::vector<int> fam = families_of("localhost");
  const bool both = std::count(fam.begin(), fam.end(), AF_INET) && std::count(fam.begin(), fam.end(), AF_INET6);
  if (!both) GTEST_SKIP() << "localhost does not resolve to both ::1 and 127.0.0.1 here";
  for (int family : {AF_INET, AF_INET6}) {
    loopback_peer peer([](peer_conn &c) {
      c.handshake("OK");
      c.read_all();
    }, 1, family);
    EXPECT_EQ(2, orva3c_connect("localhost", peer.port(), 2000))
        << (family == AF_INET ? "IPv4" : "IPv6") << ": " << orva3c_last_error();
    orva3c_disconnect();
  }
}

TEST_F(Socket, SilentPeerFailsWithinTimeout) {
  loopback_peer peer([](peer_conn &c) { c.read_all(1500); });
  auto t0 = clock_type::now();
  EXPECT_EQ(ORVA3C_E_IO, orva3c_connect("127.0.0.1", peer.port(), 200));
  auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - t0).count();
  EXPECT_STREQ("no handshake reply", orva3c_last_error());
  EXPECT_EQ(-1, rec.sock);
  EXPECT_EQ(0, orva3c_is_connected());
  // Bounded by the timeout, not by the peer (which waits 1.5 s).
  EXPECT_LT(waited, 1400);
}

TEST_F(Socket, PeerClosingMidReplyFailsAtOnce) {
  loopback_peer peer([](peer_conn &c) {
    c.read(4);
    // The prefix promises 100 bytes and 9 follow, so the client is still waiting for 91 when the
    // peer's script ends.
    c.write(wirebytes::u32(100) + "only part");
  });
  auto t0 = clock_type::now();
  EXPECT_EQ(ORVA3C_E_IO, orva3c_connect("127.0.0.1", peer.port(), 60000));
  auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - t0).count();
  EXPECT_STREQ("no handshake reply", orva3c_last_error());
  EXPECT_LT(waited, 30000) << "a closed peer ends the wait, not the one-minute timeout";
}

TEST_F(Socket, AlreadyConnectedLeavesFirstConnectionWorking) {
  std::string second_request;
  loopback_peer peer([&](peer_conn &c) {
    c.handshake("OK");
    second_request = c.read(4);
    c.write(wirebytes::str("[{\"Name\":\"a\"}]"));
    c.read_all();
  });
  loopback_peer other([](peer_conn &c) {
    c.handshake("{\"Version\":1}");
    c.read_all();
  });
  ASSERT_EQ(2, orva3c_connect("127.0.0.1", peer.port(), 2000));
  EXPECT_EQ(ORVA3C_E_STATE, orva3c_connect("127.0.0.1", other.port(), 2000));
  EXPECT_STREQ("already connected", orva3c_last_error());
  EXPECT_EQ(2, orva3c_dialect());
  ASSERT_EQ(1, orva3c_folders());
  EXPECT_STREQ("{\"Name\":\"a\"}", orva3c_item_json(0));
  // The folders request is action 5 alone. It reached the first peer after the refused connect,
  // and was stored before the reply that orva3c_folders returned on.
  EXPECT_EQ(std::string("\0\0\0\5", 4), second_request);
  orva3c_disconnect();
}

TEST_F(Socket, DisconnectClosesTheSocket) {
  bool saw_close = false;
  loopback_peer peer([&](peer_conn &c) {
    c.handshake("OK");
    // An empty read means that no byte followed the handshake: disconnecting sends no message of
    // its own.
    saw_close = c.read(1).empty();
  });
  ASSERT_EQ(2, orva3c_connect("127.0.0.1", peer.port(), 2000));
  orva3c_disconnect();
  // No reply follows the peer's last read, so only the join makes saw_close ready to be looked at.
  peer.join();
  EXPECT_TRUE(saw_close);
}

}  // namespace
