// list: which browse requests are made, the entries built from the server's
// items, delivery, connection reuse and switching, and the mapping of
// failures; over the fake transport and over TCP.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "handler_internal.h"
#include "loopback_peer.h"
#include "orva3c.h"
#include "client_fixture.h"
#include "zelko.h"

namespace {

using wirebytes::action;
using wirebytes::str;

// The same opening bytes are expected for any server used here;
// another_server_gets_a_new_connection sees them unchanged with port 3321.
const std::string k_handshake = action(3320);
constexpr const char *k_settings = R"({"Host":"media.box","Port":3320})";

int list(const char *settings, const char *folder, char *out, int cap) {
  return zelko_get()->list(nullptr, settings, folder, out, cap);
}

class list_test : public ::testing::Test {
 protected:
  // The client's state is shared by the whole process, so it is reset before the fake transport is
  // chosen and again in TearDown.
  void SetUp() override {
    reset_client();
    orva3c_use_fake();
  }
  void TearDown() override {
    reset_client();
  }
  // One list call over a fresh fake connection whose server replies with
  // the given strings after the greeting.
  int list_with(const char *folder, std::initializer_list<std::string_view> replies) {
    // The whole conversation is queued before the call, because nothing answers on the fake
    // transport while list runs. "OK" satisfies the handshake and the replies are then consumed in
    // order. With no replies the connect succeeds and the first browse request finds nothing to
    // read.
    std::string script = str("OK");
    for (auto r : replies) script += str(r);
    feed(script);
    return list(k_settings, folder, out, sizeof out);
  }
  char out[4096] = {};
};

TEST_F(list_test, top_level_lists_the_folders) {
  // A null folder and an empty one both mean the top level. Each round starts with a new fake
  // connection so that captured() holds exactly one handshake and one request.
  for (const char *top : {static_cast<const char *>(nullptr), ""}) {
    orva3c_disconnect();
    orva3c_use_fake();
    ASSERT_EQ(list_with(top, {R"([{"Name":"Movies","FullName":"/m","HasSubFolder":true},)"
                              R"({"Name":"Music","FullName":"/a","HasSubFolder":false}])"}),
              ZELKO_OK);
    // "Music" has HasSubFolder false and is still a folder: the member being a boolean decides,
    // not its value.
    EXPECT_STREQ(out, R"([{"name":"Movies","path":"/m","folder":true,"size":-1},)"
                      R"({"name":"Music","path":"/a","folder":true,"size":-1}])");
    EXPECT_EQ(captured(), k_handshake + action(5));
    EXPECT_EQ(orva3c_is_connected(), 1);
    EXPECT_EQ(orva3c_item_count(), 2);
  }
}

TEST_F(list_test, empty_top_level_is_an_empty_array) {
  // An empty top level is a success, whereas an empty folder further down is ZELKO_E_NOTFOUND.
  ASSERT_EQ(list_with(nullptr, {"[]"}), ZELKO_OK);
  EXPECT_STREQ(out, "[]");
  EXPECT_EQ(captured(), k_handshake + action(5));
}

TEST_F(list_test, a_folder_with_subfolders_lists_only_them) {
  // Only one reply is queued, so a second request would fail for lack of an answer and the call
  // could not return ZELKO_OK.
  ASSERT_EQ(list_with("/m", {R"([{"Name":"Kids","FullName":"/m/k","HasSubFolder":false}])"}),
            ZELKO_OK);
  EXPECT_STREQ(out, R"([{"name":"Kids","path":"/m/k","folder":true,"size":-1}])");
  EXPECT_EQ(captured(), k_handshake + action(9) + str("/m")) << "no OpenFolder after subfolders";
}

TEST_F(list_test, a_folder_without_subfolders_lists_its_items) {
  // The empty array answers the subfolder request (action 9). That sends the handler on to the
  // item request (action 6), whose reply supplies the entries.
  ASSERT_EQ(list_with("/m/k", {"[]", R"([{"Name":"a.mkv","FullName":"/m/k/a.mkv","Size":5},)"
                                     R"({"Name":"b.mkv","FullName":"/m/k/b.mkv"}])"}),
            ZELKO_OK);
  EXPECT_STREQ(out, R"([{"name":"a.mkv","path":"/m/k/a.mkv","folder":false,"size":-1},)"
                    R"({"name":"b.mkv","path":"/m/k/b.mkv","folder":false,"size":-1}])");
  EXPECT_EQ(captured(), k_handshake + action(9) + str("/m/k") + action(6) + str("/m/k"));
}

TEST_F(list_test, an_empty_folder_is_not_found) {
  // The marker shows that a failing call leaves the caller's buffer as it was; other tests here
  // use it the same way.
  strcpy(out, "keep");
  EXPECT_EQ(list_with("/empty", {"[]", "[]"}), ZELKO_E_NOTFOUND);
  EXPECT_STREQ(out, "keep");
  EXPECT_EQ(orva3c_item_count(), 0);
  EXPECT_EQ(orva3c_is_connected(), 1);
}

TEST_F(list_test, a_reply_that_is_no_array_counts_as_empty) {
  // Neither reply is an array. The object counts as no subfolders, so the items are requested, and
  // the number then counts as no items, which gives not found rather than a protocol error.
  EXPECT_EQ(list_with("/x", {"{}", "7"}), ZELKO_E_NOTFOUND);
}

TEST_F(list_test, a_listing_that_is_not_json_is_a_protocol_error) {
  strcpy(out, "keep");
  // The bad text comes second, as the item listing. It is a complete string on the wire, so the
  // next reply would still be read from the right place and the connection can be kept.
  EXPECT_EQ(list_with("/x", {"[]", "not json"}), ZELKO_E_PROTOCOL);
  EXPECT_STREQ(orva3c_last_error(), "folder listing is not valid JSON");
  EXPECT_STREQ(out, "keep");
  EXPECT_EQ(orva3c_is_connected(), 1) << "the reply was read whole";
}

TEST_F(list_test, entries_follow_the_items) {
  // The rules behind the table: an entry is a folder only if HasSubFolder is a JSON boolean, so 1,
  // "true" and null do not count. Name and FullName must be strings, otherwise the field is empty.
  // Member names are case-sensitive and size is -1 whatever the item says. An item that is not an
  // object still yields an entry with empty fields, so entries and items stay equal in number.
  const struct {
    const char *item;
    const char *entry;
  } cases[] = {
      {R"({"Name":"n","FullName":"p","HasSubFolder":true})", R"({"name":"n","path":"p","folder":true,"size":-1})"},
      {R"({"Name":"n","FullName":"p","HasSubFolder":false})", R"({"name":"n","path":"p","folder":true,"size":-1})"},
      {R"({"Name":"n","FullName":"p","HasSubFolder":1})", R"({"name":"n","path":"p","folder":false,"size":-1})"},
      {R"({"Name":"n","FullName":"p","HasSubFolder":"true"})", R"({"name":"n","path":"p","folder":false,"size":-1})"},
      {R"({"Name":"n","FullName":"p","HasSubFolder":null})", R"({"name":"n","path":"p","folder":false,"size":-1})"},
      {R"({"Name":"n","FullName":"p","hassubfolder":true})", R"({"name":"n","path":"p","folder":false,"size":-1})"},
      {R"({"FullName":"p"})", R"({"name":"","path":"p","folder":false,"size":-1})"},
      {R"({"Name":"n"})", R"({"name":"n","path":"","folder":false,"size":-1})"},
      {R"({"Name":3,"FullName":["p"],"name":"x","path":"y"})", R"({"name":"","path":"","folder":false,"size":-1})"},
      {R"({"Name":"","FullName":"","Size":99,"size":5})", R"({"name":"","path":"","folder":false,"size":-1})"},
      {R"({})", R"({"name":"","path":"","folder":false,"size":-1})"},
      {R"(7)", R"({"name":"","path":"","folder":false,"size":-1})"},
      {R"("Movies")", R"({"name":"","path":"","folder":false,"size":-1})"},
      {R"([{"Name":"n"}])", R"({"name":"","path":"","folder":false,"size":-1})"},
      {R"(null)", R"({"name":"","path":"","folder":false,"size":-1})"},
      {R"({"Name":"a\"b\\c/d"})", R"({"name":"a\"b\\c/d","path":"","folder":false,"size":-1})"},
      {R"({"Name":"line\nnext\ttab\u0001"})", R"({"name":"line\nnext\ttab\u0001","path":"","folder":false,"size":-1})"},
      {R"({"Name":"Café \u00fc 日本"})", R"({"name":"Café ü 日本","path":"","folder":false,"size":-1})"},
      {R"({"Name":"a\u0000b"})", R"({"name":"a\u0000b","path":"","folder":false,"size":-1})"},
      // A member named twice: the first one counts.
      {R"({"Name":"a","FullName":"p","Name":"b"})", R"({"name":"a","path":"p","folder":false,"size":-1})"},
      {R"({"Name":3,"Name":"b"})", R"({"name":"","path":"","folder":false,"size":-1})"},
      {R"({"HasSubFolder":null,"HasSubFolder":true})", R"({"name":"","path":"","folder":false,"size":-1})"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.item);
    orva3c_disconnect();
    orva3c_use_fake();
    // The single reply answers the subfolder request. It is an array with one element, whatever
    // that element is, so it counts as non-empty and no item request follows.
    ASSERT_EQ(list_with("/f", {std::string("[") + c.item + "]"}), ZELKO_OK);
    EXPECT_EQ(std::string(out), std::string("[") + c.entry + "]");
  }
}

