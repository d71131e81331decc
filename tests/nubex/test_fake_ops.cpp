// The "fake" backend through the framework: open configuration, paging and
// cursors, injected faults, cancel-at, call counters, capabilities,
// re-registration, stat and locators.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "nubex.h"
#include "nubex_fake_internal.h"
#include "nubex_internal.h"

namespace {

// Root with /d (the given number of files f00000N.bin of size 3) and a
// file /file.bin.
std::string tree_with(int files) {
  // file.bin stays outside /d, so /d holds exactly `files` entries, while the tests still have a
  // plain file to pass where a folder is expected.
  return R"({"name":"","children":[{"name":"file.bin","size":1}],"generate":[{"path":"/d","count":)" +
         std::to_string(files) + R"(,"size":3}]})";
}

// Starts each test from an empty registry with the fake registered at full capabilities, no
// faults, and a tree whose /d has five files; opening is left to the test, since some check the
// closed state. Calls go either through the framework (nubex_list, nubex_get), which adds paging,
// error texts and item checks, or straight to the backend's callbacks through DirectPage. The
// fake's faults, counters, capabilities and tree are shared by the whole process, so SetUp and
// TearDown put them back.
class FakeOps : public ::testing::Test {
 protected:
  void SetUp() override {
    nubex_reset();
    // Op 0 drops every armed fault and sets the call counters back to 0, so the exact counts the
    // tests expect start from nothing.
    nubex_fake_set_fault(0, 0);
    // Set while nothing is registered, the capabilities are only stored; the registration below
    // picks them up.
    ASSERT_EQ(nubex_fake_set_caps(0x0f), 0);
    ASSERT_EQ(nubex_fake_register(), 0) << nubex_last_error();
    load(tree_with(5));
  }
  void TearDown() override {
    nubex_reset();
    nubex_fake_set_fault(0, 0);
    nubex_fake_set_caps(0x0f);
  }
  static void load(const std::string &json) {
    // A failed ASSERT returns from this helper only, so the calling test still goes on after it.
    // The same holds for open.
    ASSERT_EQ(nubex_fake_load_tree(json.c_str()), 0) << nubex_last_error();
  }
  static void open(const char *cfg = "{}") {
    ASSERT_EQ(nubex_open("fake", cfg), 0) << nubex_last_error();
  }
  static std::vector<std::string> names() {
    std::vector<std::string> v;
    for (int i = 0; i < nubex_count(); ++i) v.push_back(nubex_item_name(nubex_item_at(i)));
    return v;
  }
};

// A page handed straight to the backend's list callback.
struct DirectPage {
  std::vector<nubex_item> slots;
  nubex_page pg{};
  volatile int cancel = 0;
  // Each slot starts zeroed, with size and mtime at -1, the values that stand for not known. pg
  // points into slots and at cancel, so a copied DirectPage would still write into the one it was
  // copied from.
  explicit DirectPage(size_t cap, const char *cursor = nullptr) : slots(cap) {
    for (nubex_item &it : slots) {
      it = nubex_item{};
      it.struct_size = 72;
      it.size = -1;
      it.mtime_ms = -1;
    }
    pg.struct_size = 64;
    pg.cursor = cursor;
    pg.items = slots.data();
    pg.cap = cap;
    pg.cancel = &cancel;
  }
  // Looks the backend up on each call, so the fake must be registered, and returns the callback's
  // own code. The framework's listing and last error are not involved, which lets a test look at a
  // single page.
  int list(const char *path) {
    const nubex_backend *b = nubex__find("fake");
    return b->list(b->ctx, path, &pg);
  }
  // The text "(null)" keeps a missing cursor from being passed to std::string as a null pointer.
  std::string next() const { return pg.next_cursor ? pg.next_cursor : "(null)"; }
};

// ---- registration and open -------------------------------------------------

TEST_F(FakeOps, DescriptorAsRegistered) {
  const nubex_backend *b = nubex__find("fake");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->struct_size, 72u);
  EXPECT_STREQ(b->id, "fake");
  EXPECT_EQ(b->capabilities, 0x0fu);
  EXPECT_EQ(b->ctx, nullptr);
  EXPECT_NE(b->stat, nullptr);
  EXPECT_EQ(nubex_backend_caps(0), 0x0f);
}

