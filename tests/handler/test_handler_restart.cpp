// The content handler across media-server restarts, against the reference
// server over loopback: a connection the server closed is replaced, and a
// server that is gone gives one clear failure per call.
#include <gtest/gtest.h>

#include <string>

#include "client_fixture.h"
#include "orva3c.h"
#include "reference_server.h"
#include "zelko.h"

namespace {

using orva_test::elapsed_ms;
using orva_test::restartable_server;

// Well below the client's 10 s timeout: a call that waited for it failed
// the wrong way.
constexpr long long k_prompt_ms = 5000;

// The settings are built once, from the port of the first start. The tests restart the server
// without rebuilding them, so it must come back on the same port.
class handler_restart : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_client();
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs without a server.
    ASSERT_TRUE(server.start());
    settings = R"({"Host":"127.0.0.1","Port":)" + std::to_string(server.port()) + "}";
  }
  void TearDown() override { reset_client(); }

  int list(const char *folder) {
    return zelko_get()->list(nullptr, settings.c_str(), folder, out, sizeof out);
  }
  int validate() { return zelko_get()->validate(nullptr, settings.c_str(), out, sizeof out); }

  restartable_server server;
  std::string settings;
  char out[4096] = {};
};

TEST_F(handler_restart, list_and_validate_work_again_after_a_restart) {
  ASSERT_EQ(list(nullptr), ZELKO_OK);
  // Copied because each later call writes its answer into the same out.
  const std::string top = out;
  EXPECT_EQ(top, R"([{"name":"Movies","path":"Movies","folder":true,"size":-1},)"
                 R"({"name":"Music","path":"Music","folder":true,"size":-1}])");
  ASSERT_EQ(list("Movies"), ZELKO_OK);
  const std::string movies = out;
  ASSERT_EQ(orva3c_is_connected(), 1);

  // The second round shows that a connection which is itself a replacement can be replaced too.
  for (int restart = 0; restart < 2; restart++) {
    SCOPED_TRACE(restart);
    server.stop();
    ASSERT_TRUE(server.start());
    // The client still holds the connection that the stopped server closed. This first call has to
    // notice that, connect again and repeat its request, all without an error reaching the caller.
    ASSERT_EQ(list(nullptr), ZELKO_OK) << orva3c_last_error();
    EXPECT_EQ(std::string(out), top);
    ASSERT_EQ(list("Movies"), ZELKO_OK) << orva3c_last_error();
    EXPECT_EQ(std::string(out), movies);
    // Both lists of a round share one connection, and the count is 1 in each round, so it starts
    // afresh with every start().
    EXPECT_EQ(server.accepted(), 1) << "one new connection per restart";
  }
  server.stop();
  ASSERT_TRUE(server.start());
  ASSERT_EQ(validate(), ZELKO_OK);
  EXPECT_NE(std::string(out).find(R"("Dialect":"core")"), std::string::npos) << out;
  ASSERT_EQ(list("Movies"), ZELKO_OK) << "list reuses the connection validate made";
  EXPECT_EQ(std::string(out), movies);
  EXPECT_EQ(server.accepted(), 1);
}

TEST_F(handler_restart, a_server_gone_for_good_fails_each_call_once_and_promptly) {
  ASSERT_EQ(validate(), ZELKO_OK);
  // Leaves a connection open, so call 0 fails on a reused connection while calls 1 and 2 begin
  // with none.
  ASSERT_EQ(list(nullptr), ZELKO_OK);
  server.stop();
  strcpy(out, "keep");
  for (int call = 0; call < 3; call++) {
    SCOPED_TRACE(call);
    int rc = 0;
    // Call 1 asks for a folder and the others for the top level, so both request paths are seen to
    // fail quickly.
    EXPECT_LT(elapsed_ms([&] { rc = list(call == 1 ? "Movies" : nullptr); }), k_prompt_ms);
    EXPECT_EQ(rc, ZELKO_E_NETWORK);
    EXPECT_EQ(orva3c_is_connected(), 0);
  }
  EXPECT_STREQ(out, "keep");
}

TEST_F(handler_restart, validate_after_the_server_stopped_is_a_network_error) {
  ASSERT_EQ(validate(), ZELKO_OK);
  ASSERT_EQ(orva3c_is_connected(), 1);
  server.stop();
  strcpy(out, "keep");
  int rc = 0;
  // The lambda stores the result in rc while elapsed_ms times it, so one call gives both the
  // duration and the code.
  EXPECT_LT(elapsed_ms([&] { rc = validate(); }), k_prompt_ms);
  EXPECT_EQ(rc, ZELKO_E_NETWORK) << "an open connection is no proof of a live server";
  EXPECT_EQ(orva3c_last_code(), ORVA3C_E_IO);
  EXPECT_STREQ(out, "keep");
  EXPECT_EQ(orva3c_is_connected(), 0);
}

}  // namespace
