// Every allocation of each operation fails in turn (tests/support/
// alloc_sweep.h): the framework's calls, the fake backend and its tree.
#include <gtest/gtest.h>

#include <string>

#include "alloc_sweep.h"
#include "nubex.h"
#include "nubex_internal.h"

namespace {

// The sweeps count on these numbers: /music lists three entries (two files and the folder sub,
// with x one level further down), and /gen is generated with 40, which is five pages of 8.
const char kTree[] =
    R"({"name":"","children":[{"name":"music","children":[)"
    R"({"name":"a.mp3","size":10,"mtime_ms":5,"title":"A","year":1999,"id":"i1"},)"
    R"({"name":"b.mp3","size":11},{"name":"sub","children":[{"name":"x"}]}]},)"
    R"({"name":"doc","folder":true}],)"
    R"("generate":[{"path":"/gen","count":40,"folders":2,"size":3}]})";

// Four entries, one of them with an empty name; Decode expects three items and one rejected.
const char kListing[] =
    R"({"path":"/m","items":[{"name":"a","path":"/m/a","folder":true},)"
    R"({"name":"b","path":"/m/b","size":7,"mtime_ms":1,"title":"B","year":2001,"id":"7",)"
    R"("locator":"fake:/m/b"},{"name":"","path":"/m/c"},{"name":"d","path":"/m/d"}]})";

// The returned code and the recorded one must both say out of memory, so a failure that is
// returned but not recorded does not pass.
bool is_oom(int rc) { return rc == NUBEX_E_OOM && nubex_last_code() == NUBEX_E_OOM; }
bool is_zero(int rc) { return rc == 0; }

// The fake backend registered and open on kTree, listing pages of 8.
void open_fake() {
  // The function is void because gtest's ASSERT macros return without a value; a failed step
  // leaves the later ones undone.
  nubex_reset();
  ASSERT_EQ(0, nubex_fake_load_tree(kTree));
  ASSERT_EQ(0, nubex_fake_register());
  ASSERT_EQ(0, nubex_open("fake", "{}"));
  ASSERT_EQ(0, nubex_set_page_size(8));
}

class AllocSweep : public ::testing::Test {
 protected:
  void SetUp() override {
    // Disarmed before the reset, so that the reset itself does not run with failing allocations.
    mem_test_disarm();
    nubex_reset();
  }
  void TearDown() override {
    mem_test_disarm();
    nubex_reset();
    // A bare root takes the place of kTree, so that tree does not carry over into the next test.
    nubex_fake_load_tree(R"({"name":""})");
  }
};

TEST_F(AllocSweep, FakeTreeLoad) {
  sweep_case c;
  c.run = [] { return nubex_fake_load_tree(kTree); };
  c.ok = is_zero;
  c.oom = is_oom;
  alloc_sweep("nubex_fake_load_tree", c);
}

TEST_F(AllocSweep, RegisterAndOpen) {
  sweep_case c;
  c.setup = [] {
    nubex_reset();
    nubex_fake_load_tree(R"({"name":""})");
  };
  c.run = [] {
    // A failed registration is returned at once; going on to the open would replace the very code
    // the sweep has to check.
    if (int rc = nubex_fake_register()) return rc;
    return nubex_open("fake", R"({"page_size":4})");
  };
  c.ok = is_zero;
  c.oom = is_oom;
  alloc_sweep("nubex_fake_register + nubex_open", c);
}

TEST_F(AllocSweep, List) {
  sweep_case c;
  c.setup = open_fake;
  c.run = [] { return nubex_list("/gen"); };
  // One page of 8 out of 40, so more entries must remain.
  c.ok = [](int rc) { return rc == 0 && nubex_count() == 8 && nubex_more() == 1; };
  c.oom = [](int rc) { return is_oom(rc) && nubex_count() == 0; };
  alloc_sweep("nubex_list", c);
}

TEST_F(AllocSweep, ListNext) {
  sweep_case c;
  c.setup = [] {
    open_fake();
    ASSERT_EQ(0, nubex_list("/gen"));
  };
  // A failure comes back negated while nubex_last_code() holds the plain code, so is_oom does not
  // fit this call.
  c.run = [] { return nubex_list_next(); };
  // Success is 1 here, not 0, and the new page is added to the first: 8 + 8 = 16.
  c.ok = [](int rc) { return rc == 1 && nubex_count() == 16; };
  // A failed page is rolled back whole, the listing as it was.
  c.oom = [](int rc) { return rc == -NUBEX_E_OOM && nubex_last_code() == NUBEX_E_OOM && nubex_count() == 8; };
  alloc_sweep("nubex_list_next", c);
}

TEST_F(AllocSweep, ListAll) {
  sweep_case c;
  c.setup = open_fake;
  c.run = [] { return nubex_list_all("/gen"); };
  c.ok = [](int rc) { return rc == 0 && nubex_count() == 40 && nubex_more() == 0; };
  c.oom = is_oom;
  alloc_sweep("nubex_list_all", c);
}

TEST_F(AllocSweep, Get) {
  sweep_case c;
  c.setup = open_fake;
  c.run = [] {
    // This variable ends with the lambda, so the checks read the item through nubex_got() instead.
    nubex_item out;
    return nubex_get("/music/a.mp3", &out);
  };
  c.ok = [](int rc) { return rc == 0 && std::string(nubex_item_title(nubex_got())) == "A"; };
  c.oom = [](int rc) { return is_oom(rc) && nubex_got() == nullptr; };
  alloc_sweep("nubex_get", c);
}

TEST_F(AllocSweep, ResultJson) {
  std::string want;
  open_fake();
  ASSERT_EQ(0, nubex_list("/music"));
  // Rendered and copied before the sweep starts, so each run has a complete text to compare with.
  want = nubex_result_json();
  sweep_case c;
  c.setup = [] {
    open_fake();
    ASSERT_EQ(0, nubex_list("/music"));
  };
  // The rendering has no code: it is the whole text, or "{}" when memory
  // runs out.
  c.run = [&] {
    const std::string got = nubex_result_json();
    // A third kind of text, such as a truncated one, becomes -1, which neither check accepts.
    return got == want ? 0 : got == "{}" ? NUBEX_E_OOM : -1;
  };
  c.ok = is_zero;
  c.oom = [](int rc) { return rc == NUBEX_E_OOM; };
  alloc_sweep("nubex_result_json", c);
}

TEST_F(AllocSweep, Decode) {
  sweep_case c;
  c.run = [] { return nubex_decode(kListing); };
  c.ok = [](int rc) { return rc == 0 && nubex_count() == 3 && nubex_rejected() == 1; };
  // What was taken before the failure stays, and passes validation.
  c.oom = [](int rc) {
    // Unlike List, where a failure must leave no item, a partial result is accepted here.
    if (!is_oom(rc) || nubex_count() > 3) return false;
    for (int i = 0; i < nubex_count(); ++i)
      if (nubex_validate_item(nubex_item_at(i), "/m") != 0) return false;
    return true;
  };
  alloc_sweep("nubex_decode", c);
}

TEST_F(AllocSweep, DecodeOfARenderedListing) {
  open_fake();
  ASSERT_EQ(0, nubex_list_all("/music"));
  // A copy of the rendering, so the input does not depend on the library's own storage while it is
  // decoded again and again.
  const std::string text = nubex_result_json();
  sweep_case c;
  c.run = [&] { return nubex_decode(text.c_str()); };
  c.ok = [](int rc) { return rc == 0 && nubex_count() == 3; };
  c.oom = is_oom;
  alloc_sweep("nubex_decode (rendered)", c);
}

}  // namespace