TEST_F(FakeOps, ReRegistrationMovesTheFakeLastAndClosesIt) {
  // A copy of the fake's descriptor under another id gives the registry a second entry, so that a
  // change of order can be seen.
  nubex_backend other = *nubex__find("fake");
  other.id = "other";
  ASSERT_EQ(nubex_register(&other), 0);
  open();
  ASSERT_EQ(nubex_list("/d"), 0);
  // Registering again takes the old entry out and appends a new one, so "other" moves to index 0.
  // The open backend goes with the old entry, and its listing too: the count falls to 0 and the
  // next list finds nothing open.
  EXPECT_EQ(nubex_fake_register(), 0);
  EXPECT_EQ(nubex_backend_count(), 2);
  EXPECT_STREQ(nubex_backend_id(0), "other");
  EXPECT_STREQ(nubex_backend_id(1), "fake");
  EXPECT_EQ(nubex_count(), 0);
  EXPECT_EQ(nubex_list("/d"), 2);
  EXPECT_STREQ(nubex_last_error(), "no open backend");
  // The fake itself no longer counts as open.
  DirectPage p(4);
  EXPECT_EQ(p.list("/d"), 2);
}

TEST_F(FakeOps, PageSizeConfiguration) {
  // Only an integer from 1 to 9223372036854775807, the largest signed 64-bit value, is taken. One
  // more no longer fits, and 3.0 is refused although it is whole. A missing page_size and unknown
  // keys are fine.
  struct Case {
    const char *cfg;
    int rc;
  } cases[] = {
      {"{}", 0},
      {R"({"page_size":1})", 0},
      {R"({"page_size":9223372036854775807})", 0},
      {R"({"other":1,"page_size":3})", 0},
      {R"({"page_size":0})", 8},
      {R"({"page_size":-1})", 8},
      {R"({"page_size":"3"})", 8},
      {R"({"page_size":3.0})", 8},
      {R"({"page_size":null})", 8},
      {R"({"page_size":9223372036854775808})", 8},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(nubex_open("fake", c.cfg), c.rc) << c.cfg;
    if (c.rc) {
      EXPECT_EQ(nubex_last_code(), c.rc) << c.cfg;
      EXPECT_STREQ(nubex_last_error(), "open 'fake': bad_config") << c.cfg;
      // A failed open leaves nothing open, not even the backend that the case before had opened:
      // {"page_size":0} follows a successful open and still ends with code 2.
      EXPECT_EQ(nubex_list("/d"), 2) << c.cfg;
    }
  }
}

TEST_F(FakeOps, OpenWithoutTreeLoadsTheDefaultTree) {
  ASSERT_EQ(nubex_fake_load_tree("{}"), 8);  // a failed load leaves no tree
  open();
  // The default tree is a bare root: it has no children, yet stat finds it as a folder with an
  // empty name.
  ASSERT_EQ(nubex_list("/"), 0);
  EXPECT_EQ(nubex_count(), 0);
  EXPECT_EQ(nubex_more(), 0);
  nubex_item out{};
  ASSERT_EQ(nubex_get("/", &out), 0) << nubex_last_error();
  EXPECT_STREQ(nubex_item_name(&out), "");
  EXPECT_STREQ(nubex_item_path(&out), "/");
  EXPECT_EQ(nubex_item_is_folder(&out), 1);
}

TEST_F(FakeOps, TreeOutlivesCloseAndIsReplacedByALoad) {
  open();
  nubex_close();
  open();
  ASSERT_EQ(nubex_list("/d"), 0);
  EXPECT_EQ(nubex_count(), 5);
  // Loaded while the fake is open: the next list reads the new tree without another open.
  load(R"({"name":"","children":[{"name":"only"}]})");
  ASSERT_EQ(nubex_list("/"), 0);
  EXPECT_EQ(names(), std::vector<std::string>{"only"});
}

// ---- paging ----------------------------------------------------------------

TEST_F(FakeOps, FrameworkPageSizeGivesPagesOfTwoTwoOne) {
  open();
  ASSERT_EQ(nubex_set_page_size(2), 0);
  ASSERT_EQ(nubex_list("/d"), 0);
  EXPECT_EQ(nubex_count(), 2);
  EXPECT_EQ(nubex_more(), 1);
  // 1 means that more pages follow, 0 that this was the last. Each page is appended, so the count
  // grows 2, 4, 5.
  EXPECT_EQ(nubex_list_next(), 1);
  EXPECT_EQ(nubex_count(), 4);
  EXPECT_EQ(nubex_list_next(), 0);
  EXPECT_EQ(nubex_count(), 5);
  EXPECT_EQ(nubex_more(), 0);
  // LIST counts every page, the first included; LIST_NEXT counts only the pages after the first,
  // so 3 and 2 describe the same listing.
  EXPECT_EQ(nubex_fake_calls(NUBEX_FAKE_LIST), 3);
  EXPECT_EQ(nubex_fake_calls(NUBEX_FAKE_LIST_NEXT), 2);
  EXPECT_EQ(names(), (std::vector<std::string>{"f000000.bin", "f000001.bin", "f000002.bin",
                                               "f000003.bin", "f000004.bin"}));
  const nubex_item *it = nubex_item_at(4);
  EXPECT_STREQ(nubex_item_path(it), "/d/f000004.bin");
  EXPECT_EQ(nubex_item_size(it), 3);
  EXPECT_EQ(nubex_item_is_folder(it), 0);
  EXPECT_EQ(nubex_item_mtime_ms(it), -1);
}