TEST_F(list_test, every_item_yields_one_entry_in_order) {
  std::string reply = "[";
  std::string want = "[";
  for (int i = 0; i < 40; i++) {
    // Adds the separator to both strings before each element but the first, so that reply and
    // expectation grow in step.
    if (i) reply += ",", want += ",";
    reply += R"({"Name":"n)" + std::to_string(i) + R"("})";
    want += R"({"name":"n)" + std::to_string(i) + R"(","path":"","folder":false,"size":-1})";
  }
  ASSERT_EQ(list_with(nullptr, {reply + "]"}), ZELKO_OK);
  EXPECT_EQ(std::string(out), want + "]");
}

TEST_F(list_test, same_server_reuses_the_connection) {
  // Only one greeting is queued. If the second list connected again, it would take the reply meant
  // for the listing as its greeting.
  feed(str("OK") + str(R"([{"Name":"a"}])") + str(R"([{"Name":"b"}])"));
  ASSERT_EQ(list(k_settings, nullptr, out, sizeof out), ZELKO_OK);
  // This names the same server in another way: "Server" instead of "Host", and no port, which
  // falls back to 3320. Reuse depends on the resulting host and port, not on the settings text.
  ASSERT_EQ(list(R"({"Server":"media.box"})", "/a", out, sizeof out), ZELKO_OK);
  EXPECT_STREQ(out, R"([{"name":"b","path":"","folder":false,"size":-1}])");
  EXPECT_EQ(captured(), k_handshake + action(5) + action(9) + str("/a"));
}

