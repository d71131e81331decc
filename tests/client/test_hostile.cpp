// The client against a hostile server over real TCP on 127.0.0.1: replies
// cut short at every byte, stalled, or announcing impossible lengths. A
// failure part-way through an exchange must end the connection (the stream
// is out of step), within the timeout, and nothing stale may come back
// later; a reply that was read whole but is unusable keeps the connection.
#include <gtest/gtest.h>
#include <yyjson.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "client_fixture.h"

namespace {

using wirebytes::str;
using wirebytes::u32;
using wirebytes::u64;

using clock_type = std::chrono::steady_clock;

// Disconnects when a case ends, also by a failed assertion, before its
// peer (declared earlier) waits for the client to let go.
struct disconnect_at_exit {
  ~disconnect_at_exit() { orva3c_disconnect(); }
};

long long ms_since(clock_type::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - t0).count();
}

// One request/reply of a script: the peer reads `request` bytes whole, then
// answers `reply`.
struct step {
  size_t request;
  std::string reply;
};
using script = std::vector<step>;

size_t reply_bytes(const script &s) {
  size_t n = 0;
  for (const auto &st : s) n += st.reply.size();
  return n;
}

// Plays the script but sends only the first `cut` reply bytes in all. A cut
// at the end of one reply still reads the next request, so the client is
// always waiting for a reply when the peer gives up.
void play(peer_conn &c, const script &s, size_t cut = SIZE_MAX) {
  size_t sent = 0;
  for (const auto &st : s) {
    c.read(st.request);
    size_t take = std::min(st.reply.size(), cut - sent);
    c.write(std::string_view(st.reply).substr(0, take));
    sent += take;
    if (take < st.reply.size()) return;
  }
}

constexpr const char *k_core = "{\"Version\":3,\"Platform\":\"Linux\"}";
constexpr const char *k_entry = "{\"Name\":\"a.bin\",\"FullName\":\"/a.bin\"}";
constexpr const char *k_listing = "[{\"Name\":\"a\"},{\"Name\":\"b\"}]";
const std::string k_data = "0123456789abcdefghijklmnopqrstuv";  // 32 bytes
constexpr size_t k_entry_len = std::char_traits<char>::length(k_entry);
constexpr size_t k_open_cli = 4 + 4 + k_entry_len;  // OpenFile, entry
constexpr size_t k_open_core = k_open_cli + 4;      // and Size

// A call cut short in one exchange: the client's view of it.
struct exchange_case {
  const char *name;
  const char *greeting;
  bool is_handshake;              // the exchange is the connect itself
  script before;                  // served whole after the handshake, consumed by prepare
  std::function<void()> prepare;  // client calls that consume `before`
  script exchange;                // the exchange under test
  std::function<int()> call;
  int code;
  std::function<std::string(size_t cut)> message;
};

unsigned char g_buf[64];

int read32() { return orva3c_read_at(0, g_buf, 32); }

// A failed subtitle fetch returns an empty text; its code is the recorded one.
int subtitles_code() {
  EXPECT_STREQ("", orva3c_subtitles(k_entry));
  return orva3c_last_code();
}

std::vector<exchange_case> cut_cases() {
  auto fixed = [](const char *m) { return [m](size_t) { return std::string(m); }; };
  auto open_whole = [] { ASSERT_EQ(0, orva3c_open(k_entry)) << orva3c_last_error(); };
  return {
      {"handshake", k_core, true, {}, nullptr, {{4, str(k_core)}}, nullptr, -3,
       fixed("no handshake reply")},
      {"browse", k_core, false, {{4, str("[1]")}}, [] { ASSERT_EQ(1, orva3c_folders()); },
       {{4 + 4 + 6, str(k_listing)}}, [] { return orva3c_subfolders("/Music"); }, -3,
       fixed("no reply (connection closed or timeout)")},
      {"subtitles", k_core, false, {}, nullptr, {{k_open_cli, str("[{\"Lang\":\"en\"}]")}},
       subtitles_code, -3, fixed("Subtitle exchange failed")},
      {"open core", k_core, false, {}, nullptr, {{k_open_core, u64(1000)}},
       [] { return orva3c_open(k_entry); }, -3, fixed("no Size reply")},
      {"open cli", "OK", false, {{k_open_cli, u64(9)}, {4, u64(9)}}, open_whole,
       {{k_open_cli, u64(1000)}, {4, u64(1000)}}, [] { return orva3c_open(k_entry); }, -3,
       [](size_t cut) {
         return std::string(cut < 8 ? "OpenFile reply missing (connection closed)" : "no Size reply");
       }},
      {"read core", k_core, false, {{k_open_core, u64(64)}}, open_whole, {{16, k_data}}, read32, -3,
       fixed("read failed")},
      {"read cli", "OK", false, {{k_open_cli, u64(64)}, {4, u64(64)}}, open_whole,
       {{20, u32(32) + k_data}}, read32, -3, fixed("read failed")},
  };
}

