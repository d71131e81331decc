// stream_url: path choice, the dialect segment, escaping, length and
// delivery; download: always declined.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>

#include "loopback_peer.h"
#include "orva3c.h"
#include "client_fixture.h"
#include "zelko.h"

namespace {

using wirebytes::str;

int stream_url(const char *entry, char *out, int cap) {
  return zelko_get()->stream_url(nullptr, nullptr, entry, out, cap);
}

class url_test : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_client();
  }
  void TearDown() override {
    reset_client();
  }
  // Connects over the fake transport with this greeting.
  static void connect_with(std::string_view greeting) {
    orva3c_use_fake();
    std::string s = str(greeting);
    orva3c_fake_server_bytes(reinterpret_cast<const unsigned char *>(s.data()),
                             static_cast<int>(s.size()));
    ASSERT_GT(orva3c_connect("media.box", 3320, 0), 0);
  }
  char out[8192] = {};
};

TEST_F(url_test, path_comes_from_path_then_fullname) {
  const struct {
    const char *entry;
    const char *answer;
  } cases[] = {
      {R"({"name":"a.mkv","path":"/m/a.mkv","folder":false,"size":-1})", R"({"url":"orva://none//m/a.mkv"})"},
      {R"({"Name":"a.mkv","FullName":"/m/a.mkv","Size":12})", R"({"url":"orva://none//m/a.mkv"})"},
      {R"({"path":"","FullName":"/full"})", R"({"url":"orva://none//full"})"},
      {R"({"path":"p/x","FullName":"/full"})", R"({"url":"orva://none/p/x"})"},
      {R"({"path":5,"FullName":"f"})", R"({"url":"orva://none/f"})"},
      {R"({"path":null,"FullName":"f"})", R"({"url":"orva://none/f"})"},
      {R"({"Path":"no","FullName":"f"})", R"({"url":"orva://none/f"})"},
      {R"({"path":"a b \"c\" \\ %20 é/日"})", R"({"url":"orva://none/a b \"c\" \\ %20 é/日"})"},
      {R"({"path":"tab\there"})", R"({"url":"orva://none/tab\there"})"},
      // A path is a text: it ends at a NUL byte.
      {R"({"path":"a\u0000b"})", R"({"url":"orva://none/a"})"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.entry);
    memset(out, 0, sizeof out);
    EXPECT_EQ(stream_url(c.entry, out, sizeof out), ZELKO_OK);
    EXPECT_STREQ(out, c.answer);
  }
}

TEST_F(url_test, entries_without_a_path_are_refused_untouched) {
  const char *cases[] = {
      nullptr, "", "nope", "[]", R"(["path","x"])", R"("/m/a.mkv")", "{}",
      R"({"path":5})", R"({"path":""})", R"({"path":"","FullName":""})",
      R"({"FullName":7})", R"({"path":["x"],"FullName":null})", R"({"fullname":"x"})",
      R"({"path":"x",})", R"({"path":"\u0000b"})",
  };
  for (const char *entry : cases) {
    SCOPED_TRACE(entry ? entry : "(null)");
    strcpy(out, "keep");
    EXPECT_EQ(stream_url(entry, out, sizeof out), ZELKO_E_CONFIG);
    EXPECT_STREQ(out, "keep");
  }
}

TEST_F(url_test, dialect_segment_names_the_connection) {
  const struct {
    const char *greeting;
    const char *answer;
  } cases[] = {
      {"OK", R"({"url":"orva://cli/x"})"},
      {R"({"Version":3})", R"({"url":"orva://core/x"})"},
      {R"({"Version":3,"Platform":"Windows_Desktop"})", R"({"url":"orva://store/x"})"},
      {"hello", R"({"url":"orva://unknown/x"})"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.greeting);
    connect_with(c.greeting);
    ASSERT_EQ(stream_url(R"({"path":"x"})", out, sizeof out), ZELKO_OK);
    EXPECT_STREQ(out, c.answer);
    orva3c_disconnect();
    ASSERT_EQ(stream_url(R"({"path":"x"})", out, sizeof out), ZELKO_OK);
    EXPECT_STREQ(out, R"({"url":"orva://none/x"})") << "after disconnect";
  }
}

TEST_F(url_test, nothing_is_sent_and_nothing_recorded) {
  connect_with("OK");
  unsigned char before[64];
  const int n = orva3c_fake_client_bytes(before, sizeof before);
  orva3c_config("nope", "1");
  const std::string err = orva3c_last_error();
  ASSERT_EQ(zelko_get()->stream_url(nullptr, "not even json", R"({"path":"x"})", out, sizeof out),
            ZELKO_OK);
  EXPECT_EQ(stream_url("{}", out, sizeof out), ZELKO_E_CONFIG);
  unsigned char after[64];
  EXPECT_EQ(orva3c_fake_client_bytes(after, sizeof after), n);
  EXPECT_EQ(orva3c_last_error(), err);
  EXPECT_EQ(orva3c_is_connected(), 1);
}

TEST_F(url_test, a_long_path_gives_the_whole_url) {
  const std::string path(2000, 'p');
  const std::string entry = R"({"path":")" + path + "\"}";
  const std::string answer = R"({"url":"orva://none/)" + path + "\"}";
  ASSERT_EQ(stream_url(entry.c_str(), out, sizeof out), ZELKO_OK);
  EXPECT_EQ(std::string(out), answer);
}

TEST_F(url_test, delivery_never_cuts_the_answer) {
  const std::string answer = R"({"url":"orva://none/abc"})";
  const int need = static_cast<int>(answer.size()) + 1;
  memset(out, 'x', sizeof out);
  EXPECT_EQ(stream_url(R"({"path":"abc"})", out, need - 1), ZELKO_E_BUFFER);
  EXPECT_EQ(out[0], '\0');
  EXPECT_EQ(out[1], 'x');
  EXPECT_EQ(stream_url(R"({"path":"abc"})", out, 1), ZELKO_E_BUFFER);
  EXPECT_EQ(stream_url(R"({"path":"abc"})", out, need), ZELKO_OK);
  EXPECT_EQ(std::string(out), answer);
  EXPECT_EQ(out[need], 'x');
  strcpy(out, "keep");
  EXPECT_EQ(stream_url(R"({"path":"abc"})", nullptr, 100), ZELKO_E_BUFFER);
  EXPECT_EQ(stream_url(R"({"path":"abc"})", out, 0), ZELKO_E_BUFFER);
  EXPECT_EQ(stream_url(R"({"path":"abc"})", out, -1), ZELKO_E_BUFFER);
  EXPECT_STREQ(out, "keep");
}

TEST_F(url_test, a_long_path_does_not_fit_a_small_buffer) {
  const std::string entry = R"({"path":")" + std::string(2000, 'p') + "\"}";
  char small[1600];
  memset(small, 'x', sizeof small);
  EXPECT_EQ(stream_url(entry.c_str(), small, sizeof small), ZELKO_E_BUFFER);
  EXPECT_EQ(small[0], '\0');
}

TEST_F(url_test, download_is_declined_and_touches_nothing) {
  dezivo_io io{};
  const struct {
    const dezivo_io *io;
    const char *settings;
    const char *config;
    int cap;
  } cases[] = {
      {nullptr, nullptr, nullptr, 0},
      {&io, R"({"Host":"h"})", R"({"path":"x"})", 100},
      {nullptr, "garbage", "garbage", -1},
  };
  for (const auto &c : cases) {
    strcpy(out, "keep");
    EXPECT_EQ(zelko_get()->download(c.io, c.settings, c.config, out, c.cap),
              ZELKO_E_NOTSUPPORTED);
    EXPECT_STREQ(out, "keep");
  }
  EXPECT_EQ(zelko_get()->download(nullptr, nullptr, nullptr, nullptr, 0), ZELKO_E_NOTSUPPORTED);
  EXPECT_EQ(orva3c_is_connected(), 0);
}

TEST(handler_table, carries_the_type_caps_and_callbacks) {
  const zelko_handler *h = zelko_get();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h, orva3c_zelko());
  EXPECT_STREQ(h->runtime_type, "ORVA");
  EXPECT_EQ(h->caps, 35u);
  EXPECT_NE(h->validate, nullptr);
  EXPECT_NE(h->list, nullptr);
  EXPECT_NE(h->stream_url, nullptr);
  EXPECT_NE(h->download, nullptr);
}

}  // namespace
