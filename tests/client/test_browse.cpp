// Browsing and the item list, over the scripted transport and over TCP.
#include <gtest/gtest.h>
#include <yyjson.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "client_fixture.h"
#include "plat.h"
#include "wire.h"
#include "client_state.h"
#include "items.h"
#include "fake_transport.h"

namespace {

// The record the orva3c_* functions work on.
client &rec = orva::default_client();

using wirebytes::action;
using wirebytes::str;

// Each test starts connected over the scripted transport to a server that greeted with "OK".
// Connecting returns 2 for that greeting, against 1 for the JSON greeting in BrowseOverTcp.
class Browse : public client_test {
 protected:
  void SetUp() override {
    client_test::SetUp();
    ASSERT_EQ(2, connect_fake("OK"));
  }
  std::string request_bytes() { return requests(); }
};

// All four empty listings are queued ahead, so each call finds its reply waiting. Folders (5) and
// files (3) send a bare action; subfolders (9) and open folder (6) add a length-prefixed string.
TEST_F(Browse, RequestsOnTheWire) {
  feed(str("[]") + str("[]") + str("[]") + str("[]"));
  EXPECT_EQ(0, orva3c_folders());
  EXPECT_EQ(0, orva3c_subfolders("Movies\\Kids"));
  EXPECT_EQ(0, orva3c_open_folder("Kids"));
  EXPECT_EQ(0, orva3c_files());
  EXPECT_EQ(action(5) + action(9) + str("Movies\\Kids") + action(6) + str("Kids") + action(3), request_bytes());
}

struct split_case {
  const char *reply;
  std::vector<std::string> items;
};

class Split : public Browse, public ::testing::WithParamInterface<split_case> {};

TEST_P(Split, ItemsAreCompactElements) {
  const split_case &c = GetParam();
  feed(str(c.reply));
  // A planted error tells a browse that leaves the record alone from one that clears it.
  set_error(rec, ORVA3C_E_IO, "before");
  ASSERT_EQ(static_cast<int>(c.items.size()), orva3c_folders());
  ASSERT_EQ(static_cast<int>(c.items.size()), orva3c_item_count());
  for (size_t i = 0; i < c.items.size(); i++) EXPECT_EQ(c.items[i], orva3c_item_json(static_cast<int>(i)));
  EXPECT_STREQ("before", orva3c_last_error()) << "a browse records nothing on success";
  // The raw reply is kept beside the split items, with its original whitespace and escapes.
  EXPECT_STREQ(c.reply, rec.listing);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, Split,
    ::testing::Values(split_case{"[]", {}}, split_case{"{}", {}}, split_case{"\"text\"", {}}, split_case{"", {}},
                      split_case{"[1,\"a\",{\"x\":1}]", {"1", "\"a\"", "{\"x\":1}"}},
                      split_case{"[ {\n \"Name\" : \"a b\",\t\"L\": [1, 2] } ,\n null ]",
                                 {"{\"Name\":\"a b\",\"L\":[1,2]}", "null"}},
                      split_case{"[\"\\u00e9\\/\"]", {"\"\xc3\xa9/\""}}));

class MalformedListing : public Browse, public ::testing::WithParamInterface<const char *> {};

// Queues a good listing, a malformed one and an empty one. The bad body is consumed to its full
// length although it does not parse, so the third reply is read from its own start and the old
// item survives.
TEST_P(MalformedListing, IsAProtocolFailureThatKeepsTheList) {
  feed(str("[\"keep\"]") + str(GetParam()) + str("[]"));
  ASSERT_EQ(1, orva3c_folders());
  EXPECT_EQ(ORVA3C_E_PROTO, orva3c_open_folder("x"));
  EXPECT_STREQ("folder listing is not valid JSON", orva3c_last_error());
  EXPECT_STREQ("\"keep\"", orva3c_item_json(0));
  EXPECT_EQ(1, orva3c_is_connected()) << "the reply was read whole";
  EXPECT_EQ(0, orva3c_files()) << "the stream is in step";
}

// A trailing comma, an unclosed array and text after the array are refused like plain text; the
// valid 1 in "[1,]" is not kept as a partial list.
INSTANTIATE_TEST_SUITE_P(Replies, MalformedListing, ::testing::Values("not json", "[1,]", "[", "[1] x"));

// The same text that makes a browse fail with ORVA3C_E_PROTO counts as zero items when handed to
// split_items directly.
TEST_F(Browse, SplitItemsTakesAnyTextAsAList) {
  EXPECT_EQ(0, split_items(rec, "not json"));
  EXPECT_EQ(0, orva3c_item_count());
}

TEST_F(Browse, GrowsSlotsByDoubling) {
  std::string reply = "[";
  for (int i = 0; i < 17; i++) reply += (i ? "," : "") + std::to_string(i);
  feed(str(reply + "]"));
  ASSERT_EQ(17, orva3c_folders());
  // 17 items are one past 16, so a capacity that doubles lands on 32, where an exact fit would be
  // 17.
  EXPECT_EQ(32, rec.items_cap);
  for (int i = 0; i < 17; i++) EXPECT_EQ(std::to_string(i), orva3c_item_json(i));
}

// Texts are written on first use, in any order, and each stays where it
// was written (the same pointer, the same bytes) while more are written.
TEST_F(Browse, ItemTextsStayPutUntilTheListIsReplaced) {
  const int n = 20000;
  std::string reply = "[";
  for (int i = 0; i < n; i++) reply += (i ? ", " : "") + std::string("{\"Name\": \"n") + std::to_string(i) + "\"}";
  feed(str(reply + "]"));
  ASSERT_EQ(n, orva3c_folders());
  // The last text is written before the first, and the loop below then works down from the end, so
  // both pointers are held while 19998 other texts are written.
  const char *last = orva3c_item_json(n - 1);
  const char *first = orva3c_item_json(0);
  EXPECT_STREQ("{\"Name\":\"n0\"}", first);
  for (int i = n - 1; i >= 0; i--)
    ASSERT_EQ("{\"Name\":\"n" + std::to_string(i) + "\"}", orva3c_item_json(i)) << i;
  EXPECT_EQ(first, orva3c_item_json(0));
  EXPECT_EQ(last, orva3c_item_json(n - 1));
  EXPECT_STREQ("{\"Name\":\"n0\"}", first);
  EXPECT_STREQ(("{\"Name\":\"n" + std::to_string(n - 1) + "\"}").c_str(), last);
}

// A compact text can be longer than the element as the server wrote it.
TEST_F(Browse, CompactTextLongerThanItsSource) {
  // The expected text comes from yyjson itself, so the test relies only on its being longer than
  // the three characters of 1E2. Space sized by the source would be too small, and two such
  // elements read last first would show one text running into the other.
  const char *src = "1E2";
  yyjson_doc *doc = yyjson_read(src, strlen(src), 0);
  ASSERT_NE(nullptr, doc);
  char *want = yyjson_write(doc, 0, nullptr);
  yyjson_doc_free(doc);
  ASSERT_NE(nullptr, want);
  ASSERT_GT(strlen(want), strlen(src));
  feed(str(std::string("[") + src + "," + src + "]"));
  ASSERT_EQ(2, orva3c_folders());
  EXPECT_STREQ(want, orva3c_item_json(1));
  EXPECT_STREQ(want, orva3c_item_json(0));
  // yyjson_write without an allocator returns malloc memory, which the caller frees.
  free(want);
}

// The list generation moves exactly when the list is replaced: a browse
// whose reply arrived, a connect, a disconnect; not a refused or failed
// browse.
TEST_F(Browse, ListGenerationCountsReplacements) {
  feed(str("[1]") + str("[1]") + str("not json"));
  // The backend keeps this number as snap_list and continues paging only while it still holds, so
  // a replacement that left it unchanged would let a page continue on a different list.
  unsigned long g = rec.list_generation;
  ASSERT_EQ(1, orva3c_folders());
  EXPECT_NE(g, rec.list_generation);
  g = rec.list_generation;
  ASSERT_EQ(1, orva3c_folders()) << "the same reply again is a new list";
  EXPECT_NE(g, rec.list_generation);
  g = rec.list_generation;
  ASSERT_EQ(ORVA3C_E_PROTO, orva3c_files());
  EXPECT_EQ(g, rec.list_generation) << "a refused listing keeps the list";
  EXPECT_EQ(ORVA3C_E_ARG, orva3c_subfolders(""));
  EXPECT_EQ(g, rec.list_generation);
  orva3c_disconnect();
  EXPECT_NE(g, rec.list_generation);
  g = rec.list_generation;
  // The disconnect has already emptied the list; a browse refused for want of a connection
  // replaces nothing.
  EXPECT_EQ(ORVA3C_E_STATE, orva3c_folders());
  EXPECT_EQ(g, rec.list_generation);
  ASSERT_EQ(2, connect_fake("OK"));
  EXPECT_NE(g, rec.list_generation);
}

// The parsed elements the handler and the backend read are the list's
// own, in order, valid until it is replaced.
TEST_F(Browse, ParsedElementsInOrder) {
  feed(str("[{\"Name\":\"a\"}, [1, [2]], \"s\", 7]"));
  ASSERT_EQ(4, orva3c_folders());
  EXPECT_STREQ("a", yyjson_get_str(yyjson_obj_get(item_value(rec, 0), "Name")));
  EXPECT_EQ(2u, yyjson_arr_size(item_value(rec, 1)));
  EXPECT_STREQ("s", yyjson_get_str(item_value(rec, 2)));
  EXPECT_EQ(7, yyjson_get_int(item_value(rec, 3)));
  // Four elements make 0 to 3 valid, so 4 and -1 are the nearest misses on either side.
  EXPECT_EQ(nullptr, item_value(rec, 4));
  EXPECT_EQ(nullptr, item_value(rec, -1));
  orva3c_disconnect();
  EXPECT_EQ(nullptr, item_value(rec, 0));
}

TEST_F(Browse, ItemIndexOutOfRange) {
  feed(str("[1]"));
  ASSERT_EQ(1, orva3c_folders());
  for (int i : {-1, 1}) {
    // Resetting the record on each pass makes every bad index set its own error; otherwise the
    // second could pass on what the first left.
    set_error(rec, 0, "x");
    EXPECT_STREQ("", orva3c_item_json(i));
    EXPECT_EQ(ORVA3C_E_ARG, orva3c_last_code());
    EXPECT_STREQ("item index out of range", orva3c_last_error());
  }
}

// A browse that fails part-way ends the connection: the list goes, and the
// rest of the stream is never read as a later reply.
struct broken_case {
  const char *name;
  std::string script;  // after the first listing
  // Makes the second browse fail while sending. Its scripted "[]" is then left over, and the later
  // orva3c_files must not take it as a reply.
  bool no_send;
  const char *message;
};

class BrokenBrowse : public Browse, public ::testing::WithParamInterface<broken_case> {};

TEST_P(BrokenBrowse, EndsTheConnection) {
  const broken_case &c = GetParam();
  orva3c_config("max_string", "1024");
  feed(str("[\"old\"]") + c.script);
  ASSERT_EQ(1, orva3c_folders());
  // Receiving still works in this table, so the failure can come only from the send.
  static const orva3c_io no_send{fake_recv, [](void *, const unsigned char *, size_t, int) { return -1; }};
  if (c.no_send) rec.io = &no_send;
  EXPECT_EQ(ORVA3C_E_IO, orva3c_open_folder("x"));
  // The working transport returns before the checks, so the refusal of orva3c_files below comes
  // from the ended connection and not from the failing hook.
  rec.io = &g_fio;
  EXPECT_STREQ(c.message, orva3c_last_error());
  EXPECT_EQ(0, orva3c_is_connected());
  EXPECT_EQ(0, orva3c_item_count());
  EXPECT_EQ(-1, rec.sock);
  EXPECT_EQ(ORVA3C_E_STATE, orva3c_files());
  EXPECT_STREQ("not connected", orva3c_last_error());
}

// The oversized listing is 1102 bytes against a limit of 1024. It shares its message with the
// missing reply, just as wire_recv_string returns -1 for both.
INSTANTIATE_TEST_SUITE_P(
    Failures, BrokenBrowse,
    ::testing::Values(broken_case{"reply_missing", "", false, "no reply (connection closed or timeout)"},
                      broken_case{"send_failure", str("[]"), true, "send failed"},
                      broken_case{"over_max_string", str("[" + std::string(1100, ' ') + "]"), false,
                                  "no reply (connection closed or timeout)"}),
    [](const ::testing::TestParamInfo<broken_case> &i) { return std::string(i.param.name); });

// Disconnecting first gives the empty arguments two reasons to fail, and ORVA3C_E_ARG must win
// over ORVA3C_E_STATE. Null counts as empty.
TEST_F(Browse, ArgumentChecksComeFirst) {
  orva3c_disconnect();
  EXPECT_EQ(ORVA3C_E_ARG, orva3c_subfolders(""));
  EXPECT_STREQ("fullname is empty", orva3c_last_error());
  EXPECT_EQ(ORVA3C_E_ARG, orva3c_subfolders(nullptr));
  EXPECT_EQ(ORVA3C_E_ARG, orva3c_open_folder(""));
  EXPECT_STREQ("folder id is empty", orva3c_last_error());
  EXPECT_EQ(ORVA3C_E_STATE, orva3c_subfolders("a"));
  EXPECT_STREQ("not connected", orva3c_last_error());
  EXPECT_EQ(ORVA3C_E_STATE, orva3c_folders());
  EXPECT_EQ(ORVA3C_E_STATE, orva3c_files());
}

TEST_F(Browse, ConnectEmptiesTheList) {
  feed(str("[1,2]"));
  ASSERT_EQ(2, orva3c_folders());
  orva3c_disconnect();
  ASSERT_EQ(2, connect_fake("OK"));
  EXPECT_EQ(0, orva3c_item_count());
}

TEST_F(client_test, BrowseOverTcp) {
  std::string req;
  loopback_peer peer([&](peer_conn &c) {
    c.handshake("{\"Version\":3}");
    // Action, length prefix and the six bytes of "Movies". The count must be exact: the client
    // sends nothing more until it has the listing, so asking for more would stall both sides.
    req = c.read(4 + 4 + 6);
    c.write(str("[{\"Name\":\"a\",\"FullName\":\"M\\\\a\",\"HasSubFolder\":true}, {\"Name\":\"b\"}]"));
    req += c.read(4);
    // A reply longer than max_string.
    c.write(str(std::string(2000, ' ')));
    c.read_all();
  });
  ASSERT_EQ(1, orva3c_connect("127.0.0.1", peer.port(), 2000));
  ASSERT_EQ(2, orva3c_open_folder("Movies"));
  EXPECT_STREQ("{\"Name\":\"a\",\"FullName\":\"M\\\\a\",\"HasSubFolder\":true}", orva3c_item_json(0));
  EXPECT_STREQ("{\"Name\":\"b\"}", orva3c_item_json(1));
  // Lowered on a live connection, the limit applies from the next reply, whose 2000 bytes exceed
  // it.
  orva3c_config("max_string", "1024");
  EXPECT_EQ(ORVA3C_E_IO, orva3c_folders());
  EXPECT_EQ(0, orva3c_is_connected()) << "the unread body ends the connection";
  EXPECT_EQ(0, orva3c_item_count());
  EXPECT_EQ(action(6) + str("Movies") + action(5), req);
  orva3c_disconnect();
}

}  // namespace