class Hostile : public client_test {
 protected:
  // After a failure part-way: disconnected as by orva3c_disconnect, and the
  // next calls are refused without touching the network.
  static void expect_ended(const std::string &where) {
    SCOPED_TRACE(where);
    EXPECT_EQ(0, orva3c_is_connected());
    EXPECT_EQ(0, orva3c_dialect());
    EXPECT_EQ(0, orva3c_item_count());
    EXPECT_EQ(-1, orva3c_size());
    EXPECT_EQ(ORVA3C_E_STATE, orva3c_folders());
    EXPECT_STREQ("not connected", orva3c_last_error());
    EXPECT_EQ(ORVA3C_E_STATE, orva3c_read_at(0, g_buf, 8));
    EXPECT_STREQ("not connected", orva3c_last_error());
  }

  // Runs one case with the exchange cut after `cut` reply bytes. A stalling
  // peer then holds the connection until the client closes it, and the
  // case checks that the client did close it.
  static void run_cut(const exchange_case &tc, size_t cut, bool stall, int timeout_ms) {
    std::string where = std::string(tc.name) + (stall ? " stalled" : " closed") + " after " +
                        std::to_string(cut) + " reply bytes";
    bool client_closed = false;
    loopback_peer peer([&](peer_conn &c) {
      if (!tc.is_handshake) {
        c.handshake(tc.greeting);
        play(c, tc.before);
      }
      play(c, tc.exchange, cut);
      if (stall) client_closed = c.wait_closed(timeout_ms + 3000);
    });
    disconnect_at_exit guard;
    int code;
    long long waited;
    if (tc.is_handshake) {
      auto t0 = clock_type::now();
      code = orva3c_connect("127.0.0.1", peer.port(), timeout_ms);
      waited = ms_since(t0);
    } else {
      ASSERT_GT(orva3c_connect("127.0.0.1", peer.port(), timeout_ms), 0) << where;
      if (tc.prepare) tc.prepare();
      auto t0 = clock_type::now();
      code = tc.call();
      waited = ms_since(t0);
    }
    EXPECT_EQ(tc.code, code) << where;
    EXPECT_EQ(tc.message(cut), orva3c_last_error()) << where;
    expect_ended(where);
    if (stall) {
      // Failed by its timeout: not earlier, and not much later.
      EXPECT_GE(waited, timeout_ms / 2) << where;
      EXPECT_LT(waited, timeout_ms + 3000) << where;
      peer.join();
      EXPECT_TRUE(client_closed) << where << ": the client kept the socket open";
    } else {
      // A closed peer ends the wait at once, not after the timeout.
      EXPECT_LT(waited, timeout_ms - 2000) << where;
    }
    orva3c_disconnect();
  }
};

TEST_F(Hostile, CloseAtEveryReplyOffsetEndsTheConnection) {
  for (const auto &tc : cut_cases()) {
    size_t n = reply_bytes(tc.exchange);
    for (size_t cut = 0; cut < n; cut++) {
      run_cut(tc, cut, false, 8000);
      if (HasFailure()) return;  // one broken case reported, not hundreds
    }
  }
}

TEST_F(Hostile, StallAtSampledOffsetsFailsWithinTheTimeout) {
  for (const auto &tc : cut_cases()) {
    size_t n = reply_bytes(tc.exchange);
    for (size_t cut : {size_t{0}, n / 2, n - 1}) run_cut(tc, cut, true, 200);
  }
}

