// validate: the answer texts, connection reuse and switching, delivery into
// the host's buffer, and failures; over the fake transport and over TCP.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>

#include "client_view.h"
#include "loopback_peer.h"
#include "orva3c.h"
#include "client_fixture.h"
#include "zelko.h"

namespace {

using wirebytes::str;

int validate(const std::string &settings, char *out, int cap) {
  return zelko_get()->validate(nullptr, settings.c_str(), out, cap);
}

const std::string k_handshake = wirebytes::action(3320);

class validate_test : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_client();
    orva3c_use_fake();
  }
  void TearDown() override {
    reset_client();
  }
  char out[512] = {};
};

TEST_F(validate_test, answer_describes_the_connection) {
  const struct {
    const char *greeting;
    const char *answer;
  } cases[] = {
      {"OK", R"({"RuntimeType":"ORVA","Host":"media.box","Port":"3320","Dialect":"cli","Version":"0"})"},
      {R"({"Version":3})",
       R"({"RuntimeType":"ORVA","Host":"media.box","Port":"3320","Dialect":"core","Version":"3"})"},
      {R"({"Version":-2,"Platform":"Linux"})",
       R"({"RuntimeType":"ORVA","Host":"media.box","Port":"3320","Dialect":"core","Version":"-2","ServerPlatform":"Linux"})"},
      {R"({"Version":7,"Platform":"Windows_Desktop"})",
       R"({"RuntimeType":"ORVA","Host":"media.box","Port":"3320","Dialect":"store","Version":"7","ServerPlatform":"Windows_Desktop"})"},
      {R"({"Platform":"X \"1\" \\ é/ü"})",
       R"({"RuntimeType":"ORVA","Host":"media.box","Port":"3320","Dialect":"unknown","Version":"0","ServerPlatform":"X \"1\" \\ é/ü"})"},
      {"", R"({"RuntimeType":"ORVA","Host":"media.box","Port":"3320","Dialect":"unknown","Version":"0"})"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.greeting);
    orva3c_disconnect();
    orva3c_use_fake();
    feed(str(c.greeting));
    ASSERT_EQ(validate(R"({"Host":"media.box"})", out, sizeof out), ZELKO_OK);
    EXPECT_STREQ(out, c.answer);
    EXPECT_EQ(orva3c_is_connected(), 1);
    EXPECT_EQ(captured(), k_handshake);
  }
}

TEST_F(validate_test, host_is_written_escaped) {
  feed(str("OK"));
  ASSERT_EQ(validate(R"({"Host":"a\"b\\c/d\té"})", out, sizeof out), ZELKO_OK);
  EXPECT_STREQ(out, R"({"RuntimeType":"ORVA","Host":"a\"b\\c/d\té","Port":"3320","Dialect":"cli","Version":"0"})");
}

TEST_F(validate_test, every_call_checks_the_server_on_a_new_connection) {
  feed(str(R"({"Version":3})") + str(R"({"Version":4})"));
  ASSERT_EQ(validate(R"({"Host":"h","Port":"9000"})", out, sizeof out), ZELKO_OK);
  EXPECT_STREQ(out, R"({"RuntimeType":"ORVA","Host":"h","Port":"9000","Dialect":"core","Version":"3"})");
  ASSERT_EQ(validate(R"({"Server":"h","Port":9000,"Other":1})", out, sizeof out), ZELKO_OK);
  EXPECT_STREQ(out, R"({"RuntimeType":"ORVA","Host":"h","Port":"9000","Dialect":"core","Version":"4"})")
      << "the answer describes the new connection";
  EXPECT_EQ(captured(), k_handshake + k_handshake);
  EXPECT_EQ(orva3c_is_connected(), 1);
}

TEST_F(validate_test, another_host_or_port_makes_a_new_connection) {
  feed(str("OK") + str(R"({"Version":3})") + str("OK"));
  ASSERT_EQ(validate(R"({"Host":"one"})", out, sizeof out), ZELKO_OK);
  ASSERT_EQ(validate(R"({"Host":"two"})", out, sizeof out), ZELKO_OK);
  EXPECT_STREQ(out, R"({"RuntimeType":"ORVA","Host":"two","Port":"3320","Dialect":"core","Version":"3"})");
  ASSERT_EQ(validate(R"({"Host":"two","Port":3321})", out, sizeof out), ZELKO_OK);
  EXPECT_STREQ(out, R"({"RuntimeType":"ORVA","Host":"two","Port":"3321","Dialect":"cli","Version":"0"})");
  EXPECT_EQ(captured(), k_handshake + k_handshake + k_handshake);
  EXPECT_STREQ(client_view::host(), "two");
  EXPECT_EQ(client_view::port(), 3321);
}