// A cursor is the decimal index of the first child of the next page. With five children and room
// for two, the pages start at 0, 2 and 4, and the last one hands out no cursor.
TEST_F(FakeOps, CursorsHandedOutAreTheNextChildIndex) {
  open();
  DirectPage a(2);
  ASSERT_EQ(a.list("/d"), 0);
  EXPECT_EQ(a.pg.count, 2u);
  EXPECT_EQ(a.pg.more, 1);
  EXPECT_EQ(a.next(), "2");
  DirectPage b(2, "2");
  ASSERT_EQ(b.list("/d"), 0);
  EXPECT_STREQ(b.slots[0].name, "f000002.bin");
  EXPECT_EQ(b.next(), "4");
  DirectPage c(2, "4");
  ASSERT_EQ(c.list("/d"), 0);
  EXPECT_EQ(c.pg.count, 1u);
  EXPECT_EQ(c.pg.more, 0);
  EXPECT_EQ(c.pg.next_cursor, nullptr);
  // A page that ends exactly at the last child has no more.
  DirectPage d(5);
  ASSERT_EQ(d.list("/d"), 0);
  EXPECT_EQ(d.pg.count, 5u);
  EXPECT_EQ(d.pg.more, 0);
}

// The page limit is the smaller of the backend's own and the framework's: 3 of the five entries
// and then the other 2, or 4 when the backend would allow 100.
TEST_F(FakeOps, OwnPageSizeLimitsPagesBelowTheFrameworks) {
  open(R"({"page_size":3})");
  ASSERT_EQ(nubex_list("/d"), 0);
  EXPECT_EQ(nubex_count(), 3);
  EXPECT_EQ(nubex_more(), 1);
  EXPECT_EQ(nubex_list_next(), 0);
  EXPECT_EQ(nubex_count(), 5);

  open(R"({"page_size":100})");  // the framework's page size is the smaller
  ASSERT_EQ(nubex_set_page_size(4), 0);
  ASSERT_EQ(nubex_list("/d"), 0);
  EXPECT_EQ(nubex_count(), 4);

  open();  // the limit is set anew at every open
  ASSERT_EQ(nubex_list("/d"), 0);
  EXPECT_EQ(nubex_count(), 4);
}

TEST_F(FakeOps, CursorParsing) {
  load(tree_with(10));
  open();
  // The folder has ten children, so an index from 0 to 10 is accepted, and 10 itself gives an
  // empty last page. Leading zeros do not make a number octal: "0010" is 10, not 8. Signs, spaces
  // and trailing letters are refused. 18446744073709551615 still fits in 64 unsigned bits but lies
  // past the end; the twenty nines do not fit at all.
  struct Case {
    const char *cursor;
    int rc;
    size_t count;
    const char *first;
  } cases[] = {
      {nullptr, 0, 4, "f000000.bin"}, {"", 0, 4, "f000000.bin"}, {"0", 0, 4, "f000000.bin"},
      {"007", 0, 3, "f000007.bin"},   {"9", 0, 1, "f000009.bin"}, {"10", 0, 0, nullptr},
      {"0010", 0, 0, nullptr},        {"11", 9, 0, nullptr},      {"abc", 9, 0, nullptr},
      {"1a", 9, 0, nullptr},          {"-1", 9, 0, nullptr},      {"+1", 9, 0, nullptr},
      {" 1", 9, 0, nullptr},          {"18446744073709551615", 9, 0, nullptr},
      {"99999999999999999999", 9, 0, nullptr},
  };
  for (const Case &c : cases) {
    DirectPage p(4, c.cursor);
    EXPECT_EQ(p.list("/d"), c.rc) << (c.cursor ? c.cursor : "(null)");
    if (c.rc) continue;
    EXPECT_EQ(p.pg.count, c.count) << c.cursor;
    if (c.first) {
      EXPECT_STREQ(p.slots[0].name, c.first);
    }
    if (c.count == 0) {
      EXPECT_EQ(p.pg.more, 0);
      EXPECT_EQ(p.pg.next_cursor, nullptr);
    }
  }
}