TEST_F(list_test, reuses_a_connection_made_by_validate) {
  // One greeting and one listing are enough: validate uses up the greeting and leaves the
  // connection open, so list sends just its request.
  feed(str("OK") + str("[]"));
  ASSERT_EQ(zelko_get()->validate(nullptr, k_settings, out, sizeof out), ZELKO_OK);
  ASSERT_EQ(list(k_settings, nullptr, out, sizeof out), ZELKO_OK);
  EXPECT_EQ(captured(), k_handshake + action(5));
}

TEST_F(list_test, another_server_gets_a_new_connection) {
  // Three greetings, each followed by one listing, since each call below is expected to connect
  // anew. The second greeting is a JSON object and gives dialect 1 for that connection.
  feed(str("OK") + str("[]") + str(R"({"Version":3})") + str("[]") + str("OK") + str("[]"));
  ASSERT_EQ(list(k_settings, nullptr, out, sizeof out), ZELKO_OK);
  ASSERT_EQ(list(R"({"Host":"other.box"})", nullptr, out, sizeof out), ZELKO_OK);
  EXPECT_STREQ(client_view::host(), "other.box");
  EXPECT_EQ(orva3c_dialect(), 1);
  // The host is unchanged and only the port differs (3321 against the default 3320), which is
  // enough to replace the connection.
  ASSERT_EQ(list(R"({"Host":"other.box","Port":"3321"})", nullptr, out, sizeof out), ZELKO_OK);
  EXPECT_EQ(client_view::port(), 3321);
  EXPECT_EQ(captured(), k_handshake + action(5) + k_handshake + action(5) + k_handshake + action(5));
}