TEST_F(validate_test, failed_switch_has_dropped_the_old_connection) {
  feed(str("OK"));
  ASSERT_EQ(validate(R"({"Host":"one"})", out, sizeof out), ZELKO_OK);
  strcpy(out, "keep");
  EXPECT_EQ(validate(R"({"Host":"two"})", out, sizeof out), ZELKO_E_NETWORK);
  EXPECT_STREQ(out, "keep");
  EXPECT_EQ(orva3c_is_connected(), 0);
  EXPECT_EQ(orva3c_last_code(), ORVA3C_E_IO);
}

TEST_F(validate_test, refused_settings_leave_the_connection_as_it_was) {
  feed(str("OK"));
  ASSERT_EQ(validate(R"({"Host":"one"})", out, sizeof out), ZELKO_OK);
  strcpy(out, "keep");
  for (const char *bad : {"{}", R"({"Host":"two","Port":0})", "[]", "nope"}) {
    EXPECT_EQ(validate(bad, out, sizeof out), ZELKO_E_CONFIG) << bad;
    EXPECT_EQ(orva3c_is_connected(), 1) << bad;
  }
  EXPECT_EQ(zelko_get()->validate(nullptr, nullptr, out, sizeof out), ZELKO_E_CONFIG);
  EXPECT_EQ(validate(R"({"Host":")" + std::string(300, 'x') + R"("})", out, sizeof out),
            ZELKO_E_CONFIG);
  EXPECT_EQ(orva3c_is_connected(), 1);
  EXPECT_STREQ(client_view::host(), "one");
  EXPECT_STREQ(out, "keep");
}

TEST_F(validate_test, without_a_buffer_the_answer_is_dropped_and_the_connection_kept) {
  feed(str("OK") + str("OK") + str("OK"));
  EXPECT_EQ(validate(R"({"Host":"h"})", nullptr, 100), ZELKO_OK);
  EXPECT_EQ(orva3c_is_connected(), 1);
  strcpy(out, "keep");
  EXPECT_EQ(validate(R"({"Host":"h"})", out, 0), ZELKO_OK);
  EXPECT_EQ(validate(R"({"Host":"h"})", out, -5), ZELKO_OK);
  EXPECT_STREQ(out, "keep");
  EXPECT_EQ(orva3c_is_connected(), 1);
  EXPECT_EQ(captured(), k_handshake + k_handshake + k_handshake);
}

TEST_F(validate_test, a_buffer_too_small_empties_it_and_disconnects) {
  feed(str("OK"));
  memset(out, 'x', sizeof out);
  EXPECT_EQ(validate(R"({"Host":"h"})", out, 10), ZELKO_E_BUFFER);
  EXPECT_EQ(out[0], '\0');
  EXPECT_EQ(out[1], 'x') << "only the first byte is written";
  EXPECT_EQ(orva3c_is_connected(), 0);
}

TEST_F(validate_test, the_answer_fits_exactly_with_its_terminator) {
  const std::string answer =
      R"({"RuntimeType":"ORVA","Host":"h","Port":"3320","Dialect":"cli","Version":"0"})";
  const int need = static_cast<int>(answer.size()) + 1;
  feed(str("OK") + str("OK"));
  EXPECT_EQ(validate(R"({"Host":"h"})", out, need - 1), ZELKO_E_BUFFER);
  EXPECT_EQ(orva3c_is_connected(), 0);
  memset(out, 'x', sizeof out);
  EXPECT_EQ(validate(R"({"Host":"h"})", out, need), ZELKO_OK);
  EXPECT_EQ(std::string(out), answer);
  EXPECT_EQ(out[need], 'x');
  EXPECT_EQ(captured(), k_handshake + k_handshake);
}

TEST_F(validate_test, handshake_failure_is_a_network_error) {
  strcpy(out, "keep");
  EXPECT_EQ(validate(R"({"Host":"h"})", out, sizeof out), ZELKO_E_NETWORK);
  EXPECT_STREQ(out, "keep");
  EXPECT_EQ(orva3c_is_connected(), 0);
  EXPECT_STREQ(orva3c_last_error(), "no handshake reply");
}

TEST_F(validate_test, a_platform_cut_inside_a_character_still_answers) {
  // The client keeps at most 127 bytes of the platform; a two-byte
  // character across that limit is dropped whole.
  feed(str(R"({"Version":3,"Platform":")" + std::string(126, 'a') + R"(\u00e9"})"));
  ASSERT_EQ(validate(R"({"Host":"h"})", out, sizeof out), ZELKO_OK);
  EXPECT_NE(std::string(out).find("\"ServerPlatform\":\"" + std::string(126, 'a') + "\"}"), std::string::npos) << out;
}