TEST_F(FakeOps, ListRefusals) {
  open();
  DirectPage p(4);
  // An unknown path gives 3 (not_found); a path that exists but is no folder gives 9
  // (invalid_arg).
  EXPECT_EQ(p.list("/missing"), 3);
  EXPECT_EQ(p.list("/file.bin"), 9);
  EXPECT_EQ(p.list(nullptr), 9);
  const nubex_backend *b = nubex__find("fake");
  EXPECT_EQ(b->list(nullptr, "/d", nullptr), 9);
  DirectPage zero(4);
  // A page with no room could never move the listing on, so it is refused like one without an item
  // array.
  zero.pg.cap = 0;
  EXPECT_EQ(zero.list("/d"), 9);
  DirectPage noitems(4);
  noitems.pg.items = nullptr;
  EXPECT_EQ(noitems.list("/d"), 9);

  EXPECT_EQ(nubex_list("/missing"), 3);
  // The framework builds the text from the operation, the path in quotes and the name of the code.
  EXPECT_STREQ(nubex_last_error(), "list '/missing': not_found");
  EXPECT_EQ(nubex_list("/file.bin"), 9);
  EXPECT_STREQ(nubex_last_error(), "list '/file.bin': invalid_arg");
  // Trailing slashes name the same folder.
  EXPECT_EQ(nubex_list("/d///"), 0);
  EXPECT_EQ(nubex_count(), 5);
}

TEST_F(FakeOps, ChecksRunInOrder) {
  DirectPage p(4);
  EXPECT_EQ(p.list("/d"), 2);  // not open comes first
  open();
  nubex_fake_set_fault(NUBEX_FAKE_LIST, 4);
  nubex_fake_set_fault(NUBEX_FAKE_LIST_NEXT, 4);
  EXPECT_EQ(p.list(nullptr), 9);  // arguments before the fault
  DirectPage bad(4, "abc");
  EXPECT_EQ(bad.list("/d"), 9);  // cursor before the fault
  EXPECT_EQ(p.list("/missing"), 4);  // fault before the lookup
  // 99 is a well-formed number, so it passes the parsing. Whether it lies past the end depends on
  // the folder, which is looked up only after the fault; hence 4, not 9.
  DirectPage beyond(4, "99");
  EXPECT_EQ(beyond.list("/missing"), 4);

  nubex_fake_set_fault(0, 0);
  nubex_close();
  nubex_fake_set_fault(NUBEX_FAKE_STAT, 4);
  nubex_fake_set_fault(NUBEX_FAKE_LOCATOR, 4);
  const nubex_backend *b = nubex__find("fake");
  char buf[64];
  EXPECT_EQ(b->stat(nullptr, "/d", nullptr), 2);  // open check before the fault
  EXPECT_EQ(b->locator(nullptr, "/d", buf, sizeof buf), 2);
  open();
  EXPECT_EQ(b->stat(nullptr, nullptr, nullptr), 4);  // fault before arguments
  EXPECT_EQ(b->locator(nullptr, nullptr, nullptr, 0), 4);
  auto stat = b->stat;  // the registry drops it without CAP_STAT
  // 0x0d is 0x0f without 0x02, the stat bit. Changing the capabilities closes the fake, so it has
  // to be opened again before the callback gets past its open check.
  ASSERT_EQ(nubex_fake_set_caps(0x0d), 0);
  open();
  nubex_item it{};
  EXPECT_EQ(stat(nullptr, "/d", &it), 4);  // fault before the capability
  nubex_fake_set_fault(NUBEX_FAKE_STAT, 0);
  EXPECT_EQ(stat(nullptr, nullptr, nullptr), 6);  // capability before arguments
}

// ---- faults ----------------------------------------------------------------

TEST_F(FakeOps, ListFaultHitsOnlyTheFirstPage) {
  open();
  ASSERT_EQ(nubex_set_page_size(2), 0);
  ASSERT_EQ(nubex_fake_set_fault(NUBEX_FAKE_LIST, 4), 0);
  EXPECT_EQ(nubex_list("/d"), 4);
  EXPECT_EQ(nubex_last_code(), 4);
  EXPECT_STREQ(nubex_last_error(), "list '/d': access");
  // Cursor "0" starts at the first child as well, so the LIST fault applies: the start index
  // decides, not whether a cursor was given.
  DirectPage zero(2, "0");
  EXPECT_EQ(zero.list("/d"), 4);
  EXPECT_EQ(nubex_fake_calls(NUBEX_FAKE_LIST_NEXT), 0);

  ASSERT_EQ(nubex_fake_set_fault(NUBEX_FAKE_LIST, 0), 0);
  ASSERT_EQ(nubex_list("/d"), 0);
  // Armed between two pages, the LIST fault leaves the running listing alone, as the next page
  // starts at child 2.
  ASSERT_EQ(nubex_fake_set_fault(NUBEX_FAKE_LIST, 4), 0);
  EXPECT_EQ(nubex_list_next(), 1);
  EXPECT_EQ(nubex_count(), 4);
}