TEST_F(list_test, a_buffer_one_byte_short_is_emptied_and_the_connection_kept) {
  const std::string reply = R"([{"Name":"Movies","FullName":"/m","HasSubFolder":true}])";
  const std::string answer = R"([{"name":"Movies","path":"/m","folder":true,"size":-1}])";
  // The size includes the terminating NUL, so need is the smallest capacity that works and need -
  // 1 is the largest that fails.
  const int need = static_cast<int>(answer.size()) + 1;
  // The listing is queued twice because the call with the short buffer has already used up a
  // reply. Nothing is kept for the repeat, which sends the request again.
  feed(str("OK") + str(reply) + str(reply));
  // The fill shows how much was written: only out[0] turns into a NUL and out[1] is still 'x', so
  // no partial JSON reaches the caller.
  memset(out, 'x', sizeof out);
  EXPECT_EQ(list(k_settings, nullptr, out, need - 1), ZELKO_E_BUFFER);
  EXPECT_EQ(out[0], '\0');
  EXPECT_EQ(out[1], 'x');
  EXPECT_EQ(orva3c_is_connected(), 1);
  EXPECT_EQ(list(k_settings, nullptr, out, need), ZELKO_OK);
  EXPECT_EQ(std::string(out), answer);
  EXPECT_EQ(captured(), k_handshake + action(5) + action(5));
}

TEST_F(list_test, without_a_buffer_the_answer_is_refused) {
  feed(str("OK") + str("[]") + str("[]"));
  EXPECT_EQ(list(k_settings, nullptr, nullptr, 100), ZELKO_E_BUFFER);
  strcpy(out, "keep");
  // With a capacity of 0 there is no room even for the NUL, so the buffer stays untouched, unlike
  // the case one byte short, where it is emptied.
  EXPECT_EQ(list(k_settings, nullptr, out, 0), ZELKO_E_BUFFER);
  EXPECT_STREQ(out, "keep");
  EXPECT_EQ(orva3c_is_connected(), 1);
}

TEST_F(list_test, refused_settings_drop_an_open_connection) {
  feed(str("OK") + str("[]"));
  ASSERT_EQ(list(k_settings, nullptr, out, sizeof out), ZELKO_OK);
  strcpy(out, "keep");
  // The lower-case "host" is not recognised, so the settings are refused even though a connection
  // to that very server is open. The refusal also closes the connection.
  EXPECT_EQ(list(R"({"host":"media.box"})", nullptr, out, sizeof out), ZELKO_E_CONFIG);
  EXPECT_EQ(orva3c_is_connected(), 0);
  EXPECT_EQ(orva3c_last_code(), ORVA3C_E_ARG);
  EXPECT_STREQ(orva3c_last_error(),
               "settings key Host is missing (the ORVA source needs the server address)");
  EXPECT_EQ(list(nullptr, nullptr, out, sizeof out), ZELKO_E_CONFIG);
  EXPECT_STREQ(out, "keep");
  // The two refused calls sent nothing: the bytes are still those of the first listing.
  EXPECT_EQ(captured(), k_handshake + action(5));
}

TEST_F(list_test, connect_failures) {
  strcpy(out, "keep");
  // Nothing was fed, so the handshake gets no greeting and the connect itself fails.
  EXPECT_EQ(list(k_settings, nullptr, out, sizeof out), ZELKO_E_NETWORK);
  EXPECT_EQ(orva3c_is_connected(), 0);
  EXPECT_STREQ(out, "keep");
}

TEST_F(list_test, browse_failures_end_the_connection) {
  strcpy(out, "keep");
  // The greeting arrives but no listing does. The connection was new, so the request is not
  // repeated; captured() below shows action 5 once.
  EXPECT_EQ(list_with(nullptr, {}), ZELKO_E_NETWORK);
  EXPECT_STREQ(orva3c_last_error(), "no reply (connection closed or timeout)");
  EXPECT_EQ(orva3c_is_connected(), 0);
  EXPECT_EQ(list_with("/m", {}), ZELKO_E_NETWORK) << "the next call connects again";
  EXPECT_EQ(captured(), k_handshake + action(5) + k_handshake + action(9) + str("/m"))
      << "a failed subfolder request is not followed by OpenFolder";
  // This time the subfolder reply is there and the item request gets no answer. A failure of the
  // second request ends the connection just like one of the first.
  EXPECT_EQ(list_with("/m", {"[]"}), ZELKO_E_NETWORK);
  EXPECT_STREQ(out, "keep");
  EXPECT_EQ(orva3c_is_connected(), 0);
}

