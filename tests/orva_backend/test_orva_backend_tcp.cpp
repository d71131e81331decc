// Listing through the "orva" backend over real TCP on the loopback
// interface: paging on one connection, connection failures, reconnecting.
#include <string>

#include "test_orva_backend.h"

namespace {

using namespace orva_test;
using wirebytes::str;

// Lists through real sockets against a peer whose callback plays the server's side of each
// session. A test opens the backend with the peer's port, lists, disconnects and joins the peer,
// and then reads what the callback recorded. That order matters: disconnecting ends the callback's
// wait for more bytes, and joining makes its variables complete before they are checked.
std::string config_for(int port) {
  return "{\"host\":\"127.0.0.1\",\"port\":" + std::to_string(port) + "}";
}

// Reads one OpenFolder request and reports its folder name.
std::string read_open_folder(peer_conn &c) {
  if (c.read(4) != wirebytes::action(6)) return "<not OpenFolder>";
  std::string len = c.read(4);
  if (len.size() != 4) return "<no length>";
  uint32_t n = 0;
  // The length is four bytes, highest first: 00 00 00 04 gives 4, the size of "/big".
  for (unsigned char b : len) n = n << 8 | b;
  return c.read(n);
}

class TcpList : public backend_test {};

TEST_F(TcpList, SixHundredItemsInThreePagesFromOneBrowse) {
  const std::string reply = str(folder_json(600, "/big"));
  std::string asked, after;
  loopback_peer peer([&](peer_conn &c) {
    if (!c.handshake("OK")) return;
    asked = read_open_folder(c);
    c.write(reply);
    // Collects whatever the client sends after its first browse until it disconnects. A second
    // browse for a later page would show up here.
    after = c.read_all();
  });
  ASSERT_EQ(0, nubex_open("orva", config_for(peer.port()).c_str())) << nubex_last_error();
  ASSERT_EQ(0, nubex_list("/big")) << nubex_last_error();
  EXPECT_EQ(256, nubex_count());
  EXPECT_EQ(1, nubex_more());
  EXPECT_EQ(1, nubex_list_next());
  EXPECT_EQ(512, nubex_count());
  EXPECT_EQ(0, nubex_list_next());
  // Has to come before join(): the peer is still inside read_all() and returns when the client
  // closes.
  orva3c_disconnect();
  peer.join();

  EXPECT_EQ(600, nubex_count());
  EXPECT_EQ(0, nubex_more());
  EXPECT_EQ(0, nubex_rejected());
  EXPECT_EQ("/big", asked);
  EXPECT_EQ("", after) << "one browse for the three pages";
  for (int i : {0, 255, 256, 511, 512, 599}) {
    EXPECT_EQ("f" + std::to_string(i), nubex_item_name(nubex_item_at(i)));
  }
}

// The backend's host setting takes an IPv6 literal, bare or in brackets.
TEST_F(TcpList, AnIPv6HostIsListedOverIPv6) {
  {
    // A probe with no sessions just tests whether ::1 can be bound, so a machine without IPv6
    // skips the test instead of failing it.
    loopback_peer probe([](peer_conn &) {}, 0, AF_INET6);
    if (!probe.listening()) GTEST_SKIP() << "this machine has no IPv6 loopback (::1)";
  }
  const std::string reply = str(folder_json(3, "/v6"));
  for (const char *host : {"::1", "[::1]"}) {
    std::string asked;
    loopback_peer peer([&](peer_conn &c) {
      if (!c.handshake("OK")) return;
      asked = read_open_folder(c);
      c.write(reply);
      c.read_all();
    }, 1, AF_INET6);
    const std::string config = std::string("{\"host\":\"") + host + "\",\"port\":" + std::to_string(peer.port()) + "}";
    ASSERT_EQ(0, nubex_open("orva", config.c_str())) << host << ": " << nubex_last_error();
    ASSERT_EQ(0, nubex_list("/v6")) << host << ": " << nubex_last_error();
    EXPECT_EQ(3, nubex_count()) << host;
    // Without this the next round would reuse the live connection, since the backend does not
    // compare it with the new host setting.
    orva3c_disconnect();
    peer.join();
    EXPECT_EQ("/v6", asked) << host;
  }
}

TEST_F(TcpList, AHundredAndThirtyThousandEntriesPageThroughOneBrowse) {
  constexpr int k_entries = 130000;
  const std::string reply = str(folder_json(k_entries, "/big"));
  int browses = 0;
  loopback_peer peer([&](peer_conn &c) {
    if (!c.handshake("OK")) return;
    // Answers every browse with the folder until the client closes.
    for (;;) {
      // Any other result, including the short read after the client closes, ends the session and
      // lets join() return.
      if (read_open_folder(c) != "/big") return;
      browses++;
      if (!c.write(reply)) return;
    }
  });
  ASSERT_EQ(0, nubex_open("orva", config_for(peer.port()).c_str())) << nubex_last_error();
  ASSERT_EQ(0, nubex_list("/big")) << nubex_last_error();
  int pages = 1;
  int rc = 1;
  while (rc == 1) {
    rc = nubex_list_next();
    pages++;
  }
  EXPECT_EQ(0, rc) << nubex_last_error();
  orva3c_disconnect();
  peer.join();
  EXPECT_EQ(1, browses);
  // Rounds up: 130000 / 256 is a little over 507, so 508 pages. The count starts at 1 for the page
  // that nubex_list fetched.
  EXPECT_EQ((k_entries + 255) / 256, pages);
  ASSERT_EQ(k_entries, nubex_count());
  EXPECT_EQ(0, nubex_rejected());
  // Besides the first page boundary and the last item, this looks at 65535 and 65536, where a
  // 16-bit index would wrap.
  for (int i : {0, 255, 256, 65535, 65536, k_entries - 1})
    EXPECT_EQ("f" + std::to_string(i), nubex_item_name(nubex_item_at(i)));
}

TEST_F(TcpList, TopLevelFoldersAndLocator) {
  std::string request;
  loopback_peer peer([&](peer_conn &c) {
    // A JSON handshake answer is accepted like "OK" and leads to dialect 1, which is checked
    // below.
    if (!c.handshake("{\"Version\":3}")) return;
    request = c.read(4);
    c.write(str("[{\"Name\":\"Movies\",\"FullName\":\"/Movies\",\"HasSubFolder\":true},"
                "{\"Name\":\"x/y\"}]"));
    c.read_all();
  });
  ASSERT_EQ(0, nubex_open("orva", config_for(peer.port()).c_str()));
  ASSERT_EQ(0, nubex_list(""));
  EXPECT_EQ(1, orva3c_dialect());
  orva3c_disconnect();
  peer.join();

  EXPECT_EQ(wirebytes::action(5), request);
  // "x/y" is refused for the slash in its name, leaving "Movies" as the one entry.
  ASSERT_EQ(1, nubex_count());
  EXPECT_EQ(1, nubex_rejected());
  const nubex_item *it = nubex_item_at(0);
  EXPECT_STREQ("Movies", nubex_item_name(it));
  EXPECT_EQ(1, nubex_item_is_folder(it));
  const char *loc = nubex_locator(nubex_item_path(it));
  ASSERT_NE(nullptr, loc);
  EXPECT_STREQ("orva:///Movies", loc);
}

TEST_F(TcpList, ReconnectsAfterTheClientDisconnected) {
  int sessions = 0;
  loopback_peer peer(
      [&](peer_conn &c) {
        if (!c.handshake("OK")) return;
        sessions++;
        read_open_folder(c);
        c.write(str("[{\"Name\":\"a\"}]"));
        c.read_all();
      },
      2);
  ASSERT_EQ(0, nubex_open("orva", config_for(peer.port()).c_str()));
  ASSERT_EQ(0, nubex_list("/d"));
  nubex_close();
  EXPECT_EQ(1, orva3c_is_connected()) << "closing the backend keeps the connection";
  // Ends the first session, so the next listing must connect again and the peer counts a second
  // one.
  orva3c_disconnect();
  ASSERT_EQ(0, nubex_open("orva", config_for(peer.port()).c_str()));
  ASSERT_EQ(0, nubex_list("/d"));
  EXPECT_EQ(1, nubex_count());
  orva3c_disconnect();
  peer.join();
  EXPECT_EQ(2, sessions);
}

TEST_F(TcpList, UnreachableServersAreTransportFailures) {
  struct {
    std::string config;
    const char *client_message;
  } cases[] = {
      {config_for(closed_loopback_port()), "connect failed"},
      {"{\"host\":\"unresolvable..host\"}", "cannot resolve unresolvable..host"},
  };
  for (const auto &c : cases) {
    // Opening succeeds even for a server that cannot be reached, because no connection is
    // attempted until the listing.
    ASSERT_EQ(0, nubex_open("orva", c.config.c_str())) << c.config;
    EXPECT_EQ(NUBEX_E_TRANSPORT, nubex_list("/d")) << c.config;
    EXPECT_STREQ("list '/d': transport", nubex_last_error());
    EXPECT_EQ(ORVA3C_E_IO, orva3c_last_code());
    // The client's message tells the two causes apart, a refused connection and a name that does
    // not resolve, while the backend reports both as transport.
    EXPECT_STREQ(c.client_message, orva3c_last_error());
    EXPECT_EQ(0, orva3c_is_connected());
    EXPECT_EQ(0, nubex_count());
  }
}

TEST_F(TcpList, ServerClosingMidListingLeavesTheSnapshot) {
  nubex_set_page_size(2);
  loopback_peer peer([&](peer_conn &c) {
    if (!c.handshake("OK")) return;
    read_open_folder(c);
    c.write(str(folder_json(5, "/d")));
    c.close();
  });
  ASSERT_EQ(0, nubex_open("orva", config_for(peer.port()).c_str()));
  ASSERT_EQ(0, nubex_list("/d"));
  // Joining first guarantees that the server's side is closed before the next page is asked for.
  // The remaining items, 2 and then 1, must come from the reply already received.
  peer.join();
  EXPECT_EQ(1, nubex_list_next());
  EXPECT_EQ(0, nubex_list_next());
  EXPECT_EQ(5, nubex_count());
  EXPECT_EQ(0, nubex_more());
  orva3c_disconnect();
}

}  // namespace
