// The settings reader: host member precedence, the forms of "Port", refusals
// and their reasons, and how the settings show in validate's answer.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "handler_internal.h"
#include "loopback_peer.h"
#include "orva3c.h"
#include "client_fixture.h"
#include "zelko.h"

namespace {

// Everything one load_settings call hands back, so that a test can also check which outputs were
// left alone.
struct settings_read {
  int rc;
  std::string host;
  int port;
  std::string reason;
};

settings_read read(const char *json) {
  // The start values are markers that no accepted input here produces. If "untouched" or -12345 is
  // still there afterwards, the reader did not write that output.
  char host[256] = "untouched";
  char reason[512] = "";
  int port = -12345;
  int rc = load_settings(json, host, sizeof host, &port, reason, sizeof reason);
  return {rc, host, port, reason};
}

class settings_test : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clears the process-wide error record as well, so that a last code or message seen in a test
    // was set by that test.
    reset_client();
  }
  void TearDown() override {
    reset_client();
  }
};

struct accepted_case {
  const char *json;
  const char *host;
  int port;
};

// The host is the first non-empty string in the order Host, Server, IP, ServerHost,
// RemoteHostName; other types and "" are passed over. The port may be an integer or a string. In a
// string, leading blanks, a plus sign and trailing text are tolerated, so "8080/tcp" gives 8080,
// and "0042" is decimal 42. Numbers with a fraction or exponent, even 8080.0, and other types fall
// back to 3320. If Port appears twice, the first counts.
const accepted_case k_accepted[] = {
    {R"({"Host":"h1","Server":"h2","IP":"h3","ServerHost":"h4","RemoteHostName":"h5"})", "h1", 3320},
    {R"({"Host":"","Server":"h2","IP":"h3"})", "h2", 3320},
    {R"({"Host":7,"Server":"h2"})", "h2", 3320},
    {R"({"Host":null,"Server":"","IP":"h3"})", "h3", 3320},
    {R"({"Host":["x"],"Server":{},"IP":true,"ServerHost":"h4"})", "h4", 3320},
    {R"({"RemoteHostName":"h5"})", "h5", 3320},
    {R"({"IP":"h3","RemoteHostName":"h5"})", "h3", 3320},
    {R"({"host":"lower","Server":"h2"})", "h2", 3320},
    {R"({"Host":"h","port":8080})", "h", 3320},
    {R"({"Host":"h","Port":8080})", "h", 8080},
    {R"({"Host":"h","Port":"8080"})", "h", 8080},
    {R"({"Host":"h","Port":"8080/tcp"})", "h", 8080},
    {R"({"Host":"h","Port":"  +8080"})", "h", 8080},
    {R"({"Host":"h","Port":1})", "h", 1},
    {R"({"Host":"h","Port":65535})", "h", 65535},
    {R"({"Host":"h","Port":"65535"})", "h", 65535},
    {R"({"Host":"h"})", "h", 3320},
    {R"({"Host":"h","Port":null})", "h", 3320},
    {R"({"Host":"h","Port":true})", "h", 3320},
    {R"({"Host":"h","Port":false})", "h", 3320},
    {R"({"Host":"h","Port":8080.5})", "h", 3320},
    {R"({"Host":"h","Port":8080.0})", "h", 3320},
    {R"({"Host":"h","Port":8e3})", "h", 3320},
    {R"({"Host":"h","Port":1e300})", "h", 3320},
    {R"({"Host":"h","Port":[8080]})", "h", 3320},
    {R"({"Host":"h","Port":{"n":8080}})", "h", 3320},
    {R"({"Host":"h","Port":8080,"Port":1})", "h", 8080},
    {R"({"Host":"127.0.0.1","Port":"0042"})", "127.0.0.1", 42},
};

TEST_F(settings_test, accepted_settings_give_host_and_port) {
  for (const auto &c : k_accepted) {
    SCOPED_TRACE(c.json);
    settings_read r = read(c.json);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.host, c.host);
    EXPECT_EQ(r.port, c.port);
  }
}

TEST_F(settings_test, host_of_255_bytes_is_kept_whole) {
  // 255 bytes and the NUL fill the 256-byte buffer exactly, which makes this the longest host
  // accepted.
  std::string host(255, 'a');
  settings_read r = read(("{\"Host\":\"" + host + "\"}").c_str());
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.host, host);
}