TEST_F(list_test, an_oversized_reply_is_a_network_error) {
  // The 2000 spaces exceed the limit of 1024 set here, so the reply fails for its length, as a
  // network error, and never gets as far as JSON parsing.
  orva3c_config("max_string", "1024");
  EXPECT_EQ(list_with(nullptr, {std::string(2000, ' ')}), ZELKO_E_NETWORK);
  orva3c_config("max_string", nullptr);
}

// Every client code through the four mappings both adapters use; a request
// under the reuse rule maps a failed reconnect as a connect and a failed
// (repeated) request as a browse.
TEST(adapter_code_mapping, browse_and_connect_codes) {
  // The same client code can mean different things by phase. ORVA3C_E_NOFILE is "not found" for a
  // browse but a network error for a connect, and ORVA3C_E_ARG is a configuration error only for a
  // connect. A value of 0 maps to an error too, so success has to be sorted out before these
  // mappings are used.
  const struct {
    int client;
    int zelko_browse;
    int zelko_connect;
    int nubex_browse;
    int nubex_connect;
  } cases[] = {
      {ORVA3C_E_ARG, ZELKO_E_PROTOCOL, ZELKO_E_CONFIG, NUBEX_E_TRANSPORT, NUBEX_E_TRANSPORT},
      {ORVA3C_E_STATE, ZELKO_E_NETWORK, ZELKO_E_NETWORK, NUBEX_E_TRANSPORT, NUBEX_E_TRANSPORT},
      {ORVA3C_E_IO, ZELKO_E_NETWORK, ZELKO_E_NETWORK, NUBEX_E_TRANSPORT, NUBEX_E_TRANSPORT},
      {ORVA3C_E_NOFILE, ZELKO_E_NOTFOUND, ZELKO_E_NETWORK, NUBEX_E_NOT_FOUND, NUBEX_E_TRANSPORT},
      {ORVA3C_E_NOMEM, ZELKO_E_PROTOCOL, ZELKO_E_PROTOCOL, NUBEX_E_OOM, NUBEX_E_OOM},  // no network fault
      {ORVA3C_E_REGISTER, ZELKO_E_PROTOCOL, ZELKO_E_NETWORK, NUBEX_E_TRANSPORT, NUBEX_E_TRANSPORT},
      {ORVA3C_E_PROTO, ZELKO_E_PROTOCOL, ZELKO_E_NETWORK, NUBEX_E_TRANSPORT, NUBEX_E_TRANSPORT},
      {0, ZELKO_E_PROTOCOL, ZELKO_E_NETWORK, NUBEX_E_TRANSPORT, NUBEX_E_TRANSPORT},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.client);
    EXPECT_EQ(k_zelko_browse(c.client), c.zelko_browse);
    EXPECT_EQ(k_zelko_connect(c.client), c.zelko_connect);
    EXPECT_EQ(k_nubex_browse(c.client), c.nubex_browse);
    EXPECT_EQ(k_nubex_connect(c.client), c.nubex_connect);
    // zelko_code and nubex_code pick the mapping from the second field of the result,
    // from_connect: false selects the browse mapping, true the connect mapping.
    EXPECT_EQ(zelko_code({c.client, false}), c.zelko_browse);
    EXPECT_EQ(zelko_code({c.client, true}), c.zelko_connect);
    EXPECT_EQ(nubex_code({c.client, false}), c.nubex_browse);
    EXPECT_EQ(nubex_code({c.client, true}), c.nubex_connect);
  }
}