TEST_F(validate_test, io_table_is_never_used) {
  dezivo_io io{};
  feed(str("OK"));
  EXPECT_EQ(zelko_get()->validate(&io, R"({"Host":"h"})", out, sizeof out), ZELKO_OK);
}

// ---- over TCP on loopback --------------------------------------------------

class validate_tcp_test : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_client();
  }
  void TearDown() override { orva3c_disconnect(); }
  static std::string settings(int port) {
    return R"({"Host":"127.0.0.1","Port":)" + std::to_string(port) + "}";
  }
  char out[512] = {};
};

TEST_F(validate_tcp_test, answers_from_a_new_connection_each_time) {
  std::string after_handshake[2];
  int session = 0;
  loopback_peer peer(
      [&](peer_conn &c) {
        c.handshake(R"({"Version":3,"Platform":"Linux"})");
        after_handshake[session++] = c.read_all(2000);
      },
      2);
  const std::string want = R"({"RuntimeType":"ORVA","Host":"127.0.0.1","Port":")" +
                           std::to_string(peer.port()) +
                           R"(","Dialect":"core","Version":"3","ServerPlatform":"Linux"})";
  ASSERT_EQ(validate(settings(peer.port()), out, sizeof out), ZELKO_OK);
  EXPECT_EQ(std::string(out), want);
  ASSERT_EQ(validate(settings(peer.port()), out, sizeof out), ZELKO_OK);
  EXPECT_EQ(std::string(out), want);
  orva3c_disconnect();
  peer.join();
  EXPECT_EQ(session, 2);
  EXPECT_EQ(after_handshake[0], "") << "nothing is sent after the handshake";
  EXPECT_EQ(after_handshake[1], "");
}

// The Host setting takes an IPv6 literal, bare or in URL brackets, and is
// answered as given.
TEST_F(validate_tcp_test, an_ipv6_host_is_reached_over_ipv6) {
  {
    loopback_peer probe([](peer_conn &) {}, 0, AF_INET6);
    if (!probe.listening()) GTEST_SKIP() << "this machine has no IPv6 loopback (::1)";
  }
  for (const char *host : {"::1", "[::1]"}) {
    loopback_peer peer([&](peer_conn &c) {
      c.handshake("OK");
      c.read_all(2000);
    }, 1, AF_INET6);
    const std::string s = std::string(R"({"Host":")") + host + R"(","Port":)" + std::to_string(peer.port()) + "}";
    ASSERT_EQ(validate(s, out, sizeof out), ZELKO_OK) << host << ": " << orva3c_last_error();
    EXPECT_NE(std::string(out).find(std::string(R"("Host":")") + host + "\""), std::string::npos) << out;
    orva3c_disconnect();
  }
}

TEST_F(validate_tcp_test, switching_servers_closes_the_first) {
  bool first_closed = false;
  loopback_peer one([&](peer_conn &c) {
    c.handshake("OK");
    first_closed = c.read_all(5000).empty();
  });
  loopback_peer two([&](peer_conn &c) {
    c.handshake(R"({"Version":3})");
    c.read_all(2000);
  });
  ASSERT_EQ(validate(settings(one.port()), out, sizeof out), ZELKO_OK);
  ASSERT_EQ(validate(settings(two.port()), out, sizeof out), ZELKO_OK);
  one.join();
  EXPECT_TRUE(first_closed);
  EXPECT_EQ(std::string(out), R"({"RuntimeType":"ORVA","Host":"127.0.0.1","Port":")" +
                                  std::to_string(two.port()) +
                                  R"(","Dialect":"core","Version":"3"})");
  orva3c_disconnect();
  two.join();
}

TEST_F(validate_tcp_test, unreachable_servers_are_network_errors) {
  strcpy(out, "keep");
  EXPECT_EQ(validate(settings(closed_loopback_port()), out, sizeof out), ZELKO_E_NETWORK);
  EXPECT_EQ(orva3c_last_code(), ORVA3C_E_IO);
  EXPECT_STREQ(orva3c_last_error(), "connect failed");
  EXPECT_EQ(validate(R"({"Host":"unresolvable..host"})", out, sizeof out), ZELKO_E_NETWORK);
  EXPECT_STREQ(orva3c_last_error(), "cannot resolve unresolvable..host");
  EXPECT_STREQ(out, "keep");
  EXPECT_EQ(orva3c_is_connected(), 0);
}

TEST_F(validate_tcp_test, server_closing_before_the_greeting_is_a_network_error) {
  loopback_peer peer([&](peer_conn &c) { c.read(4); });
  EXPECT_EQ(validate(settings(peer.port()), out, sizeof out), ZELKO_E_NETWORK);
  EXPECT_EQ(orva3c_is_connected(), 0);
  peer.join();
}

}  // namespace
