// Configuration keys, their bounds and the error record.
#include <gtest/gtest.h>

#include <string>

#include "client_fixture.h"
#include "client_state.h"

namespace {

// The record the orva3c_* functions work on.
client &rec = orva::default_client();

// The default record is constant-initialised: its defaults hold before any
// call.
TEST(FirstCalls, VersionAndEmptyErrorRecord) {
  // No fixture resets the record for this test, so it sees whatever ran earlier in the same
  // process. The first two checks read the record before the first library call here, and the same
  // two after the version and error calls show that those views change nothing.
  EXPECT_EQ(-1, rec.sock);
  EXPECT_EQ(10000, rec.timeout_ms);
  EXPECT_STREQ("1.0.0", orva3c_version());
  EXPECT_EQ(0, orva3c_last_code());
  EXPECT_STREQ("", orva3c_last_error());
  EXPECT_EQ(-1, rec.sock);
  EXPECT_EQ(10000, rec.timeout_ms);
  EXPECT_EQ(8388608u, rec.max_string);
  EXPECT_EQ(4194304u, rec.max_read);
  EXPECT_EQ(1, rec.auto_open);
  EXPECT_EQ(0, rec.reconnect);
}

// One orva3c_config call and what it must return. The message is compared only when rc is not 0,
// so accepted rows leave it null.
struct config_case {
  const char *key;
  const char *value;
  int rc;
  const char *message;  // for failures
};

// The parameter comes through WithParamInterface because client_test already is a gtest fixture;
// TestWithParam would add a second ::testing::Test base.
class Config : public client_test, public ::testing::WithParamInterface<config_case> {};

TEST_P(Config, AcceptsOrRefuses) {
  const config_case &c = GetParam();
  // Taken before the call, so a refused value is compared with what the record really held. For
  // reconnect the check below expects a plain 0, which relies on the fixture starting there.
  const unsigned before_string = rec.max_string, before_read = rec.max_read;
  const int before_timeout = rec.timeout_ms;
  EXPECT_EQ(c.rc, orva3c_config(c.key, c.value));
  if (c.rc != 0) {
    EXPECT_EQ(ORVA3C_E_ARG, orva3c_last_code());
    EXPECT_STREQ(c.message, orva3c_last_error());
    EXPECT_EQ(before_string, rec.max_string);
    EXPECT_EQ(before_read, rec.max_read);
    EXPECT_EQ(before_timeout, rec.timeout_ms);
    EXPECT_EQ(0, rec.reconnect);
  }
}

// These texts are compared whole, so a changed bound or wording in the library must be followed
// here. In bytes, 64MiB is 67108864 and 32MiB is 33554432, the values used in the rows below.
constexpr const char *k_timeout = "timeout_ms out of range (100..3600000)";
constexpr const char *k_string = "max_string out of range (1024..64MiB)";
constexpr const char *k_read = "max_read out of range (1..32MiB)";
constexpr const char *k_reconnect = "reconnect out of range (0..10)";

// Most limits are tried on both sides. The large numbers would land in range if cut to 32 bits:
// less 4294967296, 4294967396 is 100, 4294968320 is 1024, 4294967297 is 1 and 4294967299 is 3.
// auto_open takes even -5, and keys are case-sensitive.
INSTANTIATE_TEST_SUITE_P(
    Bounds, Config,
    ::testing::Values(config_case{"timeout_ms", "99", -1, k_timeout}, config_case{"timeout_ms", "100", 0, nullptr},
                      config_case{"timeout_ms", "3600000", 0, nullptr},
                      config_case{"timeout_ms", "3600001", -1, k_timeout},
                      config_case{"timeout_ms", "abc", -1, k_timeout},
                      // No wrap into range through overflow.
                      config_case{"timeout_ms", "4294967396", -1, k_timeout},
                      config_case{"timeout_ms", "  250ms", 0, nullptr},
                      config_case{"max_string", "1023", -1, k_string},
                      config_case{"max_string", "1024", 0, nullptr},
                      config_case{"max_string", "67108864", 0, nullptr},
                      config_case{"max_string", "67108865", -1, k_string},
                      config_case{"max_string", "4294968320", -1, k_string},
                      config_case{"max_string", "-1", -1, k_string},
                      config_case{"max_read", "0", -1, k_read}, config_case{"max_read", "1", 0, nullptr},
                      config_case{"max_read", "33554432", 0, nullptr},
                      config_case{"max_read", "33554433", -1, k_read},
                      config_case{"max_read", "-1", -1, k_read},
                      config_case{"max_read", "4294967297", -1, k_read},
                      config_case{"auto_open", "-5", 0, nullptr},
                      config_case{"reconnect", "-1", -1, k_reconnect}, config_case{"reconnect", "0", 0, nullptr},
                      config_case{"reconnect", "10", 0, nullptr}, config_case{"reconnect", "11", -1, k_reconnect},
                      config_case{"reconnect", "4294967299", -1, k_reconnect},
                      config_case{"Timeout_ms", "1000", -1, "unknown config key Timeout_ms"},
                      config_case{"", "1", -1, "unknown config key "},
                      config_case{nullptr, "1", -1, "key is NULL"}));

TEST_F(client_test, ConfigStoresValues) {
  // Leading blanks are skipped and text after the digits is ignored, so this stores 250. A value
  // with no digits, like "abc" in the table above, is refused.
  ASSERT_EQ(0, orva3c_config("timeout_ms", "  250ms"));
  EXPECT_EQ(250, rec.timeout_ms);
  ASSERT_EQ(0, orva3c_config("max_string", "+2048"));
  EXPECT_EQ(2048u, rec.max_string);
  ASSERT_EQ(0, orva3c_config("max_read", "77"));
  EXPECT_EQ(77u, rec.max_read);
  ASSERT_EQ(0, orva3c_config("auto_open", "-5"));
  // The number is stored as given, not reduced to 0 or 1.
  EXPECT_EQ(-5, rec.auto_open);
  ASSERT_EQ(0, orva3c_config("reconnect", "3"));
  EXPECT_EQ(3, rec.reconnect);
  EXPECT_EQ(ORVA3C_E_ARG, orva3c_config("reconnect", "12"));
  EXPECT_EQ(3, rec.reconnect) << "a refused value changes nothing";
}

TEST_F(client_test, NullValueRestoresDefault) {
  // Every key is first moved off its default; otherwise the restore below could do nothing and
  // still pass.
  orva3c_config("timeout_ms", "500");
  orva3c_config("max_string", "2048");
  orva3c_config("max_read", "10");
  orva3c_config("auto_open", "0");
  orva3c_config("reconnect", "4");
  for (const char *k : {"timeout_ms", "max_string", "max_read", "auto_open", "reconnect"})
    EXPECT_EQ(0, orva3c_config(k, nullptr));
  EXPECT_EQ(0, rec.reconnect);
  EXPECT_EQ(10000, rec.timeout_ms);
  EXPECT_EQ(8388608u, rec.max_string);
  EXPECT_EQ(4194304u, rec.max_read);
  EXPECT_EQ(1, rec.auto_open);
}

TEST_F(client_test, SuccessKeepsEarlierError) {
  // 1 is below the minimum of 100. The accepted 1000 that follows does not clear the record, so
  // callers must judge orva3c_config by its return value, not by orva3c_last_code.
  EXPECT_EQ(ORVA3C_E_ARG, orva3c_config("timeout_ms", "1"));
  EXPECT_EQ(0, orva3c_config("timeout_ms", "1000"));
  EXPECT_EQ(ORVA3C_E_ARG, orva3c_last_code());
  EXPECT_STREQ(k_timeout, orva3c_last_error());
}

TEST(SetError, ReturnsTheCodeItRecords) {
  // Returning the code lets a caller record an error and return it in one statement. Code 0 with a
  // null format is a valid call too.
  EXPECT_EQ(ORVA3C_E_PROTO, set_error(rec, ORVA3C_E_PROTO, "%s", "m"));
  EXPECT_EQ(0, set_error(rec, 0, nullptr));
}

TEST(SetError, CutsLongMessagesAndKeepsTerminator) {
  // Of 3000 characters 1023 are kept, which with the terminator makes 1024 bytes.
  std::string longtext(3000, 'x');
  set_error(rec, ORVA3C_E_IO, "%s", longtext.c_str());
  EXPECT_EQ(ORVA3C_E_IO, orva3c_last_code());
  EXPECT_EQ(1023u, std::string(orva3c_last_error()).size());
  // A null format empties the text but still records the code, so an empty message does not mean
  // that there was no error.
  set_error(rec, ORVA3C_E_STATE, nullptr);
  EXPECT_STREQ("", orva3c_last_error());
  EXPECT_EQ(ORVA3C_E_STATE, orva3c_last_code());
}

}  // namespace