// Lengths the client must refuse as soon as it reads them: the connection
// ends without the body being waited for.
TEST_F(Hostile, OversizedLengthsEndTheConnection) {
  auto fixed = [](const char *m) { return [m](size_t) { return std::string(m); }; };
  auto open_cli = [] { ASSERT_EQ(0, orva3c_open(k_entry)); };
  auto small_strings = [] { ASSERT_EQ(0, orva3c_config("max_string", "1024")); };
  const std::vector<exchange_case> cases = {
      {"browse reply over max_string", k_core, false, {}, small_strings,
       {{4, u32(1025) + std::string(1025, '[')}}, [] { return orva3c_folders(); }, -3,
       fixed("no reply (connection closed or timeout)")},
      {"subtitle reply over max_string", k_core, false, {}, small_strings,
       {{k_open_cli, u32(1025) + std::string(1025, '[')}},
       subtitles_code, -3, fixed("Subtitle exchange failed")},
      {"cli Read length over want", "OK", false, {{k_open_cli, u64(64)}, {4, u64(64)}}, open_cli,
       {{20, u32(33) + k_data + "!"}}, read32, -7, fixed("read failed")},
      {"greeting of 65537 bytes", nullptr, true, {}, nullptr, {{4, u32(65537)}}, nullptr, -3,
       fixed("handshake reply too long")},
      {"greeting of 8 MiB", nullptr, true, {}, nullptr, {{4, u32(8u << 20) + "[[[["}}, nullptr, -3,
       fixed("handshake reply too long")},
  };
  for (const auto &tc : cases) {
    std::string where = tc.name;
    bool client_closed = false;
    loopback_peer peer([&](peer_conn &c) {
      if (!tc.is_handshake) {
        c.handshake(tc.greeting);
        play(c, tc.before);
      }
      play(c, tc.exchange);
      client_closed = c.wait_closed(5000);
    });
    disconnect_at_exit guard;
    const int timeout_ms = 6000;
    int code;
    auto t0 = clock_type::now();
    if (tc.is_handshake) {
      code = orva3c_connect("127.0.0.1", peer.port(), timeout_ms);
    } else {
      ASSERT_GT(orva3c_connect("127.0.0.1", peer.port(), timeout_ms), 0) << where;
      tc.prepare();
      t0 = clock_type::now();
      code = tc.call();
    }
    long long waited = ms_since(t0);
    EXPECT_EQ(tc.code, code) << where;
    EXPECT_EQ(tc.message(0), orva3c_last_error()) << where;
    EXPECT_LT(waited, timeout_ms - 2000) << where << ": refused at once, not after the timeout";
    expect_ended(where);
    peer.join();
    EXPECT_TRUE(client_closed) << where << ": the client kept the socket open";
    orva3c_disconnect();
    orva3c_config("max_string", nullptr);
  }
}

TEST_F(Hostile, GreetingOfExactlyTheBoundIsAccepted) {
  std::string greeting(65536, ' ');
  loopback_peer peer([&](peer_conn &c) {
    c.handshake(greeting);
    c.wait_closed(5000);
  });
  EXPECT_EQ(ORVA3C_DIALECT_UNKNOWN, orva3c_connect("127.0.0.1", peer.port(), 5000)) << orva3c_last_error();
  EXPECT_EQ(1, orva3c_is_connected());
  orva3c_disconnect();
}

