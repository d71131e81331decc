// Listing through the "orva" backend over the scripted transport: the
// exact requests, paging and cursors, and the rules that turn server items
// into entries.
#include <functional>
#include <string>

#include "adapter.h"
#include "test_orva_backend.h"
#include "zelko.h"

namespace {

using namespace orva_test;
using wirebytes::str;

// Feeds scripted server replies to the client, lists a folder, then compares the bytes the client
// sent and the entries that came back. FakeList goes through nubex_list and nubex_list_next, so
// paging and entry validation take part; DirectList calls g_orva.list with a page record of its
// own, which exposes cursors and raw slots. Replies are consumed in the order they are fed, so the
// handshake answer goes in ahead of the folder replies. Connection, registry and script are shared
// process state, which is why the fixtures reset them around each test.
constexpr const char *k_cfg = "{\"host\":\"10.1.2.3\",\"port\":4000}";

class FakeList : public fake_test {
 protected:
  void SetUp() override {
    fake_test::SetUp();
    // Opening needs no scripted reply, because the backend connects on the first listing. Tests
    // can therefore feed the handshake after this point.
    ASSERT_EQ(0, nubex_open("orva", k_cfg)) << nubex_last_error();
  }
  // Scripts the handshake and one folder reply per page.
  void script(const std::string &reply, int pages = 1) {
    feed(str("OK"));
    for (int i = 0; i < pages; i++) feed(str(reply));
  }
  std::string name_at(int i) { return nubex_item_name(nubex_item_at(i)); }
  std::string path_at(int i) { return nubex_item_path(nubex_item_at(i)); }
};

TEST_F(FakeList, EmptyPathListsTopLevelFolders) {
  script("[{\"Name\":\"Music\",\"FullName\":\"Music\",\"HasSubFolder\":true}]");
  ASSERT_EQ(0, nubex_list("")) << nubex_last_error();
  // The whole sent stream is compared, so an extra or reordered request fails the test as surely
  // as a missing one.
  EXPECT_EQ(handshake_request() + folders_request(), sent());
  ASSERT_EQ(1, nubex_count());
  EXPECT_EQ("Music", name_at(0));
  EXPECT_EQ(1, nubex_item_is_folder(nubex_item_at(0)));
  EXPECT_EQ(0, nubex_more());
}

TEST_F(FakeList, PathIsOpenedAsFolder) {
  script("[{\"Name\":\"a.mp3\",\"FullName\":\"/music/a.mp3\"}]");
  ASSERT_EQ(0, nubex_list("/music")) << nubex_last_error();
  EXPECT_EQ(handshake_request() + open_folder_request("/music"), sent())
      << "no subfolder request, no other argument";
  ASSERT_EQ(1, nubex_count());
  const nubex_item *it = nubex_item_at(0);
  EXPECT_EQ("a.mp3", name_at(0));
  EXPECT_EQ("/music/a.mp3", path_at(0));
  EXPECT_EQ(0, nubex_item_is_folder(it));
  // The reply carries no size, time or year, so the entry must show the "unknown" values: no field
  // bits, -1 for size and time, 0 for the year.
  EXPECT_EQ(0u, nubex_item_fields(it));
  EXPECT_EQ(-1, nubex_item_size(it));
  EXPECT_EQ(-1, nubex_item_mtime_ms(it));
  EXPECT_EQ(0, nubex_item_year(it));
}

TEST_F(FakeList, FirstListingConnectsToTheConfiguredServer) {
  script("[]");
  ASSERT_EQ(0, nubex_list("x"));
  EXPECT_EQ(1, orva3c_is_connected());
  EXPECT_STREQ("10.1.2.3", client_view::host());
  EXPECT_EQ(4000, client_view::port());
}

TEST_F(FakeList, ExistingConnectionIsUsedWhateverItsServer) {
  feed(str("OK"));
  ASSERT_GT(orva3c_connect("192.168.9.9", 99, 0), 0);
  feed(str("[]"));
  ASSERT_EQ(0, nubex_list("x")) << nubex_last_error();
  EXPECT_EQ(handshake_request() + open_folder_request("x"), sent()) << "no second handshake";
  EXPECT_STREQ("192.168.9.9", client_view::host());
}

TEST_F(FakeList, SixHundredItemsComeInThreePages) {
  const std::string reply = folder_json(600, "/big");
  script(reply);
  // No page size is set here, so the default of 256 applies: 600 items split into 256 + 256 + 88.
  // nubex_list_next returns 1 while more pages remain and 0 once the last one is in.
  ASSERT_EQ(0, nubex_list("/big")) << nubex_last_error();
  EXPECT_EQ(256, nubex_count());
  EXPECT_EQ(1, nubex_more());
  EXPECT_EQ(1, nubex_list_next());
  EXPECT_EQ(512, nubex_count());
  EXPECT_EQ(0, nubex_list_next());
  EXPECT_EQ(600, nubex_count());
  EXPECT_EQ(0, nubex_more());
  EXPECT_EQ(0, nubex_rejected());
  // These indexes sit on both sides of the page boundaries, where an off-by-one in the cursor
  // would repeat or skip an item.
  for (int i : {0, 255, 256, 511, 512, 599}) {
    EXPECT_EQ("f" + std::to_string(i), name_at(i));
    EXPECT_EQ("/big/f" + std::to_string(i), path_at(i));
  }
  EXPECT_EQ(handshake_request() + open_folder_request("/big"), sent())
      << "one browse for the whole listing";
}

TEST_F(FakeList, ListingIsASnapshotOfOneBrowse) {
  // The folder changes on the server between the two pages: the listing
  // does not, its second page comes from the first reply.
  nubex_set_page_size(2);
  feed(str("OK"));
  feed(str("[{\"Name\":\"a\"},{\"Name\":\"b\"},{\"Name\":\"c\"}]"));
  // This reply must stay unread. If the second page browsed again from cursor 2, it would add "z"
  // and "w", giving four entries with "z" at index 2 instead of three ending in "c".
  feed(str("[{\"Name\":\"x\"},{\"Name\":\"y\"},{\"Name\":\"z\"},{\"Name\":\"w\"}]"));
  ASSERT_EQ(0, nubex_list("/d"));
  EXPECT_EQ(0, nubex_list_next());
  ASSERT_EQ(3, nubex_count());
  EXPECT_EQ("c", name_at(2));
  EXPECT_EQ(handshake_request() + open_folder_request("/d"), sent());
}

// A missing, empty or non-string Name becomes "item", and a missing, empty or non-string FullName
// becomes the resulting name. Elements that are not objects follow the same fallbacks instead of
// being dropped. The presence of the HasSubFolder key makes a folder whatever its value, so false,
// null and 0 give 1, while the differently cased key in the last item gives 0.
TEST_F(FakeList, EntryRules) {
  script(
      "[{\"Name\":\"n1\",\"FullName\":\"/d/n1\"},"
      "{\"Name\":\"n2\"},"
      "{\"FullName\":\"/d/only-full\"},"
      "{},"
      "{\"Name\":\"\",\"FullName\":\"\"},"
      "{\"Name\":5,\"FullName\":false},"
      "\"just text\","
      "7,"
      "{\"Name\":\"f1\",\"HasSubFolder\":false},"
      "{\"Name\":\"f2\",\"HasSubFolder\":null},"
      "{\"Name\":\"f3\",\"HasSubFolder\":0},"
      "{\"Name\":\"nf\",\"hassubfolder\":true}]");
  ASSERT_EQ(0, nubex_list("/d")) << nubex_last_error();
  struct {
    const char *name, *path;
    int folder;
  } want[] = {{"n1", "/d/n1", 0},     {"n2", "n2", 0},   {"item", "/d/only-full", 0},
              {"item", "item", 0},    {"item", "item", 0}, {"item", "item", 0},
              {"item", "item", 0},    {"item", "item", 0}, {"f1", "f1", 1},
              {"f2", "f2", 1},        {"f3", "f3", 1},   {"nf", "nf", 0}};
  // Must be a fatal check: the loop below indexes want by the entry count, and a longer listing
  // would read past the array.
  ASSERT_EQ(static_cast<int>(std::size(want)), nubex_count());
  EXPECT_EQ(0, nubex_rejected());
  for (int i = 0; i < nubex_count(); i++) {
    EXPECT_EQ(want[i].name, name_at(i)) << i;
    EXPECT_EQ(want[i].path, path_at(i)) << i;
    EXPECT_EQ(want[i].folder, nubex_item_is_folder(nubex_item_at(i))) << i;
  }
}

TEST_F(FakeList, EntriesOfOnePageKeepTheirOwnNames) {
  // A page size of 3 puts the three items into one page, so their texts have to exist side by
  // side. "beta" has no FullName and must get its own name as path, not the "/p/alpha" of the item
  // before it.
  nubex_set_page_size(3);
  script("[{\"Name\":\"alpha\",\"FullName\":\"/p/alpha\"},{\"Name\":\"beta\"},{\"Name\":\"gamma\"}]");
  ASSERT_EQ(0, nubex_list("/p"));
  ASSERT_EQ(3, nubex_count());
  EXPECT_EQ("alpha", name_at(0));
  EXPECT_EQ("/p/alpha", path_at(0));
  EXPECT_EQ("beta", name_at(1));
  EXPECT_EQ("beta", path_at(1));
  EXPECT_EQ("gamma", name_at(2));
}

TEST_F(FakeList, LongNamesAndPathsAreKeptWhole) {
  std::string name(3000, 'n');
  std::string path = "/p/" + std::string(5000, 'q');
  script("[{\"Name\":\"" + name + "\",\"FullName\":\"" + path + "\"},{\"Name\":\"" + name + "\"}]");
  ASSERT_EQ(0, nubex_list("/p")) << nubex_last_error();
  ASSERT_EQ(2, nubex_count());
  EXPECT_EQ(name, name_at(0));
  EXPECT_EQ(path, path_at(0));
  EXPECT_EQ(name, path_at(1));
}

// Four of the five entries are refused: two names with a slash, the name "..", and a path that is
// just the listed folder with a trailing slash. Refusing entries does not fail the listing, so the
// return value and last code stay 0, while the error text keeps the reason for the last refusal,
// "s/t".
TEST_F(FakeList, FrameworkRejectsWhatValidationRefuses) {
  script(
      "[{\"Name\":\"a/b\",\"FullName\":\"/d/a/b\"},"
      "{\"Name\":\"..\",\"FullName\":\"/d/..\"},"
      "{\"Name\":\"self\",\"FullName\":\"/d/\"},"
      "{\"Name\":\"ok\",\"FullName\":\"/d/ok\"},"
      "{\"Name\":\"s/t\"}]");
  ASSERT_EQ(0, nubex_list("/d"));
  ASSERT_EQ(1, nubex_count());
  EXPECT_EQ("ok", name_at(0));
  EXPECT_EQ(4, nubex_rejected());
  EXPECT_EQ(0, nubex_last_code());
  EXPECT_STREQ("rejected entry: name contains '/'", nubex_last_error());
}

TEST_F(FakeList, TextsHoldingNulAreRefusedNotCut) {
  script(
      "[{\"Name\":\"a\",\"FullName\":\"/d/a\"},"
      "{\"Name\":\"b\\u0000c\",\"FullName\":\"/d/b\"},"
      "{\"Name\":\"x\",\"FullName\":\"/d/x\\u0000y\"},"
      "{\"Name\":\"\\u0000\"},"
      "{\"Name\":\"e\",\"FullName\":\"/d/e\"}]");
  ASSERT_EQ(0, nubex_list("/d")) << nubex_last_error();
  ASSERT_EQ(2, nubex_count());
  EXPECT_EQ("a", name_at(0));
  EXPECT_EQ("e", name_at(1));
  EXPECT_EQ("/d/e", path_at(1));
  EXPECT_EQ(3, nubex_rejected());
}

TEST_F(FakeList, HandshakeFailureIsTransport) {
  // No script at all: the handshake gets no reply.
  EXPECT_EQ(NUBEX_E_TRANSPORT, nubex_list("/d"));
  // Two layers report the failure: nubex_last_error names the listing and the error class, and
  // orva3c_last_error keeps the client's own cause.
  EXPECT_STREQ("list '/d': transport", nubex_last_error());
  EXPECT_EQ(0, orva3c_is_connected());
  EXPECT_STREQ("no handshake reply", orva3c_last_error());
  EXPECT_EQ(0, nubex_count());
}

TEST_F(FakeList, BrowseFailureIsTransport) {
  // The handshake succeeds and the script then runs dry, so the failure comes from the folder
  // request rather than from connecting.
  feed(str("OK"));
  EXPECT_EQ(NUBEX_E_TRANSPORT, nubex_list(""));
  EXPECT_STREQ("list '': transport", nubex_last_error());
  EXPECT_EQ(ORVA3C_E_IO, orva3c_last_code());
  EXPECT_EQ(0, orva3c_is_connected()) << "a failed exchange ends the connection";
}

TEST_F(FakeList, LaterPageFailureKeepsEarlierEntries) {
  nubex_set_page_size(2);
  feed(str("OK"));
  feed(str(folder_json(3, "/d")));
  ASSERT_EQ(0, nubex_list("/d"));
  // Another browse in between: the next page must browse again, and that
  // browse fails (no reply, then no server for the new connection).
  feed(str("[]"));
  // This call takes the "[]" and replaces the item list that the second page would have continued
  // from.
  ASSERT_EQ(0, orva3c_folders());
  // nubex_list_next reports the error code negated, since its 1 already means that more pages
  // remain.
  EXPECT_EQ(-NUBEX_E_TRANSPORT, nubex_list_next());
  EXPECT_EQ(2, nubex_count());
  // The flag stays set after the failure, so the caller can simply call nubex_list_next again
  // without losing its place.
  EXPECT_EQ(1, nubex_more());
  // The failed exchange ended the connection, so the retry needs a handshake answer before the
  // folder reply. It resumes at cursor 2 and adds just "f2".
  feed(str("OK") + str(folder_json(3, "/d")));
  EXPECT_EQ(0, nubex_list_next()) << "the failed page is asked for again, on a new connection";
  ASSERT_EQ(3, nubex_count());
  EXPECT_EQ("f2", name_at(2));
}

TEST_F(FakeList, NonArrayReplyIsAnEmptyFolder) {
  script("{\"Name\":\"x\"}");
  ASSERT_EQ(0, nubex_list("/d"));
  EXPECT_EQ(0, nubex_count());
  EXPECT_EQ(0, nubex_more());
}

TEST_F(FakeList, ClosingKeepsTheConnection) {
  script("[]");
  ASSERT_EQ(0, nubex_list("/d"));
  nubex_close();
  EXPECT_EQ(1, orva3c_is_connected());
  ASSERT_EQ(0, nubex_open("orva", k_cfg));
  feed(str("[]"));
  ASSERT_EQ(0, nubex_list("/d"));
  // One handshake and two browses: the connection outlives nubex_close, but the reopened backend
  // still asks the server afresh.
  EXPECT_EQ(handshake_request() + open_folder_request("/d") + open_folder_request("/d"), sent());
}

// ---- the list callback called directly -------------------------------------

class DirectList : public fake_test {
 protected:
  // Borrowed from the registered backend, so it is fetched after nubex_open; before that
  // registered_ctx() returns null.
  orva_ctx *ctx = nullptr;
  void SetUp() override {
    fake_test::SetUp();
    ASSERT_EQ(0, nubex_open("orva", "{\"host\":\"h\"}"));
    ctx = registered_ctx();
    // The handshake answer is queued here, so the tests feed folder replies alone.
    feed(str("OK"));
  }
  int list(page_buf &pb, const char *path = "/d") { return g_orva.list(ctx, path, &pb.page); }
};

// The page record is checked before any connection is made. A handshake answer is waiting in the
// script, yet nothing has been sent after the three calls.
TEST_F(DirectList, UnusablePageRecord) {
  page_buf zero_cap(0);
  page_buf no_items(4);
  no_items.page.items = nullptr;
  EXPECT_EQ(NUBEX_E_INVALID_ARG, g_orva.list(ctx, "/d", nullptr));
  EXPECT_EQ(NUBEX_E_INVALID_ARG, list(zero_cap));
  EXPECT_EQ(NUBEX_E_INVALID_ARG, list(no_items));
  EXPECT_EQ("", sent()) << "nothing is asked of the server";
}

TEST_F(DirectList, CursorsOfSixHundredItems) {
  const std::string reply = folder_json(600, "/d");
  // One reply per call is queued, so this test checks the cursors whether or not a later page
  // browses again; the number of requests is checked elsewhere.
  feed(str(reply) + str(reply) + str(reply));
  page_buf p1(256);
  ASSERT_EQ(0, list(p1));
  EXPECT_EQ(256u, p1.page.count);
  EXPECT_EQ(1, p1.page.more);
  ASSERT_NE(nullptr, p1.page.next_cursor);
  EXPECT_STREQ("256", p1.page.next_cursor);

  // The backend's own cursor text handed straight back.
  page_buf p2(256, p1.page.next_cursor);
  ASSERT_EQ(0, list(p2));
  EXPECT_EQ(256u, p2.page.count);
  EXPECT_STREQ("f256", p2.slots[0].name);
  ASSERT_NE(nullptr, p2.page.next_cursor);
  EXPECT_STREQ("512", p2.page.next_cursor);

  // Copied this time, so that a caller's own cursor text is covered as well as the backend's
  // pointer used for the second page.
  std::string c2 = p2.page.next_cursor;
  page_buf p3(256, c2.c_str());
  ASSERT_EQ(0, list(p3));
  // 600 - 512 leaves 88 items, in slots 0 to 87.
  EXPECT_EQ(88u, p3.page.count);
  EXPECT_EQ(0, p3.page.more);
  EXPECT_EQ(nullptr, p3.page.next_cursor);
  EXPECT_STREQ("f512", p3.slots[0].name);
  EXPECT_STREQ("f599", p3.slots[87].name);
  EXPECT_EQ(nullptr, p3.slots[88].name) << "slots past the count stay blank";
}

// Expected outcome of one cursor text against a folder of 10 items and a page of 4 slots. From
// start s the page holds min(4, 10 - s) items, and more is 1 while s + 4 is below 10.
struct cursor_case {
  const char *cursor;
  size_t count;
  const char *first;  // name of the first entry, null for an empty page
  int more;
};

class Cursor : public DirectList, public ::testing::WithParamInterface<cursor_case> {};

// The cursor is read leniently: leading blanks, a plus sign and trailing text are tolerated, so
// "+3x" starts at f3. A text without a number, or a negative one, starts at f0. A start at or past
// the end is a successful empty page, not an error.
TEST_P(Cursor, StartsWhereItSays) {
  const cursor_case &c = GetParam();
  feed(str(folder_json(10, "/d")));
  page_buf p(4, c.cursor);
  ASSERT_EQ(0, list(p));
  EXPECT_EQ(c.count, p.page.count);
  EXPECT_EQ(c.more, p.page.more);
  if (c.first) {
    EXPECT_STREQ(c.first, p.slots[0].name);
  }
  // A next cursor exists exactly when more is set, so a caller may test either one.
  EXPECT_EQ(c.more != 0, p.page.next_cursor != nullptr);
}

// Starts 6 and 10 are the edges: 6 + 4 reaches the end exactly, so more is 0, and 10 yields no
// items. The last two texts exceed 32 and 64 bits; wrapping round would restart the listing at f0
// and could make a caller loop, so they must give an empty page.
INSTANTIATE_TEST_SUITE_P(Texts, Cursor,
                         ::testing::Values(cursor_case{nullptr, 4, "f0", 1},
                                           cursor_case{"", 4, "f0", 1},
                                           cursor_case{"abc", 4, "f0", 1},
                                           cursor_case{"-3", 4, "f0", 1},
                                           cursor_case{"  3", 4, "f3", 1},
                                           cursor_case{"+3x", 4, "f3", 1},
                                           cursor_case{"6", 4, "f6", 0},
                                           cursor_case{"8", 2, "f8", 0},
                                           cursor_case{"9", 1, "f9", 0},
                                           cursor_case{"10", 0, nullptr, 0},
                                           cursor_case{"11", 0, nullptr, 0},
                                           cursor_case{"4294967296", 0, nullptr, 0},
                                           cursor_case{"99999999999999999999999", 0, nullptr,
                                                       0}));

TEST_F(DirectList, NextCursorIsDecimalStartPlusCount) {
  feed(str(folder_json(10, "/d")));
  page_buf p(3, "2");
  ASSERT_EQ(0, list(p));
  // Start 2 plus 3 returned items gives 5, the index of the next item rather than a page number.
  EXPECT_STREQ("5", p.page.next_cursor);
}

TEST_F(DirectList, EntryTextsAreDistinctAndStayUntilTheNextCall) {
  feed(str("[{\"Name\":\"one\"},{\"Name\":\"two\"},{\"Name\":\"three\"}]"));
  page_buf p(8);
  ASSERT_EQ(0, list(p));
  ASSERT_EQ(3u, p.page.count);
  EXPECT_STREQ("one", p.slots[0].name);
  EXPECT_STREQ("two", p.slots[1].name);
  EXPECT_STREQ("three", p.slots[2].name);
  // Compares addresses, not characters: two slots must not share one text buffer.
  EXPECT_NE(p.slots[0].name, p.slots[1].name);
  EXPECT_EQ(72u, p.slots[0].struct_size);

  // Other client traffic does not touch the page's texts.
  orva3c_disconnect();
  EXPECT_STREQ("two", p.slots[1].name);
}

TEST_F(DirectList, EscapedNamesAreDecoded) {
  feed(str("[{\"Name\":\"\\u00e9t\\u00e9\",\"FullName\":\"/d/\\\"q\\\"\"}]"));
  page_buf p(1);
  ASSERT_EQ(0, list(p));
  // U+00E9 becomes the two UTF-8 bytes C3 A9.
  EXPECT_STREQ("\xc3\xa9t\xc3\xa9", p.slots[0].name);
  EXPECT_STREQ("/d/\"q\"", p.slots[0].path);
}

// What happens between two pages decides whether the second page pages on
// through the item list of the first browse or browses afresh.
TEST_F(DirectList, OnlyAnUndisturbedContinuationPagesOn) {
  // Already framed with str(), so the cases feed it as it stands. A case that expects a second
  // browse feeds this reply in its step between the pages; "nothing" feeds none, so an unexpected
  // browse there would fail.
  const std::string reply = str(folder_json(5, "/d"));
  const std::string of_d = open_folder_request("/d");
  const std::string hs = handshake_request();
  const struct {
    const char *what;
    std::function<void()> between;
    const char *path;    // of the second page
    bool keep_cursor;    // the second page starts at the first page's cursor
    std::string requests;  // everything sent, handshake and first browse included
  } cases[] = {
      {"nothing", [] {}, "/d", true, hs + of_d},
      {"another path", [&] { feed(reply); }, "/e", true, hs + of_d + open_folder_request("/e")},
      {"a new listing", [&] { feed(reply); }, "/d", false, hs + of_d + of_d},
      {"another browse",
       [&] {
         feed(str("[]"));
         ASSERT_EQ(0, orva3c_folders());
         // Fed after orva3c_folders() has taken its "[]", ready for the browse that the second
         // page has to make.
         feed(reply);
       },
       "/d", true, hs + of_d + folders_request() + of_d},
      {"the handler listing on the same connection",
       [&] {
         feed(str("[{\"Name\":\"s\",\"HasSubFolder\":true}]") + reply);
         char out[256];
         // The handler shares the client connection, so its request appears in the same sent
         // stream without a second handshake.
         ASSERT_EQ(ZELKO_OK, zelko_get()->list(nullptr, "{\"Host\":\"h\"}", "/x", out, sizeof out));
       },
       "/d", true, hs + of_d + wirebytes::action(9) + str("/x") + of_d},
      {"a reconnect by the host",
       [&] {
         orva3c_disconnect();
         feed(str("OK"));
         // Even a new connection to the same host and port ends the continuation; the items of the
         // old connection are not paged any further.
         ASSERT_GT(orva3c_connect("h", 3320, 0), 0);
         feed(reply);
       },
       "/d", true, hs + of_d + hs + of_d},
      {"a reconnect by an adapter",
       [&] {
         feed(str("OK"));
         ASSERT_GT(adapter_reconnect(), 0);
         feed(reply);
       },
       "/d", true, hs + of_d + hs + of_d},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Each case begins with a fresh connection and script, which also drops the "OK" queued by
    // SetUp. sent() then covers this case alone.
    orva3c_disconnect();
    orva3c_use_fake();
    feed(str("OK") + reply);
    page_buf p1(2);
    ASSERT_EQ(0, list(p1));
    ASSERT_STREQ("2", p1.page.next_cursor);
    c.between();
    // The cursor still points into the backend's text. That works because none of the steps in
    // between calls the list callback.
    page_buf p2(2, c.keep_cursor ? p1.page.next_cursor : nullptr);
    ASSERT_EQ(0, list(p2, c.path));
    EXPECT_EQ(c.requests, sent());
    // The first page took f0 and f1, so cursor "2" leads to f2 even when the items come from a new
    // browse; without a cursor the page starts at f0.
    EXPECT_STREQ(c.keep_cursor ? "f2" : "f0", p2.slots[0].name);
  }
}

}  // namespace
