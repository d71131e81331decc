// The "orva" backend across media-server restarts, against the reference
// server over loopback: a connection the server closed is replaced, and a
// server that is gone gives one clear failure per call.
#include <filesystem>
#include <string>
#include <vector>

#include "test_orva_backend.h"
#include "reference_server.h"

namespace {

using namespace orva_test;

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

  for (int restart = 0; restart < 2; restart++) {
    SCOPED_TRACE(restart);
    server.stop();
    ASSERT_TRUE(server.start());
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
  for (int call = 0; call < 3; call++) {
    SCOPED_TRACE(call);
    int rc = 0;
    EXPECT_LT(elapsed_ms([&] { rc = nubex_list(call == 1 ? "" : "Movies"); }), k_prompt_ms);
    EXPECT_EQ(NUBEX_E_TRANSPORT, rc);
    EXPECT_EQ(0, nubex_count());
    EXPECT_EQ(0, orva3c_is_connected());
  }
}

// A listing paged one entry at a time whose item list another browse
// replaced between two pages: it goes on when the folder still lists the
// same, and fails rather than join two versions of the folder when it
// changed.
class BackendRebrowse : public BackendRestart, public ::testing::WithParamInterface<bool> {};

TEST_P(BackendRebrowse, PagesGoOnOnlyOverTheSameFolder) {
  const bool changed = GetParam();
  ASSERT_EQ(0, nubex_set_page_size(1));
  ASSERT_EQ(0, nubex_list("Movies")) << nubex_last_error();
  ASSERT_EQ(1, nubex_count());
  ASSERT_GT(orva3c_folders(), 0) << "another browse in between";
  if (changed) {
    namespace fs = std::filesystem;
    fs::rename(fs::path(server.root()) / "Movies" / "b.mkv", fs::path(server.root()) / "Movies" / "z.mkv");
  }
  int rc;
  while ((rc = nubex_list_next()) == 1) {
  }
  if (changed) {
    EXPECT_EQ(-NUBEX_E_TRANSPORT, rc);
    EXPECT_STREQ("the folder changed while it was listed: list it again", nubex_last_error());
  } else {
    EXPECT_EQ(0, rc) << nubex_last_error();
    EXPECT_EQ((std::vector<std::string>{"Extras=Movies/Extras", "a.mkv=Movies/a.mkv", "b.mkv=Movies/b.mkv"}),
              listing());
  }
}

INSTANTIATE_TEST_SUITE_P(Folder, BackendRebrowse, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "changed" : "unchanged"; });

}  // namespace