// host_written marks the cases where the host had already been stored when the port was refused.
struct refused_case {
  const char *json;
  const char *reason;
  bool host_written;
};

constexpr const char *k_no_json = "settings are not a JSON object";
constexpr const char *k_no_host =
    "settings key Host is missing (the ORVA source needs the server address)";
constexpr const char *k_bad_port = "Port is not a TCP port (1..65535)";

// The checks run in order: JSON, host, port. That is why {"Port":0} reports the missing host. An
// unusable string or an integer out of range is refused and does not fall back to 3320, so ""
// fails where null would be accepted. "0x50" stops after the 0 and is out of range. Several large
// values would become port 1 if they wrapped: 4294967297 and -4294967295 in 32 bits,
// 18446744073709551617 in 64 bits.
const refused_case k_refused[] = {
    {"", k_no_json, false},
    {"not json", k_no_json, false},
    {R"({"Host":"h",})", k_no_json, false},
    {R"({"Host":"h"} // note)", k_no_json, false},
    {R"(["Host","h"])", k_no_json, false},
    {R"("h")", k_no_json, false},
    {R"({"Host":"h","Port":1e400})", k_no_json, false},
    {"{}", k_no_host, false},
    {R"({"host":"h"})", k_no_host, false},
    {R"({"Host":"","Server":""})", k_no_host, false},
    {R"({"Host":1,"Server":null,"IP":[],"ServerHost":{},"RemoteHostName":false})", k_no_host, false},
    {R"({"Port":0})", k_no_host, false},
    {R"({"Host":"h","Port":0})", k_bad_port, true},
    {R"({"Host":"h","Port":65536})", k_bad_port, true},
    {R"({"Host":"h","Port":-1})", k_bad_port, true},
    {R"({"Host":"h","Port":"0"})", k_bad_port, true},
    {R"({"Host":"h","Port":"65536"})", k_bad_port, true},
    {R"({"Host":"h","Port":"-3320"})", k_bad_port, true},
    {R"({"Host":"h","Port":"http"})", k_bad_port, true},
    {R"({"Host":"h","Port":""})", k_bad_port, true},
    {R"({"Host":"h","Port":"0x50"})", k_bad_port, true},
    {R"({"Host":"h","Port":4294967297})", k_bad_port, true},
    {R"({"Host":"h","Port":-4294967295})", k_bad_port, true},
    {R"({"Host":"h","Port":18446744073709551617})", k_bad_port, true},
    {R"({"Host":"h","Port":-100000000000000000000})", k_bad_port, true},
    {R"({"Host":"h","Port":"4294967297"})", k_bad_port, true},
    {R"({"Host":"h","Port":"18446744073709551617"})", k_bad_port, true},
    {R"({"Host":"h\u0000evil"})", "settings host contains a NUL byte", false},
};

TEST_F(settings_test, refused_settings_give_config_and_reason) {
  for (const auto &c : k_refused) {
    SCOPED_TRACE(c.json);
    settings_read r = read(c.json);
    EXPECT_EQ(r.rc, ZELKO_E_CONFIG);
    EXPECT_EQ(r.reason, c.reason);
    EXPECT_EQ(r.port, -12345) << "port written on rejection";
    // After a port error the host buffer already holds "h", so a caller must go by the return code
    // and not by whether the host was filled in.
    EXPECT_EQ(r.host, c.host_written ? "h" : "untouched");
    EXPECT_EQ(orva3c_last_code(), ORVA3C_E_ARG);
    EXPECT_STREQ(orva3c_last_error(), c.reason);
  }
}

TEST_F(settings_test, null_settings_are_refused) {
  settings_read r = read(nullptr);
  EXPECT_EQ(r.rc, ZELKO_E_CONFIG);
  EXPECT_EQ(r.reason, "settings JSON is NULL");
  EXPECT_STREQ(orva3c_last_error(), "settings JSON is NULL");
}

TEST_F(settings_test, host_over_255_bytes_is_refused_not_cut) {
  // 256 is the first length that leaves no room for the NUL.
  for (size_t n : {256u, 300u, 5000u}) {
    // The temporary string lives until the end of the full expression, so the pointer from c_str()
    // is valid for the whole read call.
    settings_read r = read(("{\"Host\":\"" + std::string(n, 'a') + "\"}").c_str());
    EXPECT_EQ(r.rc, ZELKO_E_CONFIG) << n;
    EXPECT_EQ(r.reason, "settings host is longer than 255 bytes");
    EXPECT_EQ(r.host, "untouched");
    EXPECT_STREQ(orva3c_last_error(), "settings host is longer than 255 bytes");
  }
}