TEST_F(FakeOps, ListNextFaultHitsOnlyLaterPages) {
  open();
  ASSERT_EQ(nubex_set_page_size(2), 0);
  ASSERT_EQ(nubex_fake_set_fault(NUBEX_FAKE_LIST_NEXT, 5), 0);
  ASSERT_EQ(nubex_list("/d"), 0);
  // nubex_list_next returns errors negated, because 0 and 1 already say whether more follows. The
  // two entries already listed stay, and more stays 1, which is what makes a retry possible.
  EXPECT_EQ(nubex_list_next(), -5);
  EXPECT_EQ(nubex_last_code(), 5);
  EXPECT_EQ(nubex_count(), 2);
  EXPECT_EQ(nubex_more(), 1);
  EXPECT_EQ(nubex_fake_calls(NUBEX_FAKE_LIST_NEXT), 1);
  ASSERT_EQ(nubex_fake_set_fault(NUBEX_FAKE_LIST_NEXT, 0), 0);
  EXPECT_EQ(nubex_list_next(), 1);  // the failed page is asked for again
  EXPECT_EQ(nubex_count(), 4);
}

TEST_F(FakeOps, FaultValuesOutsideTheTaxonomyBecomeTransport) {
  open();
  // The fake returns the value as it is. The framework turns a code it does not know into 5
  // (transport) and keeps the raw number in the error text.
  for (int v : {99, -3, 11}) {
    ASSERT_EQ(nubex_fake_set_fault(NUBEX_FAKE_LIST, v), 0);
    EXPECT_EQ(nubex_list("/d"), 5) << v;
    EXPECT_EQ(nubex_last_error(), "backend list returned out-of-taxonomy code " + std::to_string(v));
  }
}

TEST_F(FakeOps, OpenFault) {
  ASSERT_EQ(nubex_fake_set_fault(NUBEX_FAKE_OPEN, 4), 0);
  EXPECT_EQ(nubex_open("fake", "{}"), 4);
  EXPECT_STREQ(nubex_last_error(), "open 'fake': access");
  // The call is counted even though it failed; the fake then stays closed, as the direct list
  // shows.
  EXPECT_EQ(nubex_fake_calls(NUBEX_FAKE_OPEN), 1);
  DirectPage p(4);
  EXPECT_EQ(p.list("/d"), 2);
  ASSERT_EQ(nubex_fake_set_fault(NUBEX_FAKE_OPEN, 0), 0);
  open();
  EXPECT_EQ(nubex_fake_calls(NUBEX_FAKE_OPEN), 2);
}

TEST_F(FakeOps, StatAndLocatorFaults) {
  open();
  ASSERT_EQ(nubex_fake_set_fault(NUBEX_FAKE_STAT, 3), 0);
  EXPECT_EQ(nubex_get("/d", nullptr), 3);
  EXPECT_STREQ(nubex_last_error(), "stat '/d': not_found");
  // With a null out pointer the result is read through nubex_got, which is null after a failed
  // get.
  EXPECT_EQ(nubex_got(), nullptr);
  ASSERT_EQ(nubex_fake_set_fault(NUBEX_FAKE_LOCATOR, 4), 0);
  EXPECT_EQ(nubex_locator("/file.bin"), nullptr);
  EXPECT_EQ(nubex_last_code(), 4);
  ASSERT_EQ(nubex_fake_set_fault(NUBEX_FAKE_LOCATOR, -1), 0);
  EXPECT_EQ(nubex_locator("/file.bin"), nullptr);
  // nubex_locator returns a pointer, so the code is found only in nubex_last_code. The injected -1
  // is mapped to 5, as for list.
  EXPECT_EQ(nubex_last_code(), 5);
  ASSERT_EQ(nubex_fake_set_fault(NUBEX_FAKE_STAT, 0), 0);
  ASSERT_EQ(nubex_fake_set_fault(NUBEX_FAKE_LOCATOR, 0), 0);
  EXPECT_EQ(nubex_get("/d", nullptr), 0);
  EXPECT_STREQ(nubex_locator("/file.bin"), "fake:///file.bin");
}