// The reuse rule itself over the fake transport, whose connect needs no
// server: which failures are sent again, how often, and what reaches the
// caller.
TEST(adapter_reuse_rule, only_a_transport_failure_on_a_reused_connection_is_sent_again) {
  // Two conditions must both hold for a second attempt: the connection was reused and the first
  // result is ORVA3C_E_IO. Row two gives IO, reconnects, gets 5 and returns {5, false}. The last
  // row has the same failure on a new connection and stops after one attempt. Where attempts is 1,
  // second is never looked at.
  const struct {
    bool reused;
    int first;   // result of the first attempt
    int second;  // result of the second attempt, if one is made
    int attempts;
    adapter_result result;
  } cases[] = {
      {true, 3, 0, 1, {3, false}},
      {true, ORVA3C_E_IO, 5, 2, {5, false}},
      {true, ORVA3C_E_IO, ORVA3C_E_IO, 2, {ORVA3C_E_IO, false}},
      {true, ORVA3C_E_IO, ORVA3C_E_NOFILE, 2, {ORVA3C_E_NOFILE, false}},
      {true, ORVA3C_E_NOFILE, 0, 1, {ORVA3C_E_NOFILE, false}},
      {true, ORVA3C_E_PROTO, 0, 1, {ORVA3C_E_PROTO, false}},
      {true, ORVA3C_E_STATE, 0, 1, {ORVA3C_E_STATE, false}},
      {false, ORVA3C_E_IO, 5, 1, {ORVA3C_E_IO, false}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(::testing::Message() << c.reused << " " << c.first);
    reset_client();
    orva3c_use_fake();
    // One greeting for adapter_connect below and one for the reconnect that a retry makes. Rows
    // without a retry leave the second one unread.
    feed(str("OK") + str("OK"));
    ASSERT_GT(adapter_connect("media.box", 3320), 0);
    // Taken after the first connect, so only later connections move it: one attempt leaves it at
    // gen, two make it gen + 1.
    const unsigned long gen = client_view::connection_generation();
    int attempts = 0;
    // The lambda plays the request. It counts its calls and returns c.first on the first one and
    // c.second afterwards, without touching the connection itself.
    const adapter_result r =
        adapter_request(c.reused, [&] { return ++attempts == 1 ? c.first : c.second; });
    EXPECT_EQ(attempts, c.attempts);
    EXPECT_EQ(r.value, c.result.value);
    EXPECT_EQ(r.from_connect, c.result.from_connect);
    EXPECT_EQ(client_view::connection_generation(), gen + (c.attempts - 1)) << "one reconnect per retry";
    EXPECT_EQ(captured(), c.attempts == 2 ? k_handshake + k_handshake : k_handshake);
  }
  // The reconnect itself fails: its code is the answer, mapped as a connect.
  reset_client();
  orva3c_use_fake();
  // Just one greeting this time: adapter_connect uses it up and the reconnect finds none.
  feed(str("OK"));
  ASSERT_GT(adapter_connect("media.box", 3320), 0);
  int attempts = 0;
  // The comma expression counts the call and then yields ORVA3C_E_IO. A count of 1 shows that the
  // request is not run again once the reconnect has failed.
  const adapter_result r = adapter_request(true, [&] { return ++attempts, ORVA3C_E_IO; });
  EXPECT_EQ(attempts, 1);
  EXPECT_EQ(r.value, ORVA3C_E_IO);
  // Both the request and the reconnect fail with ORVA3C_E_IO, so the value alone cannot tell them
  // apart; the flag can.
  EXPECT_TRUE(r.from_connect);
  EXPECT_EQ(zelko_code(r), ZELKO_E_NETWORK);
  EXPECT_EQ(nubex_code(r), NUBEX_E_TRANSPORT);
  EXPECT_EQ(orva3c_is_connected(), 0);
  EXPECT_STREQ(client_view::host(), "media.box") << "the reconnect went to the same server";
  // With the client's own "reconnect" set the client has replaced the
  // connection already: the adapter adds no attempt of its own.
  reset_client();
  orva3c_use_fake();
  // A second greeting is queued on purpose. An adapter reconnect would succeed and run the request
  // again, so an attempt count of 1 really shows that none was made.
  feed(str("OK") + str("OK"));
  ASSERT_GT(adapter_connect("media.box", 3320), 0);
  ASSERT_EQ(orva3c_config("reconnect", "2"), 0);
  attempts = 0;
  EXPECT_EQ(adapter_request(true, [&] { return ++attempts, ORVA3C_E_IO; }).value, ORVA3C_E_IO);
  EXPECT_EQ(attempts, 1);
  // The setting belongs to the process-wide client, so it is undone here and does not reach the
  // tests that follow.
  orva3c_config("reconnect", nullptr);
  reset_client();
}

// ---- over TCP on loopback --------------------------------------------------

TEST(list_tcp, browses_a_server_on_one_connection) {
  // Earlier tests may have left the client on the fake transport. These two calls bring it back,
  // so that the connect below goes to a real socket.
  orva3c_disconnect();
  orva3c_fake_reset();
  std::string requests;
  loopback_peer peer([&](peer_conn &c) {
    c.handshake("OK");
    requests += c.read(4);
    c.write(str(R"([{"Name":"Movies","FullName":"/m","HasSubFolder":true}])"));
    requests += c.read(4 + 4 + 2);
    c.write(str("[]"));
    requests += c.read(4 + 4 + 2);
    // The quotes in the name have to survive a round trip: unescaped when the reply is parsed and
    // escaped again in the entry.
    c.write(str(R"([{"Name":"a \"b\".mkv","FullName":"/m/a \"b\".mkv"}])"));
    c.read_all(2000);
  });
  // Uses the "IP" key and a port given as a string, so these forms are also exercised on a real
  // connection.
  const std::string settings = R"({"IP":"127.0.0.1","Port":")" + std::to_string(peer.port()) + "\"}";
  char out[512];
  ASSERT_EQ(zelko_get()->list(nullptr, settings.c_str(), "", out, sizeof out), ZELKO_OK);
  EXPECT_STREQ(out, R"([{"name":"Movies","path":"/m","folder":true,"size":-1}])");
  ASSERT_EQ(zelko_get()->list(nullptr, settings.c_str(), "/m", out, sizeof out), ZELKO_OK);
  EXPECT_STREQ(out, R"([{"name":"a \"b\".mkv","path":"/m/a \"b\".mkv","folder":false,"size":-1}])");
  orva3c_disconnect();
  peer.join();
  EXPECT_EQ(requests, action(5) + action(9) + str("/m") + action(6) + str("/m"));
}