TEST_F(settings_test, a_long_first_choice_is_refused_rather_than_passed_over) {
  // Precedence is settled before length is checked: the 256-byte Host wins the choice and is then
  // refused, although "short" would have fitted.
  std::string json = "{\"Host\":\"" + std::string(256, 'a') + "\",\"Server\":\"short\"}";
  EXPECT_EQ(read(json.c_str()).rc, ZELKO_E_CONFIG);
}

TEST_F(settings_test, reason_is_cut_to_its_buffer) {
  char host[256];
  // Eight bytes hold seven characters and the NUL, so "settings key Host ..." is cut to "setting".
  char reason[8];
  int port = 0;
  EXPECT_EQ(load_settings("{}", host, sizeof host, &port, reason, sizeof reason), ZELKO_E_CONFIG);
  EXPECT_STREQ(reason, "setting");
}

TEST_F(settings_test, acceptance_leaves_the_error_record_alone) {
  // Sets up an error that the accepted read below must not clear. The record therefore says
  // something about a call only if that call failed.
  read("{}");
  ASSERT_EQ(orva3c_last_code(), ORVA3C_E_ARG);
  EXPECT_EQ(read(R"({"Host":"h"})").rc, 0);
  EXPECT_EQ(orva3c_last_code(), ORVA3C_E_ARG);
}

// validate over the fake transport shows what the settings reader chose.
std::string validate_answer(const char *settings) {
  // Without the disconnect, validate could meet a connection left by the previous case; each case
  // gets a new one with its own greeting.
  orva3c_disconnect();
  orva3c_use_fake();
  std::string greeting = wirebytes::str("OK");
  orva3c_fake_server_bytes(reinterpret_cast<const unsigned char *>(greeting.data()),
                           static_cast<int>(greeting.size()));
  char out[512] = "";
  int rc = zelko_get()->validate(nullptr, settings, out, sizeof out);
  // A failure comes back as text such as "rc 5", so the comparison in the caller fails and shows
  // the code.
  return rc == ZELKO_OK ? std::string(out) : "rc " + std::to_string(rc);
}

TEST_F(settings_test, validate_answer_shows_the_chosen_server) {
  // The port in the answer is a string in every case, also when the settings gave a number. The
  // lower-case "port" is ignored and 2.5 is not an integer, so both show 3320, while "7000 and
  // more" is read up to the blank.
  const struct {
    const char *settings;
    const char *host;
    const char *port;
  } cases[] = {
      {R"({"Host":"","Server":"media.box","Port":"8080"})", "media.box", "8080"},
      {R"({"Host":3,"IP":"10.1.2.3","Port":8080})", "10.1.2.3", "8080"},
      {R"({"Host":"h","port":9000})", "h", "3320"},
      {R"({"Host":"h","Port":"7000 and more"})", "h", "7000"},
      {R"({"Host":"h","Port":2.5})", "h", "3320"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.settings);
    // "cli" and version "0" come from the plain "OK" greeting that validate_answer feeds; they do
    // not depend on the settings.
    std::string want = std::string(R"({"RuntimeType":"ORVA","Host":")") + c.host +
                       R"(","Port":")" + c.port + R"(","Dialect":"cli","Version":"0"})";
    EXPECT_EQ(validate_answer(c.settings), want);
    EXPECT_EQ(std::string(orva3c_server_info_json()).find(c.host) != std::string::npos, true);
  }
}

TEST_F(settings_test, validate_refusal_explains_itself_through_last_error) {
  char out[64] = "keep";
  // validate has no parameter for a reason. It returns the code and leaves out alone, so the host
  // gets the text from orva3c_last_error.
  EXPECT_EQ(zelko_get()->validate(nullptr, R"({"host":"h"})", out, sizeof out), ZELKO_E_CONFIG);
  EXPECT_STREQ(out, "keep");
  EXPECT_EQ(orva3c_last_code(), ORVA3C_E_ARG);
  EXPECT_STREQ(orva3c_last_error(), k_no_host);
}

}  // namespace
