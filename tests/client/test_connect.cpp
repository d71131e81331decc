// Connection, handshake classification and the connection views, over the
// scripted transport.
#include <gtest/gtest.h>

#include <string>

#include "client_fixture.h"
#include "plat.h"
#include "wire.h"
#include "client_state.h"
#include "connection.h"
#include "fake_transport.h"

namespace {

// The record the orva3c_* functions work on.
client &rec = orva::default_client();

// One greeting and the three results expected from it; raw may be null.
struct greeting_case {
  const char *raw;
  int dialect;
  int version;
  const char *platform;
};

class Handshake : public ::testing::TestWithParam<greeting_case> {};

TEST_P(Handshake, Classifies) {
  const greeting_case &c = GetParam();
  // The outputs start with values that no row expects, so a result left unwritten shows up. The
  // platform must be emptied as well when the greeting has none.
  int d = -9, v = -9;
  char plat[128] = "junk";
  EXPECT_EQ(0, parse_handshake(c.raw, &d, &v, plat, sizeof plat));
  EXPECT_EQ(c.dialect, d);
  EXPECT_EQ(c.version, v);
  EXPECT_STREQ(c.platform, plat);
}

// Only the exact text OK gives dialect 2; a newline after it already gives 4. An object with an
// integer Version gives 1, or 3 when Platform is exactly Windows_Desktop. Anything else is 4, yet
// the call still returns 0 and reports a platform it found. The first of two Version keys counts,
// and a large one is cut to 32 bits: 4294967299 - 4294967296 = 3.
INSTANTIATE_TEST_SUITE_P(
    Greetings, Handshake,
    ::testing::Values(greeting_case{"OK", 2, 0, ""}, greeting_case{"OK\n", 4, 0, ""},
                      greeting_case{"\"OK\"", 4, 0, ""}, greeting_case{"", 4, 0, ""},
                      greeting_case{nullptr, 4, 0, ""}, greeting_case{"{\"Version\":3}", 1, 3, ""},
                      greeting_case{"{\"Version\":3,\"Platform\":\"Windows_Desktop\"}", 3, 3, "Windows_Desktop"},
                      greeting_case{"{\"Platform\":\"windows_desktop\",\"Version\":7}", 1, 7, "windows_desktop"},
                      greeting_case{"{\"Version\":\"3\"}", 4, 0, ""}, greeting_case{"{\"Version\":2.5}", 4, 0, ""},
                      greeting_case{"{\"Version\":3e0}", 4, 0, ""}, greeting_case{"{\"Platform\":\"X\"}", 4, 0, "X"},
                      greeting_case{"{\"Version\":-2}", 1, -2, ""},
                      greeting_case{"{\"Version\":4294967299}", 1, 3, ""},
                      greeting_case{"{\"Version\":1,\"Version\":2}", 1, 1, ""},
                      greeting_case{"[3]", 4, 0, ""}, greeting_case{"{\"Version\":3,}", 4, 0, ""},
                      greeting_case{"{\"version\":3}", 4, 0, ""}));

TEST(HandshakePlatform, CutToBuffer) {
  // Four bytes hold three characters and the terminator.
  int d, v;
  char plat[4];
  parse_handshake("{\"Version\":1,\"Platform\":\"abcdef\"}", &d, &v, plat, sizeof plat);
  EXPECT_STREQ("abc", plat);
  EXPECT_EQ(1, d);
  // A null buffer of size 0 is allowed. The result is then 1, where the same platform with a large
  // enough buffer gives 3 in the table above.
  parse_handshake("{\"Version\":1,\"Platform\":\"Windows_Desktop\"}", &d, &v, nullptr, 0);
  EXPECT_EQ(1, d) << "without a platform buffer the store dialect cannot be told";
}

// The platform is cut on a character boundary, so it stays valid UTF-8.
struct cut_case {
  std::string tail;  // after 124 ASCII bytes; the buffer holds 127
  std::string kept;
};

class PlatformCut : public ::testing::TestWithParam<cut_case> {};

TEST_P(PlatformCut, KeepsWholeCharacters) {
  // The buffer of 128 bytes leaves 127 for text. The head takes 124 of them, so exactly 3 remain
  // for the tail.
  const std::string head(124, 'a');
  const std::string raw = "{\"Version\":1,\"Platform\":\"" + head + GetParam().tail + "\"}";
  int d, v;
  char plat[128];
  parse_handshake(raw.c_str(), &d, &v, plat, sizeof plat);
  EXPECT_EQ(head + GetParam().kept, plat);
}

// With 3 bytes left, "ab" and a two-byte character need 4, so the character is dropped whole; "a"
// and the same character need 3 and fit. A three-byte character fits only alone, and a four-byte
// one never does.
INSTANTIATE_TEST_SUITE_P(
    Tails, PlatformCut,
    ::testing::Values(cut_case{"abc", "abc"}, cut_case{"abcd", "abc"}, cut_case{"ab\xc3\xa9", "ab"},
                      cut_case{"a\xc3\xa9", "a\xc3\xa9"}, cut_case{"a\xe2\x82\xac", "a"},
                      cut_case{"\xe2\x82\xac", "\xe2\x82\xac"}, cut_case{"\xf0\x9f\x8e\xac", ""},
                      cut_case{"a\xf0\x9f\x8e\xac", "a"}));

class Connect : public client_test {};

TEST_F(Connect, ArgumentChecksInOrder) {
  // The first row breaks both rules and must report the host, which fixes the order of the checks.
  struct {
    const char *host;
    int port;
    const char *msg;
  } cases[] = {{nullptr, 0, "host is empty"},  {"", 3320, "host is empty"},     {"h", 0, "port out of range"},
               {"h", 65536, "port out of range"}, {"h", -1, "port out of range"}};
  for (auto &c : cases) {
    EXPECT_EQ(ORVA3C_E_ARG, orva3c_connect(c.host, c.port, 0));
    EXPECT_STREQ(c.msg, orva3c_last_error());
  }
  // Port 0 is wrong here too, so the length of the host is checked before the port.
  std::string h256(256, 'a');
  EXPECT_EQ(ORVA3C_E_ARG, orva3c_connect(h256.c_str(), 0, 0));
  EXPECT_STREQ("host too long", orva3c_last_error());
  EXPECT_EQ(-1, rec.sock);
}

TEST_F(Connect, PortBoundsAndLongHostPassChecks) {
  // 255 characters is the longest host accepted, one less than the refused one above.
  std::string h255(255, 'a');
  for (int port : {1, 65535}) {
    ASSERT_EQ(2, connect_fake("OK")) << port;
    orva3c_disconnect();
    // Disconnecting also switches the scripted transport off, so it must be chosen again before
    // the next connect.
    orva3c_use_fake();
    feed(wirebytes::str("OK"));
    EXPECT_EQ(2, orva3c_connect(h255.c_str(), port, 0));
    EXPECT_EQ(h255, rec.host);
    EXPECT_EQ(port, rec.port);
    orva3c_disconnect();
  }
}

TEST_F(Connect, RecordsTheConnection) {
  orva3c_config("timeout_ms", "4321");
  // An old error is planted to show that a successful connect clears the record, unlike a
  // successful orva3c_config.
  set_error(rec, ORVA3C_E_IO, "old");
  ASSERT_EQ(3, connect_fake("{\"Version\":3,\"Platform\":\"Windows_Desktop\"}"));
  EXPECT_EQ(1, orva3c_is_connected());
  EXPECT_EQ(3, orva3c_dialect());
  EXPECT_EQ(3, rec.version);
  EXPECT_STREQ("Windows_Desktop", rec.platform);
  EXPECT_STREQ("10.0.0.1", rec.host);
  EXPECT_EQ(3320, rec.port);
  EXPECT_EQ(4321, rec.timeout_ms) << "the hook path keeps the configured timeout";
  EXPECT_EQ(0, orva3c_last_code());
  EXPECT_STREQ("", orva3c_last_error());
  EXPECT_STREQ("{\"Version\":3,\"Platform\":\"Windows_Desktop\"}", orva3c_handshake_raw());
}

TEST_F(Connect, AlreadyConnectedKeepsConnection) {
  ASSERT_EQ(2, connect_fake("OK"));
  // This second greeting would change the dialect to 1 if the refused connect went on to a
  // handshake; the dialect must stay 2.
  feed(wirebytes::str("{\"Version\":1}"));
  EXPECT_EQ(ORVA3C_E_STATE, orva3c_connect("10.0.0.2", 1, 0));
  EXPECT_STREQ("already connected", orva3c_last_error());
  EXPECT_EQ(2, orva3c_dialect());
  EXPECT_STREQ("10.0.0.1", rec.host);
}

TEST_F(Connect, HandshakeFailuresLeaveNoConnection) {
  orva3c_use_fake();
  EXPECT_EQ(ORVA3C_E_IO, orva3c_connect("h", 1, 0));
  EXPECT_STREQ("no handshake reply", orva3c_last_error());
  EXPECT_EQ(-1, rec.sock);
  EXPECT_EQ(0, orva3c_is_connected());
  // A length over max_string is no reply either.
  orva3c_config("max_string", "1024");
  feed(wirebytes::u32(1025));
  EXPECT_EQ(ORVA3C_E_IO, orva3c_connect("h", 1, 0));
  EXPECT_STREQ("no handshake reply", orva3c_last_error());
}

TEST_F(Connect, GreetingLengthIsBounded) {
  // max_string is set to its maximum, so the refusal can only come from the separate bound of
  // 65536 bytes on greetings.
  orva3c_config("max_string", "67108864");
  orva3c_use_fake();
  feed(wirebytes::u32(65537) + std::string(65537, '['));
  EXPECT_EQ(ORVA3C_E_IO, orva3c_connect("h", 1, 0));
  EXPECT_STREQ("handshake reply too long", orva3c_last_error());
  EXPECT_EQ(0, orva3c_is_connected());
  EXPECT_EQ(-1, rec.sock);
  orva3c_use_fake();
  const std::string head = "{\"Version\":2,\"Pad\":\"";
  // The head has 20 bytes and the closing quote and brace 2, so 65514 blanks bring the greeting to
  // exactly 65536, the longest one accepted.
  const std::string longest = head + std::string(65536 - head.size() - 2, ' ') + "\"}";
  ASSERT_EQ(65536u, longest.size());
  feed(wirebytes::str(longest));
  EXPECT_EQ(1, orva3c_connect("h", 1, 0)) << orva3c_last_error();
}

TEST_F(Connect, HandshakeSendFailure) {
  // The record keeps only a pointer to this table, so it is static. Its receive hook is the usual
  // scripted one; just sending fails.
  static const orva3c_io failing_send{fake_recv, [](void *, const unsigned char *, size_t, int) { return -1; }};
  rec.io = &failing_send;
  EXPECT_EQ(ORVA3C_E_IO, orva3c_connect("h", 1, 0));
  EXPECT_STREQ("handshake send failed", orva3c_last_error());
  EXPECT_EQ(-1, rec.sock);
  // Taken out by hand so that the failing hook does not stay in the shared record.
  rec.io = nullptr;
}

TEST_F(Connect, LongGreetingIsClassifiedWhole) {
  // Version comes after 2000 platform characters, so it is found only if the whole greeting is
  // parsed. The raw view keeps just its first 1023 bytes and the platform 127.
  std::string plat(2000, 'p');
  std::string greeting = "{\"Platform\":\"" + plat + "\",\"Version\":9}";
  ASSERT_EQ(1, connect_fake(greeting));
  EXPECT_EQ(9, rec.version);
  EXPECT_EQ(greeting.substr(0, 1023), orva3c_handshake_raw());
  EXPECT_EQ(std::string(127, 'p'), rec.platform);
}

TEST_F(Connect, InfoBeforeAnyConnect) {
  // As a fresh process has it: nothing of an earlier connection.
  rec.version = 0;
  // Disconnecting keeps version, platform, host and port, as the next test shows, so leftovers of
  // earlier tests are cleared by hand.
  rec.port = 0;
  rec.platform[0] = rec.host[0] = '\0';
  EXPECT_STREQ(
      "{\"dialect\":\"none\",\"dialect_id\":0,\"version\":0,\"platform\":\"\",\"host\":\"\",\"port\":0,"
      "\"connected\":false}",
      orva3c_server_info_json());
}

TEST_F(Connect, InfoAfterConnectAndDisconnect) {
  // The escapes in the platform are decoded when the greeting is parsed and written anew in the
  // description, which therefore shows the same text.
  ASSERT_EQ(1, connect_fake("{\"Version\":3,\"Platform\":\"Tab\\t\\\"q\\\\\"}"));
  EXPECT_STREQ(
      "{\"dialect\":\"core\",\"dialect_id\":1,\"version\":3,\"platform\":\"Tab\\t\\\"q\\\\\",\"host\":\"10.0.0.1\","
      "\"port\":3320,\"connected\":true}",
      orva3c_server_info_json());
  // Only the dialect and the connected flag change; the rest still describes the last connection.
  orva3c_disconnect();
  EXPECT_STREQ(
      "{\"dialect\":\"none\",\"dialect_id\":0,\"version\":3,\"platform\":\"Tab\\t\\\"q\\\\\",\"host\":\"10.0.0.1\","
      "\"port\":3320,\"connected\":false}",
      orva3c_server_info_json());
  EXPECT_NE('\0', orva3c_handshake_raw()[0]) << "the last handshake stays readable";
}

TEST_F(Connect, InfoIsNeverCut) {
  // Every byte of platform and host needs an escape.
  std::string ctl(127, '\x01');
  std::string greeting = "{\"Version\":1,\"Platform\":\"" + std::string(127 * 0, ' ');
  // Each six-character escape decodes to a single byte, so 127 of them exactly fill the platform.
  for (int i = 0; i < 127; i++) greeting += "\\u0001";
  greeting += "\"}";
  orva3c_use_fake();
  feed(wirebytes::str(greeting));
  std::string host(255, '\x02');
  ASSERT_EQ(1, orva3c_connect(host.c_str(), 1, 0));
  std::string info = orva3c_server_info_json();
  // Platform and host have 127 + 255 = 382 bytes, and JSON has only the six-character escape for
  // these control characters, which makes 2292 characters for the two alone. The last 17
  // characters show that the text is complete.
  EXPECT_GT(info.size(), 640u);
  EXPECT_EQ("\"connected\":true}", info.substr(info.size() - 17));
}

TEST_F(Connect, DisconnectResetsTheSession) {
  // A listing of two items is loaded first, so that the disconnect has something to release.
  ASSERT_EQ(2, connect_fake("OK", wirebytes::str("[1,2]")));
  ASSERT_EQ(2, orva3c_folders());
  orva3c_disconnect();
  EXPECT_EQ(0, orva3c_is_connected());
  EXPECT_EQ(0, orva3c_dialect());
  EXPECT_EQ(0, orva3c_item_count());
  EXPECT_EQ(nullptr, rec.listing);
  EXPECT_EQ(-1, rec.sock);
  EXPECT_EQ(0, rec.fake_mode);
  orva3c_disconnect();  // harmless twice
}

}  // namespace
