// The handler as a host sees it: the shared library loaded with dlopen, the
// table taken from zelko_get, and validate, list and stream_url run against
// a server on loopback.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "loopback_peer.h"
#include "zelko.h"

namespace {

using wirebytes::action;
using wirebytes::str;

// The library as loaded by a host; stays loaded for the whole program.
struct loaded_library {
  // RTLD_NOW binds undefined symbols during dlopen, so a library with an unresolved one gives a
  // null handle here rather than failing in the middle of a test. RTLD_LOCAL keeps its symbols out
  // of the global lookup scope, which is why the tests go through sym().
  void *so = dlopen(ORVA_SO_PATH, RTLD_NOW | RTLD_LOCAL);
  template <typename F>
  F sym(const char *name) const {
    // Null stands for two cases, a failed load and an absent name, so the tests assert on so first
    // to tell them apart.
    return so ? reinterpret_cast<F>(dlsym(so, name)) : nullptr;
  }
};

// Loaded on the first call and shared by the tests below. There is no dlclose, so function
// pointers taken from sym() stay valid until the program ends.
const loaded_library &library() {
  static const loaded_library lib;
  return lib;
}

using get_fn = const zelko_handler *(*)();
using void_fn = void (*)();
using int_fn = int (*)();

TEST(handler_host, table_is_found_by_name) {
  ASSERT_NE(library().so, nullptr) << dlerror();
  auto get = library().sym<get_fn>("zelko_get");
  auto alias = library().sym<get_fn>("orva3c_zelko");
  ASSERT_NE(get, nullptr);
  ASSERT_NE(alias, nullptr);
  const zelko_handler *h = get();
  // Both names must lead to one table at one address, not to two equal copies.
  EXPECT_EQ(h, alias());
  EXPECT_STREQ(h->runtime_type, "ORVA");
  EXPECT_EQ(h->caps, 35u);
  EXPECT_EQ(dlsym(library().so, "g_handler"), nullptr) << "the table itself is not exported";
  Dl_info info{};
  // dladdr finds the object file that contains the address of the callback and puts its path in
  // dli_fname; a return of 0 means no object matched.
  ASSERT_NE(dladdr(reinterpret_cast<void *>(h->validate), &info), 0);
  EXPECT_NE(std::string(info.dli_fname).find("orva-v3-tcp-media-client.so"), std::string::npos)
      << "callbacks run inside the loaded library";
}

TEST(handler_host, validate_list_and_stream_url_against_a_server) {
  ASSERT_NE(library().so, nullptr) << dlerror();
  const zelko_handler *h = library().sym<get_fn>("zelko_get")();
  auto disconnect = library().sym<void_fn>("orva3c_disconnect");
  auto is_connected = library().sym<int_fn>("orva3c_is_connected");
  ASSERT_NE(disconnect, nullptr);
  ASSERT_NE(is_connected, nullptr);

  std::string requests;
  loopback_peer peer([&](peer_conn &c) {
    c.handshake(R"({"Version":3,"Platform":"Linux"})");
    requests += c.read(4);
    c.write(str(R"([{"Name":"Movies","FullName":"/m","HasSubFolder":true}])"));
    // The 10 bytes are the 4-byte action, a 4-byte length and the 2 bytes of "/m".
    requests += c.read(4 + 4 + 2);
    c.write(str("[]"));
    requests += c.read(4 + 4 + 2);
    c.write(str(R"([{"Name":"a.mkv","FullName":"/m/a.mkv","Size":10}])"));
    // Keeps the script, and with it the connection, alive after the last reply until the client
    // disconnects.
    c.read_all(2000);
  });
  const std::string port = std::to_string(peer.port());
  const std::string settings = R"({"Host":"127.0.0.1","Port":")" + port + "\"}";
  char out[1024];

  ASSERT_EQ(h->validate(nullptr, settings.c_str(), out, sizeof out), ZELKO_OK);
  EXPECT_EQ(std::string(out), R"({"RuntimeType":"ORVA","Host":"127.0.0.1","Port":")" + port +
                                  R"(","Dialect":"core","Version":"3","ServerPlatform":"Linux"})");
  EXPECT_EQ(is_connected(), 1);

  ASSERT_EQ(h->list(nullptr, settings.c_str(), nullptr, out, sizeof out), ZELKO_OK);
  EXPECT_STREQ(out, R"([{"name":"Movies","path":"/m","folder":true,"size":-1}])");
  // One call, two requests: the empty subfolder reply makes the handler ask for the items. The
  // item's "Size":10 still comes out as -1.
  ASSERT_EQ(h->list(nullptr, settings.c_str(), "/m", out, sizeof out), ZELKO_OK);
  const std::string entries = out;
  EXPECT_EQ(entries, R"([{"name":"a.mkv","path":"/m/a.mkv","folder":false,"size":-1}])");

  // stream_url takes a single entry, not an array. The array holds one entry, so dropping the
  // first and last character leaves just that object.
  const std::string entry = entries.substr(1, entries.size() - 2);
  ASSERT_EQ(h->stream_url(nullptr, settings.c_str(), entry.c_str(), out, sizeof out), ZELKO_OK);
  EXPECT_STREQ(out, R"({"url":"orva://core//m/a.mkv"})");

  // Disconnect comes before join, since the peer is still reading in its script; requests is
  // compared only once that script has ended.
  disconnect();
  peer.join();
  EXPECT_EQ(requests, action(5) + action(9) + str("/m") + action(6) + str("/m"));
  // Null settings are accepted and no connection is needed here: the URL then carries "none" where
  // the connected call had "core".
  ASSERT_EQ(h->stream_url(nullptr, nullptr, entry.c_str(), out, sizeof out), ZELKO_OK);
  EXPECT_STREQ(out, R"({"url":"orva://none//m/a.mkv"})");
  EXPECT_EQ(h->download(nullptr, nullptr, nullptr, out, sizeof out), ZELKO_E_NOTSUPPORTED);
}

TEST(handler_host, refused_settings_are_explained_by_the_library) {
  ASSERT_NE(library().so, nullptr) << dlerror();
  const zelko_handler *h = library().sym<get_fn>("zelko_get")();
  auto last_error = library().sym<const char *(*)()>("orva3c_last_error");
  auto last_code = library().sym<int_fn>("orva3c_last_code");
  ASSERT_NE(last_error, nullptr);
  char out[64] = "keep";
  // 4294967297 is 2^32 + 1, which would pass as port 1 if it were cut to 32 bits before the range
  // check.
  EXPECT_EQ(h->validate(nullptr, R"({"Host":"h","Port":4294967297})", out, sizeof out),
            ZELKO_E_CONFIG);
  EXPECT_EQ(last_code(), -1);
  EXPECT_STREQ(last_error(), "Port is not a TCP port (1..65535)");
  EXPECT_STREQ(out, "keep");
}

}  // namespace
