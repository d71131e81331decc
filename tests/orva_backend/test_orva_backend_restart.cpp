// The "orva" backend across media-server restarts, against the reference
// server over loopback: a connection the server closed is replaced, and a
// server that is gone gives one clear failure per call.
#include <string>
#include <vector>

#include "test_orva_backend.h"
#include "reference_server.h"

namespace {

using namespace orva_test;

// Lists folders from a real server that is stopped, and in one test started again, between the
// calls. The configuration is written once in SetUp with the server's port, so a restarted server
// has to come back on that same port. Entries are compared as "name=path" texts with those seen
// before the restart, and the bound below limits how long a call to a dead server may take.
constexpr long long k_prompt_ms = 5000;

class BackendRestart : public backend_test {
 protected:
  void SetUp() override {
    backend_test::SetUp();
    ASSERT_TRUE(server.start());
    const std::string cfg =
        "{\"host\":\"127.0.0.1\",\"port\":" + std::to_string(server.port()) + "}";
    ASSERT_EQ(0, nubex_open("orva", cfg.c_str())) << nubex_last_error();
  }
  // Names and paths of the current listing, one "name=path" each.
  static std::vector<std::string> listing() {
    std::vector<std::string> v;
    for (int i = 0; i < nubex_count(); i++) {
      const nubex_item *it = nubex_item_at(i);
      v.push_back(std::string(nubex_item_name(it)) + "=" + nubex_item_path(it));
    }
    return v;
  }
  restartable_server server;
};

TEST_F(BackendRestart, ListingWorksAgainAfterARestart) {
  ASSERT_EQ(0, nubex_list("")) << nubex_last_error();
  const std::vector<std::string> top = listing();
  EXPECT_EQ((std::vector<std::string>{"Movies=Movies", "Music=Music"}), top);
  ASSERT_EQ(0, nubex_list("Movies")) << nubex_last_error();
  const std::vector<std::string> movies = listing();
  EXPECT_EQ((std::vector<std::string>{"Extras=Movies/Extras", "a.mkv=Movies/a.mkv",
                                      "b.mkv=Movies/b.mkv"}),
            movies);

  // The second round shows that a connection which itself replaced a lost one can be replaced
  // again.
  for (int restart = 0; restart < 2; restart++) {
    SCOPED_TRACE(restart);
    server.stop();
    ASSERT_TRUE(server.start());
    // The client still holds the connection the old server closed. This single call has to notice
    // that, reconnect and deliver the listing without showing the caller an error.
    ASSERT_EQ(0, nubex_list("")) << nubex_last_error() << " / " << orva3c_last_error();
    EXPECT_EQ(top, listing());
    ASSERT_EQ(0, nubex_list("Movies")) << nubex_last_error();
    EXPECT_EQ(movies, listing());
    EXPECT_EQ(1, server.accepted()) << "one new connection per restart";
  }
}

TEST_F(BackendRestart, AServerGoneForGoodFailsEachCallOnceAndPromptly) {
  ASSERT_EQ(0, nubex_list("Movies"));
  server.stop();
  // The first call starts with a stale connection, the later two with none. The middle one lists
  // the top level, so both kinds of request are covered.
  for (int call = 0; call < 3; call++) {
    SCOPED_TRACE(call);
    int rc = 0;
    EXPECT_LT(elapsed_ms([&] { rc = nubex_list(call == 1 ? "" : "Movies"); }), k_prompt_ms);
    EXPECT_EQ(NUBEX_E_TRANSPORT, rc);
    EXPECT_EQ(0, nubex_count());
    EXPECT_EQ(0, orva3c_is_connected());
  }
}

}  // namespace