TEST_F(FakeOps, UnknownFaultOps) {
  // Ops run from 1 to 6, and 0 clears them all; values on either side are refused.
  for (int op : {7, -1, 100}) {
    EXPECT_EQ(nubex_fake_set_fault(op, 1), 9);
    EXPECT_EQ(nubex_last_code(), 9);
    EXPECT_EQ(nubex_last_error(), "unknown fault op " + std::to_string(op));
  }
}

// ---- cancel-at -------------------------------------------------------------

TEST_F(FakeOps, CancelAtStopsTheListingOnceAndClearsItself) {
  open();
  // Cancels once two entries are written and a third is due in the same page.
  ASSERT_EQ(nubex_fake_set_fault(NUBEX_FAKE_CANCEL_AT, 2), 0);
  EXPECT_EQ(nubex_list("/d"), 7);
  EXPECT_EQ(nubex_last_code(), 7);
  EXPECT_STREQ(nubex_last_error(), "cancelled (backend)");
  // Cancel-at is a setting and not a call, so its counter stays 0 although it has just fired.
  EXPECT_EQ(nubex_fake_calls(NUBEX_FAKE_CANCEL_AT), 0);
  ASSERT_EQ(nubex_list("/d"), 0);  // the slot went back to 0
  EXPECT_EQ(nubex_count(), 5);
}

TEST_F(FakeOps, CancelAtDoesNotFireWhenThePageIsFullOrTheFolderEnds) {
  open();
  ASSERT_EQ(nubex_set_page_size(2), 0);
  // The entries are counted per page, not over the whole listing. Pages of 2, 2 and 1 never have a
  // third entry due, so all five arrive.
  ASSERT_EQ(nubex_fake_set_fault(NUBEX_FAKE_CANCEL_AT, 2), 0);
  ASSERT_EQ(nubex_list_all("/d"), 0);
  EXPECT_EQ(nubex_count(), 5);

  ASSERT_EQ(nubex_set_page_size(256), 0);
  ASSERT_EQ(nubex_fake_set_fault(NUBEX_FAKE_CANCEL_AT, 5), 0);
  ASSERT_EQ(nubex_list("/d"), 0);  // no sixth entry is due
  EXPECT_EQ(nubex_count(), 5);
  // With six files a sixth entry is due after the fifth, and the cancel fires. Loading a tree does
  // not disarm it.
  load(tree_with(6));
  EXPECT_EQ(nubex_list("/d"), 7);  // still armed
}

TEST_F(FakeOps, ListAnswersARaisedCancelFlag) {
  open();
  DirectPage p(4);
  p.cancel = 1;
  EXPECT_EQ(p.list("/d"), 7);
  // Cursor "5" is the end of the five files, so there is no entry at which the flag could be seen.
  DirectPage empty(4, "5");
  empty.cancel = 1;
  EXPECT_EQ(empty.list("/d"), 7);  // checked once more after the last entry
}

// ---- counters --------------------------------------------------------------

TEST_F(FakeOps, Counters) {
  // Only ops 1 to 6 have a counter. Op 0 clears them but has none itself, so it gives -1 like any
  // unknown op.
  EXPECT_EQ(nubex_fake_calls(0), -1);
  EXPECT_EQ(nubex_fake_calls(7), -1);
  EXPECT_EQ(nubex_fake_calls(-1), -1);
  open();
  ASSERT_EQ(nubex_set_page_size(2), 0);
  ASSERT_EQ(nubex_list_all("/d"), 0);
  nubex_get("/d", nullptr);
  // A get that finds nothing still counts as a stat call, which makes two of them below.
  nubex_get("/missing", nullptr);
  nubex_locator("/file.bin");
  nubex_close();
  ASSERT_EQ(nubex_fake_register(), 0);  // counters survive re-registration
  open();
  EXPECT_EQ(nubex_fake_calls(NUBEX_FAKE_OPEN), 2);
  EXPECT_EQ(nubex_fake_calls(NUBEX_FAKE_LIST), 3);
  EXPECT_EQ(nubex_fake_calls(NUBEX_FAKE_LIST_NEXT), 2);
  EXPECT_EQ(nubex_fake_calls(NUBEX_FAKE_STAT), 2);
  EXPECT_EQ(nubex_fake_calls(NUBEX_FAKE_LOCATOR), 1);
  EXPECT_EQ(nubex_fake_calls(NUBEX_FAKE_CANCEL_AT), 0);
  ASSERT_EQ(nubex_fake_set_fault(NUBEX_FAKE_LIST, 4), 0);
  ASSERT_EQ(nubex_fake_set_fault(0, 0), 0);
  for (int op = 1; op <= 6; ++op) EXPECT_EQ(nubex_fake_calls(op), 0) << op;
  EXPECT_EQ(nubex_list("/d"), 0);  // the fault went too
}