TEST(list_tcp, unreachable_server_is_a_network_error) {
  orva3c_disconnect();
  orva3c_fake_reset();
  // Nothing listens on this port, so the connect fails without any server taking part.
  const std::string settings =
      R"({"Host":"127.0.0.1","Port":)" + std::to_string(closed_loopback_port()) + "}";
  char out[64] = "keep";
  EXPECT_EQ(zelko_get()->list(nullptr, settings.c_str(), nullptr, out, sizeof out),
            ZELKO_E_NETWORK);
  EXPECT_STREQ(out, "keep");
}

// A list the host cancels (a disconnect from another thread while it waits
// on a reused connection) ends at once and is not sent again on a new
// connection: a retry would wait on the server the host gave up on.
TEST(list_tcp, a_cancelled_list_is_not_sent_again) {
  reset_client();
  // Set on the peer's side and polled by the canceller thread, hence atomic. It turns true only
  // after the second request has arrived, so the disconnect cannot come before the list has sent
  // it.
  std::atomic<bool> waiting{false};
  loopback_peer peer([&](peer_conn &c) {
    c.handshake("OK");
    c.read(4);
    c.write(str("[]"));
    c.read(4);  // the second listing: never answered
    waiting = true;
    // Stays silent for longer than the 5000 ms allowed below, so a quick return must come from the
    // disconnect and not from the peer closing.
    c.read_all(8000);
  });
  const std::string settings = R"({"Host":"127.0.0.1","Port":)" + std::to_string(peer.port()) + "}";
  char out[256];
  ASSERT_EQ(zelko_get()->list(nullptr, settings.c_str(), nullptr, out, sizeof out), ZELKO_OK);
  // Started before the second list, because that call blocks this thread until it is cancelled.
  std::thread canceller([&] {
    while (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    orva3c_disconnect();
  });
  int rc = 0;
  const auto t0 = std::chrono::steady_clock::now();
  rc = zelko_get()->list(nullptr, settings.c_str(), nullptr, out, sizeof out);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - t0)
                      .count();
  // Join before looking at the client's state, so that the disconnect has finished and cannot
  // overlap the checks or the reset at the end.
  canceller.join();
  EXPECT_EQ(rc, ZELKO_E_NETWORK);
  EXPECT_LT(ms, 5000) << "well before the 10 s timeout a retry would wait";
  EXPECT_STREQ(orva3c_last_error(), "cancelled by disconnect");
  EXPECT_EQ(orva3c_is_connected(), 0);
  peer.join();
  reset_client();
}

}  // namespace
