// A generated folder of a million entries, loaded, looked up and listed
// whole through the framework.
#include <gtest/gtest.h>

#include <string>

#include "nubex.h"
#include "nubex_fake_internal.h"

namespace {

// Builds a folder of a million generated children in the fake backend, checks node numbers and
// path lookup, then lists the folder whole through the framework and samples entries. Each test
// registers the fake anew after a reset and frees the tree at the end.
class FakeBig : public ::testing::Test {
 protected:
  void SetUp() override {
    nubex_reset();
    nubex_fake_set_fault(0, 0);
    ASSERT_EQ(nubex_fake_set_caps(0x0f), 0);
    ASSERT_EQ(nubex_fake_register(), 0);
  }
  void TearDown() override {
    nubex_reset();
    tree_free();
  }
};

TEST_F(FakeBig, MillionEntryFolderListsCompletely) {
  ASSERT_EQ(nubex_fake_load_tree(
                R"({"name":"","generate":[{"path":"/big","count":1000000,"folders":10,"size":5}]})"),
            0)
      << nubex_last_error();
  // The million children plus the root and /big itself. Child i sits at node i + 2, so d000009 is
  // node 11 and f999999.bin is node 1000001.
  EXPECT_EQ(fake_node_count(), 1000002u);
  EXPECT_EQ(find_node("/big/f999999.bin"), 1000001);
  EXPECT_EQ(find_node("/big/d000009"), 11);
  EXPECT_EQ(find_node("/big/f1000000.bin"), -1);

  ASSERT_EQ(nubex_open("fake", "{}"), 0) << nubex_last_error();
  ASSERT_EQ(nubex_set_page_size(65536), 0);
  ASSERT_EQ(nubex_list_all("/big"), 0) << nubex_last_error();
  ASSERT_EQ(nubex_count(), 1000000);
  EXPECT_EQ(nubex_rejected(), 0);
  EXPECT_EQ(nubex_more(), 0);
  EXPECT_EQ(nubex_fake_calls(NUBEX_FAKE_LIST), 16);  // 1000000 / 65536, rounded up

  struct Probe {
    int i;
    const char *name;
    int folder;
  } probes[] = {{0, "d000000", 1},
                {9, "d000009", 1},
                {10, "f000010.bin", 0},
                {65536, "f065536.bin", 0},
                {999999, "f999999.bin", 0}};
  // Numbering runs on from the ten folders into the files, so the first file is f000010.bin. Index
  // 65536 is the first entry of the second page.
  for (const Probe &p : probes) {
    const nubex_item *it = nubex_item_at(p.i);
    EXPECT_STREQ(nubex_item_name(it), p.name);
    EXPECT_EQ(nubex_item_path(it), std::string("/big/") + p.name);
    EXPECT_EQ(nubex_item_is_folder(it), p.folder);
    EXPECT_EQ(nubex_item_size(it), p.folder ? -1 : 5);
  }
}

}  // namespace