// ---- capabilities ----------------------------------------------------------

class FakeCaps : public FakeOps {
 protected:
  void SetUp() override {
    // The base has to run first: it registers the fake and loads its usual tree, which the single
    // node loaded here then replaces. That node has a title, a year, an id and a size, so each
    // field a capability withholds can be seen to go missing.
    FakeOps::SetUp();
    load(R"({"name":"","children":[{"name":"m","title":"T","year":2001,"id":"x","size":4}]})");
  }
};

TEST_F(FakeCaps, UnknownBitsAreRefused) {
  // 0x2f is the full known set plus one unknown bit. It is refused as a whole, and the
  // capabilities stay at 0x0f.
  for (unsigned caps : {0x20u, 32u, 0x2fu, 0x80000000u}) {
    EXPECT_EQ(nubex_fake_set_caps(caps), 9);
    EXPECT_STREQ(nubex_last_error(), "unknown capability bits");
  }
  EXPECT_EQ(nubex_backend_caps(0), 0x0f);
}

TEST_F(FakeCaps, WithoutMetaTitleAndYearAreLeftOut) {
  // 0x0b is 0x0f without 0x04, the bit for title and year. The fields are withheld from listed
  // items and from stat alike.
  ASSERT_EQ(nubex_fake_set_caps(0x0b), 0);
  EXPECT_EQ(nubex_backend_caps(0), 0x0b);
  open();
  ASSERT_EQ(nubex_list("/"), 0);
  const nubex_item *it = nubex_item_at(0);
  EXPECT_EQ(nubex_item_fields(it), F_SIZE | F_ID);
  EXPECT_STREQ(nubex_item_title(it), "");
  EXPECT_EQ(nubex_item_year(it), 0);
  EXPECT_STREQ(nubex_item_backend_id(it), "x");
  ASSERT_EQ(nubex_get("/m", nullptr), 0);
  EXPECT_EQ(nubex_item_fields(nubex_got()), F_SIZE | F_ID);
}

TEST_F(FakeCaps, WithoutIdsTheIdIsLeftOut) {
  // 0x07 is 0x0f without 0x08, the bit for ids.
  ASSERT_EQ(nubex_fake_set_caps(0x07), 0);
  open();
  ASSERT_EQ(nubex_get("/m", nullptr), 0);
  EXPECT_EQ(nubex_item_fields(nubex_got()), F_SIZE | F_TITLE | F_YEAR);
  EXPECT_STREQ(nubex_item_title(nubex_got()), "T");
}

TEST_F(FakeCaps, WithoutStatGetIsUnsupported) {
  ASSERT_EQ(nubex_fake_set_caps(0x0d), 0);
  EXPECT_EQ(nubex_backend_caps(0), 0x0d);
  // The registry drops the callback when the capability is missing, so nubex_get answers 6
  // (unsupported).
  EXPECT_EQ(nubex__find("fake")->stat, nullptr);
  open();
  EXPECT_EQ(nubex_get("/m", nullptr), 6);
  EXPECT_EQ(nubex_last_code(), 6);
  EXPECT_EQ(nubex_list("/"), 0);  // listing still works
}

TEST_F(FakeCaps, ChangingCapsWhileOpenClosesTheFake) {
  open();
  ASSERT_EQ(nubex_list("/"), 0);
  // Setting the value that is already in force closes the fake too, and its listing is dropped.
  ASSERT_EQ(nubex_fake_set_caps(0x0f), 0);
  EXPECT_EQ(nubex_count(), 0);
  EXPECT_EQ(nubex_list("/"), 2);
  EXPECT_EQ(nubex_get("/m", nullptr), 2);
}

TEST_F(FakeCaps, CapsSetWhileUnregisteredApplyAtRegistration) {
  nubex_reset();
  // With nothing registered the value is only kept; it creates no registry entry and takes effect
  // when the fake registers.
  EXPECT_EQ(nubex_fake_set_caps(0x0b), 0);
  EXPECT_EQ(nubex_backend_count(), 0);
  ASSERT_EQ(nubex_fake_register(), 0);
  EXPECT_EQ(nubex_backend_caps(0), 0x0b);
}

// ---- stat and locator ------------------------------------------------------