// Replies that arrived whole but cannot be used: the call fails (or keeps
// its usual meaning), the stream is still in step, so the connection
// stays and the next exchange gets its own reply.
TEST_F(Hostile, WholeRepliesKeepTheConnection) {
  struct kept_case {
    const char *name;
    script exchange;
    std::function<int()> call;
    int result;
    const char *message;  // null: the call succeeds
    int items_after;
    long long size_after;
  };
  auto folders = [] { return orva3c_folders(); };
  auto open = [] { return orva3c_open(k_entry); };
  const char *bad_json = "folder listing is not valid JSON";
  const char *bad_size = "server reported an impossible file size";
  const std::vector<kept_case> cases = {
      {"truncated JSON listing", {{4, str("[1,")}}, folders, -7, bad_json, 1, 100},
      {"listing with invalid UTF-8", {{4, str("[\"\xff\"]")}}, folders, -7, bad_json, 1, 100},
      {"listing that is not JSON", {{4, str("not json")}}, folders, -7, bad_json, 1, 100},
      {"listing that is an object", {{4, str("{}")}}, folders, 0, nullptr, 0, 100},
      {"empty listing", {{4, str("")}}, folders, 0, nullptr, 0, 100},
      {"listing of three", {{4, str("[1,2,3]")}}, folders, 3, nullptr, 3, 100},
      {"Size of 2^63", {{k_open_core, u64(1ull << 63)}}, open, -7, bad_size, 1, -1},
      {"Size of 2^64-1", {{k_open_core, u64(~0ull)}}, open, -7, bad_size, 1, -1},
      {"Size of 2^63-1", {{k_open_core, u64(LLONG_MAX)}}, open, 0, nullptr, 1, LLONG_MAX},
  };
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.name);
    loopback_peer peer([&](peer_conn &c) {
      c.handshake(k_core);
      play(c, {{4, str("[\"before\"]")}, {k_open_core, u64(100)}});
      play(c, tc.exchange);
      play(c, {{4, str("[\"after\"]")}});
      c.wait_closed(5000);
    });
    disconnect_at_exit guard;
    ASSERT_EQ(1, orva3c_connect("127.0.0.1", peer.port(), 5000));
    ASSERT_EQ(1, orva3c_folders());
    ASSERT_EQ(0, orva3c_open(k_entry));
    EXPECT_EQ(tc.result, tc.call());
    if (tc.message) {
      EXPECT_EQ(tc.result, orva3c_last_code());
      EXPECT_STREQ(tc.message, orva3c_last_error());
    }
    EXPECT_EQ(1, orva3c_is_connected());
    EXPECT_EQ(tc.items_after, orva3c_item_count());
    if (tc.items_after == 1 && tc.result < 0) {
      EXPECT_STREQ("\"before\"", orva3c_item_json(0));
    }
    EXPECT_EQ(tc.size_after, orva3c_size());
    // The stream is in step: the next exchange reads its own reply.
    EXPECT_EQ(1, orva3c_folders()) << orva3c_last_error();
    EXPECT_STREQ("\"after\"", orva3c_item_json(0));
    orva3c_disconnect();
  }
}

// The server's platform text is kept to 127 bytes without splitting a
// character, so the connection description stays valid UTF-8.
TEST_F(Hostile, PlatformIsCutOnACharacterBoundary) {
  const std::string euro = "\xe2\x82\xac", e_acute = "\xc3\xa9";
  const struct {
    std::string platform, kept;
  } cases[] = {
      {std::string(125, 'a') + euro + "b", std::string(125, 'a')},
      {std::string(124, 'a') + euro + "b", std::string(124, 'a') + euro},
      {std::string(126, 'a') + e_acute, std::string(126, 'a')},
      {std::string(125, 'a') + e_acute + "b", std::string(125, 'a') + e_acute},
      {std::string(200, 'a'), std::string(127, 'a')},
  };
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.kept.size());
    std::string greeting = "{\"Version\":3,\"Platform\":\"" + tc.platform + "\"}";
    loopback_peer peer([&](peer_conn &c) {
      c.handshake(greeting);
      c.wait_closed(5000);
    });
    disconnect_at_exit guard;
    ASSERT_EQ(1, orva3c_connect("127.0.0.1", peer.port(), 5000));
    const char *info = orva3c_server_info_json();
    yyjson_doc *doc = yyjson_read(info, strlen(info), 0);
    ASSERT_NE(nullptr, doc) << "not valid JSON: " << info;
    const char *kept = yyjson_get_str(yyjson_obj_get(yyjson_doc_get_root(doc), "platform"));
    EXPECT_EQ(tc.kept, kept ? kept : "(none)");
    yyjson_doc_free(doc);
    orva3c_disconnect();
  }
}

}  // namespace