TEST_F(FakeCaps, StatServesEveryFieldOfTheNode) {
  open();
  nubex_item out{};
  ASSERT_EQ(nubex_get("/m", &out), 0) << nubex_last_error();
  EXPECT_STREQ(nubex_item_name(&out), "m");
  EXPECT_STREQ(nubex_item_path(&out), "/m");
  EXPECT_EQ(nubex_item_is_folder(&out), 0);
  EXPECT_EQ(nubex_item_fields(&out), F_SIZE | F_TITLE | F_YEAR | F_ID);
  EXPECT_EQ(nubex_item_size(&out), 4);
  EXPECT_EQ(nubex_item_year(&out), 2001);
  EXPECT_STREQ(nubex_item_title(&out), "T");
  EXPECT_STREQ(nubex_item_backend_id(&out), "x");
  // Stat leaves the item's locator empty; a locator is asked for separately, through
  // nubex_locator.
  EXPECT_EQ(nubex_item_locator(&out)[0], '\0');
  EXPECT_EQ(nubex_get("/nope", nullptr), 3);
  EXPECT_STREQ(nubex_last_error(), "stat '/nope': not_found");
  // A path of slashes alone names the root.
  ASSERT_EQ(nubex_get("///", nullptr), 0);
  EXPECT_EQ(nubex_item_is_folder(nubex_got()), 1);
}

TEST_F(FakeOps, LocatorOfFilesAndFolders) {
  load(R"({"name":"","children":[{"name":"a","children":[{"name":"b.bin"}]},)"
       R"({"name":"r","path":"rel"}]})");
  open();
  EXPECT_STREQ(nubex_locator("/a/b.bin"), "fake:///a/b.bin");
  EXPECT_STREQ(nubex_locator("/a/b.bin/"), "fake:///a/b.bin");
  EXPECT_STREQ(nubex_locator("rel"), "fake://rel");
  // A folder has no locator, the root included, and gives 9; a path that does not exist gives 3.
  EXPECT_EQ(nubex_locator("/a"), nullptr);
  EXPECT_EQ(nubex_last_code(), 9);
  EXPECT_STREQ(nubex_last_error(), "locator '/a': invalid_arg");
  EXPECT_EQ(nubex_locator("/"), nullptr);
  EXPECT_EQ(nubex_last_code(), 9);
  EXPECT_EQ(nubex_locator("/x"), nullptr);
  EXPECT_EQ(nubex_last_code(), 3);
}

TEST_F(FakeOps, LocatorNeedsRoomForPrefixPathAndTerminator) {
  load(R"({"name":"","children":[{"name":"a","children":[{"name":"b.bin"}]}]})");
  open();
  const nubex_backend *b = nubex__find("fake");
  const size_t need = strlen("/a/b.bin") + 8;
  char buf[64];
  memset(buf, 'x', sizeof buf);
  EXPECT_EQ(b->locator(nullptr, "/a/b.bin", buf, need - 1), 9);
  EXPECT_EQ(buf[0], 'x');
  ASSERT_EQ(b->locator(nullptr, "/a/b.bin", buf, need), 0);
  EXPECT_STREQ(buf, "fake:///a/b.bin");
  EXPECT_EQ(b->locator(nullptr, nullptr, buf, sizeof buf), 9);
  EXPECT_EQ(b->locator(nullptr, "/a/b.bin", nullptr, sizeof buf), 9);
}

// ---- entries the loader accepts and the framework rejects ------------------

TEST_F(FakeOps, InvalidNodesAreServedAndRejectedByTheFramework) {
  // Six of the seven nodes break one of the framework's item rules, such as a slash in the name, a
  // folder flag of 2, a byte that is not valid UTF-8, or an empty name. The loader accepts them
  // all, so the framework's own checks are what is tested.
  load("{\"name\":\"\",\"children\":[{\"name\":\"ok\"},{\"name\":\"a/b\"},"
       "{\"name\":\"n\",\"folder\":2},{\"name\":\"s\",\"size\":-1,\"raw_size\":0},"
       "{\"name\":\"y\",\"year\":1500},{\"name\":\"\\u00e9\xff\"},{\"name\":\"\"}]}");
  open();
  ASSERT_EQ(nubex_list("/"), 0);
  EXPECT_EQ(names(), std::vector<std::string>{"ok"});
  // A listing skips the bad items, counts them and still succeeds.
  EXPECT_EQ(nubex_rejected(), 6);
  // Stat has a single item to give, so a bad one fails the whole call with 5 (transport), and the
  // text names the rule it broke.
  EXPECT_EQ(nubex_get("/n", nullptr), 5);
  EXPECT_STREQ(nubex_last_error(), "stat returned an invalid item: is_folder not 0/1");
}

}  // namespace
