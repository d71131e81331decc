// Folder-access framework: the result JSON and the decoder, with
// exact texts and a byte-for-byte round trip.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "nubex.h"
#include "nubex_internal.h"
#include "test_backend.h"

namespace {

// Checks the exact text nubex_result_json builds, then feeds such texts and hand-written ones to
// nubex_decode and looks at what was taken. Each test that needs a backend fills a test_backend's
// on_list or on_stat handler and calls start(), after which nubex_list and nubex_get reach those
// handlers. The listing, the held item, the error record and the result text are shared state
// behind free functions, so the order of calls inside a test is part of what it checks. The
// round-trip tests join the two halves by decoding a rendered text and rendering it again.
const char *const k_empty = "{\"backend\":\"\",\"path\":\"\",\"count\":0,\"more\":false,\"rejected\":0,\"items\":[]}";

// A backend that serves whatever the test puts in its page function.
using TB = test_backend;


// Zeroing first leaves every text pointer null and the fields mask 0, so optional values stay
// absent until a test sets both the value and its F_ bit. size and mtime_ms need -1 on top,
// because 0 is a real value for them. The item only borrows name and path, so those texts must
// live until the library has copied the page.
nubex_item item(const char *name, const char *path, int folder = 0) {
  nubex_item it;
  memset(&it, 0, sizeof it);
  it.struct_size = 72;
  it.size = -1;
  it.mtime_ms = -1;
  it.name = name;
  it.path = path;
  it.is_folder = folder;
  return it;
}

// Serves the given items as one page.
std::function<int(const char *, nubex_page *)> serve(std::vector<nubex_item> v) {
  // The vector is captured by value, so the handler stays usable after the caller's own vector is
  // gone; the texts inside are still borrowed. The loop has no bound of its own, so the items must
  // fit the page's cap. It appends from pg->count, which the library hands over as 0, and leaves
  // more at 0, so this is also the last page.
  return [v](const char *, nubex_page *pg) {
    for (const nubex_item &it : v) pg->items[pg->count++] = it;
    return 0;
  };
}

// ---- rendering -------------------------------------------------------------

TEST(ResultJson, EmptyListingBeforeAnything) {
  // This is a plain TEST without the fixture, so no backend has been set up here. Asking twice
  // shows that rendering does not alter the state it renders.
  EXPECT_STREQ(k_empty, nubex_result_json());
  EXPECT_STREQ(k_empty, nubex_result_json());
}

// Shows which members are fixed and which depend on the mask. Both entries print size and
// mtime_ms, with -1 where the bit is not set, while year appears for b only because F_YEAR is in
// its fields.
TEST_F(Nubex, ExampleListingOfThePart) {
  TB tb;
  tb.id = "fake";
  nubex_item b = item("b", "/b");
  b.fields = F_SIZE | F_YEAR;
  b.size = 10;
  b.year = 2001;
  tb.on_list = serve({item("a", "/a", 1), b});
  tb.start();
  ASSERT_EQ(0, nubex_list("/"));
  EXPECT_STREQ(
      "{\"backend\":\"fake\",\"path\":\"/\",\"count\":2,\"more\":false,\"rejected\":0,\"items\":["
      "{\"name\":\"a\",\"path\":\"/a\",\"folder\":true,\"size\":-1,\"mtime_ms\":-1},"
      "{\"name\":\"b\",\"path\":\"/b\",\"folder\":false,\"size\":10,\"mtime_ms\":-1,\"year\":2001}]}",
      nubex_result_json());
}

// One entry with all six F_ bits set fixes the order of the optional members: title, year, id,
// locator. Two entries are handed over and one is refused, so the text says count 1 and rejected
// 1.
TEST_F(Nubex, ListingWithMoreRejectionsAndAllMembers) {
  TB tb;
  nubex_item full = item("x", "/d/x");
  full.fields = F_SIZE | F_MTIME | F_TITLE | F_YEAR | F_ID | F_LOCATOR;
  // Zero with F_SIZE set is a known size and must render as 0, not as the -1 of an absent one.
  full.size = 0;
  full.mtime_ms = 1700000000000;
  full.title = "T";
  // 1800 is the lowest year that validation lets through.
  full.year = 1800;
  full.backend_id = "id-1";
  full.locator = "loc://x";
  tb.on_list = [full](const char *, nubex_page *pg) {
    pg->items[0] = full;
    pg->items[1] = item("", "/d/y");  // rejected
    pg->count = 2;
    pg->more = 1;
    // A page with more set needs a non-empty next_cursor; without it the whole listing would fail
    // with NUBEX_E_TRANSPORT.
    pg->next_cursor = "2";
    return 0;
  };
  tb.start();
  ASSERT_EQ(0, nubex_list("/d"));
  EXPECT_STREQ(
      "{\"backend\":\"t\",\"path\":\"/d\",\"count\":1,\"more\":true,\"rejected\":1,\"items\":["
      "{\"name\":\"x\",\"path\":\"/d/x\",\"folder\":false,\"size\":0,\"mtime_ms\":1700000000000,"
      "\"title\":\"T\",\"year\":1800,\"id\":\"id-1\",\"locator\":\"loc://x\"}]}",
      nubex_result_json());
}

TEST_F(Nubex, EscapingAndNonAscii) {
  TB tb;
  tb.on_list = serve({item("q\"b\\s\n\t\x01\xC3\xA9\xF0\x9F\x8E\xB5", "/d/\x7f")});
  tb.start();
  ASSERT_EQ(0, nubex_list("/d"));
  EXPECT_STREQ(
      "{\"backend\":\"t\",\"path\":\"/d\",\"count\":1,\"more\":false,\"rejected\":0,\"items\":["
      "{\"name\":\"q\\\"b\\\\s\\n\\t\\u0001\xC3\xA9\xF0\x9F\x8E\xB5\",\"path\":\"/d/\x7f\",\"folder\":false,"
      "\"size\":-1,\"mtime_ms\":-1}]}",
      nubex_result_json());
}

TEST_F(Nubex, InvalidUtf8ListedPathRendersAsEmptyObject) {
  TB tb;
  tb.start();
  // The byte 0xFF cannot occur in UTF-8. The listing itself succeeds because the listed path is
  // passed on unchecked, so the bad text only shows when it is rendered, and then the whole result
  // becomes an empty object rather than broken JSON.
  ASSERT_EQ(0, nubex_list("/\xFF"));
  EXPECT_STREQ("{}", nubex_result_json());
}

TEST_F(Nubex, SingleItemForms) {
  // Even a get that fails before reaching a backend switches the result to the single-item form,
  // here with an empty backend name and a null item.
  EXPECT_EQ(NUBEX_E_NOT_OPEN, nubex_get("/a", nullptr));
  EXPECT_STREQ("{\"backend\":\"\",\"item\":null}", nubex_result_json());
  TB tb;
  tb.start();
  EXPECT_EQ(NUBEX_E_NOT_FOUND, nubex_get("/a", nullptr));
  EXPECT_STREQ("{\"backend\":\"t\",\"item\":null}", nubex_result_json());
  // Handlers can be replaced while the backend is open; the next nubex_get uses the new one.
  tb.on_stat = [](const char *, nubex_item *out) {
    *out = item("a", "/a");
    return 0;
  };
  ASSERT_EQ(0, nubex_get("/a", nullptr));
  EXPECT_STREQ(
      "{\"backend\":\"t\",\"item\":{\"name\":\"a\",\"path\":\"/a\",\"folder\":false,\"size\":-1,\"mtime_ms\":-1}}",
      nubex_result_json());
  tb.on_stat = [](const char *, nubex_item *out) {
    *out = item("", "/", 1);
    // This root item has an empty name, which a listing would reject but a stat answer may carry.
    // Its year, 9999, is the highest one accepted.
    out->fields = F_SIZE | F_MTIME | F_TITLE | F_YEAR | F_ID | F_LOCATOR;
    out->size = 4096;
    out->mtime_ms = 5;
    out->title = "Root";
    out->year = 9999;
    out->backend_id = "0";
    out->locator = "t:/";
    return 0;
  };
  ASSERT_EQ(0, nubex_get("/", nullptr));
  EXPECT_STREQ(
      "{\"backend\":\"t\",\"item\":{\"name\":\"\",\"path\":\"/\",\"folder\":true,\"size\":4096,\"mtime_ms\":5,"
      "\"title\":\"Root\",\"year\":9999,\"id\":\"0\",\"locator\":\"t:/\"}}",
      nubex_result_json());
  // Closing drops the single-item form as well, so the result goes back to the empty listing.
  nubex_close();
  EXPECT_STREQ(k_empty, nubex_result_json());
}

TEST_F(Nubex, FailedOpenLeavesTheEmptyListingForm) {
  TB tb;
  tb.on_stat = [](const char *, nubex_item *out) {
    *out = item("a", "/a");
    return 0;
  };
  tb.start();
  ASSERT_EQ(0, nubex_get("/a", nullptr));
  // No backend named "missing" was set up here, so the open fails. It must still release the item
  // held from the earlier get and leave the single-item form, or the result would describe a
  // backend that is no longer open.
  EXPECT_EQ(NUBEX_E_NO_BACKEND, nubex_open("missing", "{}"));
  EXPECT_EQ(nullptr, nubex_got());
  EXPECT_STREQ(k_empty, nubex_result_json());
}

TEST_F(Nubex, GetThenListSwitchesTheKind) {
  TB tb;
  tb.on_list = serve({item("a", "/a")});
  tb.on_stat = [](const char *, nubex_item *out) {
    *out = item("a", "/a");
    return 0;
  };
  tb.start();
  ASSERT_EQ(0, nubex_list("/"));
  ASSERT_EQ(0, nubex_get("/a", nullptr));
  // The 23 characters run up to the brace that opens the item, which tells a held item from
  // "item":null without comparing the rest.
  EXPECT_EQ(0, strncmp("{\"backend\":\"t\",\"item\":{", nubex_result_json(), 23));
  // The listing of "/" had only one page, so this returns 0 without fetching anything, and the
  // result must go on showing the item from nubex_get.
  ASSERT_EQ(0, nubex_list_next());  // does not change the kind
  EXPECT_EQ(0, strncmp("{\"backend\":\"t\",\"item\":{", nubex_result_json(), 23));
  ASSERT_EQ(0, nubex_list("/"));
  EXPECT_EQ(0, strncmp("{\"backend\":\"t\",\"path\":\"/\",\"count\":1", nubex_result_json(), 34));
}

TEST_F(Nubex, OwnedResult) {
  // The library takes ownership of the text and frees it later, so it has to be a heap copy from
  // nubex__strdup, never a literal, and the test must not free it.
  nubex__set_result_owned(nubex__strdup("{\"owned\":1}"));
  EXPECT_STREQ("{\"owned\":1}", nubex_result_json());
  EXPECT_STREQ("{\"owned\":1}", nubex_result_json());
  nubex__set_result_owned(nubex__strdup("[2]"));  // the first one is freed
  EXPECT_STREQ("[2]", nubex_result_json());
  nubex_close();
  EXPECT_STREQ(k_empty, nubex_result_json()) << "kept, but no longer returned";
  // A null text is allowed: it selects the owned form with nothing to return, and rendering then
  // falls back to the listing.
  nubex__set_result_owned(nullptr);
  EXPECT_STREQ(k_empty, nubex_result_json()) << "RES_OWNED without a text renders the listing";
  nubex__set_result_owned(nubex__strdup("{}x"));
  nubex_reset();  // frees it
  EXPECT_STREQ(k_empty, nubex_result_json());
}

TEST_F(Nubex, BuiltTextStaysUntilTheNextBuild) {
  const char *a = nubex_result_json();
  // Keeps the content apart from the pointer a. Comparing the two later shows that the built text
  // was neither freed nor rewritten by recording an error or by returning an owned text.
  std::string copy = a;
  nubex__fail(3, "x");
  EXPECT_EQ(copy, a);
  nubex__set_result_owned(nubex__strdup("{\"o\":0}"));
  EXPECT_STREQ("{\"o\":0}", nubex_result_json());
  EXPECT_EQ(copy, a) << "returning the owned text keeps the built one";
}

// ---- decoding --------------------------------------------------------------

TEST_F(Nubex, DecodeEmptyArray) {
  // A bare array is accepted in place of the full object. It has no "path" member, so the listed
  // path is empty, and the backend name is always given as "decoded".
  EXPECT_EQ(0, nubex_decode("[]"));
  EXPECT_EQ(0, nubex_count());
  EXPECT_STREQ("{\"backend\":\"decoded\",\"path\":\"\",\"count\":0,\"more\":false,\"rejected\":0,\"items\":[]}",
               nubex_result_json());
}

// Separates two kinds of failure with the same code: text that is not JSON at all, and valid JSON
// without an items array at the top.
TEST_F(Nubex, DecodeFailures) {
  EXPECT_EQ(NUBEX_E_INVALID_ARG, nubex_decode(nullptr));
  EXPECT_STREQ("decode: NULL", nubex_last_error());
  EXPECT_EQ(NUBEX_E_INVALID_ARG, nubex_last_code());
  // These break JSON itself: cut-off input, a trailing comma, a comment, a second value after the
  // first, a lone UTF-8 lead byte inside a string, and literals JSON does not have.
  for (const char *bad : {"", "{", "[1,]", "/*c*/[]", "[] []", "[\"\xC3\"]", "{\"items\":[]", "nul", "[NaN]"}) {
    EXPECT_EQ(NUBEX_E_INVALID_ARG, nubex_decode(bad)) << bad;
    EXPECT_STREQ("decode: not JSON", nubex_last_error()) << bad;
  }
  // Each of these parses, but none is an array or an object with an array under "items". The
  // member name is matched with its case, so "Items" does not count.
  for (const char *bad : {"{}", "{\"path\":\"/a\"}", "{\"items\":{}}", "{\"items\":null}", "1", "\"x\"", "null",
                          "true", "{\"Items\":[]}"}) {
    EXPECT_EQ(NUBEX_E_INVALID_ARG, nubex_decode(bad)) << bad;
    EXPECT_STREQ("decode: expected an items array", nubex_last_error()) << bad;
  }
  EXPECT_STREQ(k_empty, nubex_result_json()) << "a failed decode leaves an empty listing";
}

TEST_F(Nubex, DecodeClearsTheListingFirst) {
  TB tb;
  tb.on_list = serve({item("a", "/a")});
  tb.start();
  ASSERT_EQ(0, nubex_list("/"));
  ASSERT_EQ(1, nubex_count());
  // The text is valid JSON but has no items, so the decode fails. The earlier listing of one entry
  // is dropped all the same instead of surviving a failed call.
  EXPECT_EQ(NUBEX_E_INVALID_ARG, nubex_decode("{\"path\":\"/x\"}"));
  EXPECT_EQ(0, nubex_count());
  EXPECT_STREQ(k_empty, nubex_result_json());
  EXPECT_EQ(0, nubex_decode("{\"path\":\"/x\",\"items\":[{\"name\":\"a\",\"path\":\"/x/a\"}]}"));
  // The backend is still open, yet this must return 0 instead of asking it for a page that would
  // not belong to the decoded entries.
  EXPECT_EQ(0, nubex_list_next()) << "a decoded listing has no further pages";
  EXPECT_EQ(1, nubex_count());
}

TEST_F(Nubex, DecodeShapeErrorsAreRejectionsWithIndex) {
  // The index in the message counts array elements from 0, including the refused ones. One bad
  // element does not fail the decode: it returns 0 and the record holds a message with code 0.
  EXPECT_EQ(0, nubex_decode("{\"items\":[5,{\"name\":\"a\",\"path\":\"/a\"}]}"));
  EXPECT_EQ(1, nubex_count());
  EXPECT_EQ(1, nubex_rejected());
  EXPECT_EQ(0, nubex_last_code());
  EXPECT_STREQ("rejected entry 0: bad JSON shape", nubex_last_error());
  // Elements 1, 2 and 3 are refused in turn, so rejected is 3 and the message left standing is the
  // one for the last, index 3.
  EXPECT_EQ(0, nubex_decode("[{\"name\":\"a\",\"path\":\"/a\"},[],null,{\"name\":1}]"));
  EXPECT_EQ(1, nubex_count());
  EXPECT_EQ(3, nubex_rejected());
  EXPECT_STREQ("rejected entry 3: bad JSON shape", nubex_last_error());
}

// Decodes one entry that is valid by itself plus the given members, and returns 1 if it was taken
// or 0 if it was rejected. members must be empty or begin with a comma: ",\"size\":5" gives
// [{"name":"a","path":"/a","size":5}]. The check inside holds for rejected entries too, since a
// rejection still leaves nubex_decode returning 0. Name and path come first, so a second "name" in
// members is a duplicate.
int decode_one(const std::string &members) {
  const std::string text = "[{\"name\":\"a\",\"path\":\"/a\"" + members + "}]";
  EXPECT_EQ(0, nubex_decode(text.c_str())) << text;
  return nubex_count();
}

TEST_F(Nubex, DecodeMemberRules) {
  // Accepted forms.
  EXPECT_EQ(1, decode_one(",\"size\":-1"));
  // -1 is what the renderer writes for an unknown size, so reading it back must leave F_SIZE
  // unset.
  EXPECT_EQ(0u, nubex_item_fields(nubex_item_at(0)));
  EXPECT_EQ(-1, nubex_item_at(0)->size);
  // For these six members null means the same as leaving them out.
  EXPECT_EQ(1, decode_one(",\"size\":null,\"mtime_ms\":null,\"year\":null,\"title\":null,\"id\":null,\"locator\":null"));
  EXPECT_EQ(0u, nubex_item_fields(nubex_item_at(0)));
  // The size is INT64_MAX, the largest that fits, and an mtime_ms of 0 is a real time, so both
  // bits are set.
  EXPECT_EQ(1, decode_one(",\"size\":9223372036854775807,\"mtime_ms\":0"));
  EXPECT_EQ(F_SIZE | F_MTIME, nubex_item_fields(nubex_item_at(0)));
  EXPECT_EQ(INT64_MAX, nubex_item_size(nubex_item_at(0)));
  EXPECT_EQ(0, nubex_item_mtime_ms(nubex_item_at(0)));
  EXPECT_EQ(1, decode_one(",\"folder\":true,\"title\":\"\",\"id\":\"i\",\"locator\":\"l\",\"year\":1999"));
  EXPECT_EQ(F_TITLE | F_ID | F_LOCATOR | F_YEAR, nubex_item_fields(nubex_item_at(0)));
  EXPECT_EQ(1, nubex_item_is_folder(nubex_item_at(0)));
  EXPECT_STREQ("", nubex_item_at(0)->title) << "the empty string counts as a string";
  // An unknown member is skipped whatever it holds. The second "name" has the wrong type but is
  // never looked at, because the first one has already counted.
  EXPECT_EQ(1, decode_one(",\"folder\":false,\"other\":[1,{}],\"name\":5"));
  EXPECT_STREQ("a", nubex_item_name(nubex_item_at(0))) << "the first occurrence counts";
  EXPECT_EQ(1, decode_one(",\"size\":5,\"size\":\"bad\""));
  EXPECT_EQ(5, nubex_item_size(nubex_item_at(0)));

  // Shape errors.
  for (const char *bad : {",\"size\":-2", ",\"size\":1.5", ",\"size\":10.0", ",\"size\":1e3",
                          ",\"size\":9223372036854775808", ",\"size\":\"10\"", ",\"size\":true",
                          ",\"mtime_ms\":-5", ",\"mtime_ms\":2.0", ",\"folder\":null", ",\"folder\":1",
                          ",\"year\":-2147483648", ",\"year\":2147483648", ",\"year\":2001.0", ",\"year\":\"2001\"",
                          ",\"title\":1", ",\"id\":false", ",\"locator\":{}"}) {
    // Only integer notation counts, so 10.0 and 1e3 are refused although their values are whole.
    // 9223372036854775808 is one above INT64_MAX. For year, -2147483648 and 2147483648 are refused
    // while -2147483647 passes this step. Unlike the optional members, folder may not be null.
    EXPECT_EQ(0, decode_one(bad)) << bad;
    EXPECT_EQ(1, nubex_rejected()) << bad;
    EXPECT_STREQ("rejected entry 0: bad JSON shape", nubex_last_error()) << bad;
  }
  // The first occurrence counts even when it is the bad one: the array under the first "path"
  // rejects the entry, and the good path after it does not help.
  EXPECT_EQ(0, nubex_decode("[{\"path\":[],\"name\":\"a\",\"path\":\"/a\"}]"));
  EXPECT_EQ(0, nubex_count());
  EXPECT_STREQ("rejected entry 0: bad JSON shape", nubex_last_error());
  // Shape passes, validation rejects.
  EXPECT_EQ(0, decode_one(",\"year\":1799"));
  EXPECT_STREQ("rejected entry: F_YEAR outside 1800..9999", nubex_last_error());
  EXPECT_EQ(0, decode_one(",\"year\":-2147483647"));
  EXPECT_EQ(1, nubex_rejected());
  EXPECT_EQ(0, nubex_decode("[{\"path\":\"/a\"}]"));
  EXPECT_STREQ("rejected entry: name is NULL", nubex_last_error());
  // A null path passes the shape check and is refused only by validation, so the message speaks of
  // an empty path.
  EXPECT_EQ(0, nubex_decode("[{\"name\":\"a\",\"path\":null}]"));
  EXPECT_STREQ("rejected entry: path is empty", nubex_last_error());
}

TEST_F(Nubex, DecodeSelfLoopNeedsAListedPath) {
  // Trailing slashes are ignored in the comparison, so "/m/" is the listed folder "/m" itself.
  // Taking such an entry would let a walk over folders go round for ever.
  EXPECT_EQ(0, nubex_decode("{\"path\":\"/m\",\"items\":[{\"name\":\"m\",\"path\":\"/m/\"}]}"));
  EXPECT_EQ(0, nubex_count());
  EXPECT_STREQ("rejected entry: path equals the listed folder (self-loop)", nubex_last_error());
  EXPECT_EQ(0, nubex_decode("[{\"name\":\"m\",\"path\":\"/m/\"}]"));
  EXPECT_EQ(1, nubex_count());
  EXPECT_EQ(0, nubex_decode("{\"path\":7,\"items\":[{\"name\":\"m\",\"path\":\"/m/\"}]}"));
  EXPECT_EQ(1, nubex_count()) << "a non-string path is ignored";
  // Both duplicates follow the first-occurrence rule: "/first" becomes the listed path, and the
  // later "items":5 does not turn the call into a failure.
  EXPECT_EQ(0, nubex_decode("{\"items\":[],\"path\":\"/first\",\"path\":\"/second\",\"items\":5}"));
  EXPECT_STREQ("{\"backend\":\"decoded\",\"path\":\"/first\",\"count\":0,\"more\":false,\"rejected\":0,\"items\":[]}",
               nubex_result_json());
}

TEST_F(Nubex, DecodeNeverClearsTheRecord) {
  // nubex_list clears the record once it has accepted its arguments; a successful decode does not,
  // so the earlier error with code 4 must still be there afterwards.
  nubex__fail(4, "earlier");
  EXPECT_EQ(0, nubex_decode("[{\"name\":\"a\",\"path\":\"/a\"}]"));
  EXPECT_EQ(NUBEX_E_ACCESS, nubex_last_code());
  EXPECT_STREQ("earlier", nubex_last_error());
}

TEST_F(Nubex, DecodeListedPathCopyFailure) {
  nubex__test_fail_alloc_after(2);  // the parsed text (two blocks), then the listed-path copy
  EXPECT_EQ(NUBEX_E_OOM, nubex_decode("{\"path\":\"/p\",\"items\":[{\"name\":\"a\",\"path\":\"/p/a\"}]}"));
  // -1 switches the failure off again. It has to come before the checks below, because rendering
  // the result allocates too.
  nubex__test_fail_alloc_after(-1);
  EXPECT_EQ(NUBEX_E_OOM, nubex_last_code());
  EXPECT_STREQ("out of memory", nubex_last_error());
  EXPECT_EQ(0, nubex_count());
  EXPECT_STREQ(k_empty, nubex_result_json()) << "no entry was taken without its path";
}

TEST_F(Nubex, DecodeOutOfMemoryKeepsWhatWasTaken) {
  // The reading window, the path copy, the array, a's name and path, then
  // b's name fails.
  nubex__test_fail_alloc_after(5);
  // b fails on its name copy, so the call reports the shortage. a stays because it was complete,
  // and c is not taken after the failure, which would leave a gap in the listing.
  EXPECT_EQ(NUBEX_E_OOM, nubex_decode("[{\"name\":\"a\",\"path\":\"/a\"},{\"name\":\"b\",\"path\":\"/b\"},"
                             "{\"name\":\"c\",\"path\":\"/c\"}]"));
  nubex__test_fail_alloc_after(-1);
  EXPECT_STREQ("out of memory", nubex_last_error());
  EXPECT_EQ(NUBEX_E_OOM, nubex_last_code());
  EXPECT_EQ(1, nubex_count());
  EXPECT_STREQ("a", nubex_item_name(nubex_item_at(0)));
}

// ---- round trip ------------------------------------------------------------

TEST_F(Nubex, RoundTripByteForByte) {
  TB tb;
  tb.id = "src";
  std::vector<nubex_item> v;
  v.push_back(item("folder", "/lib/folder", 1));
  nubex_item f = item("song \"one\".mp3", "/lib/song \"one\".mp3");
  f.fields = F_SIZE | F_MTIME | F_TITLE | F_YEAR | F_ID | F_LOCATOR;
  f.size = 123456789012;
  f.mtime_ms = 1;
  f.title = "Caf\xC3\xA9 \\ tab\t";
  f.year = 1969;
  f.backend_id = "42";
  f.locator = "src:///lib/x";
  v.push_back(f);
  nubex_item g = item("\xE6\x97\xA5\xE6\x9C\xAC", "/lib/\xE6\x97\xA5\xE6\x9C\xAC");
  g.fields = F_TITLE | 0x40;  // a high bit: dropped by the copy
  g.title = "";
  v.push_back(g);
  // A size of 0 with its bit set must come back as 0 with F_SIZE, not as unknown.
  nubex_item h = item("z", "/lib/z");
  h.fields = F_SIZE;
  h.size = 0;
  v.push_back(h);
  v.push_back(item(".", "/lib/."));  // rejected by the listing
  tb.on_list = serve(v);
  tb.start();
  ASSERT_EQ(0, nubex_list("/lib"));
  ASSERT_EQ(4, nubex_count());
  // Copied into a std::string because decoding and rendering again replace the text the library
  // holds.
  const std::string first = nubex_result_json();
  EXPECT_NE(std::string::npos, first.find("\"backend\":\"src\""));
  EXPECT_NE(std::string::npos, first.find("\"rejected\":1"));

  ASSERT_EQ(0, nubex_decode(first.c_str()));
  ASSERT_EQ(4, nubex_count());
  std::string second = nubex_result_json();
  // The expected text is the first one with two members patched. The backend name is now
  // "decoded", and rejected is 0 because the refused "." entry never reached the text. The lengths
  // are those of the replaced parts: "backend":"src" has 15 characters and "rejected":1 has 12.
  std::string expect = first;
  expect.replace(expect.find("\"backend\":\"src\""), 15, "\"backend\":\"decoded\"");
  expect.replace(expect.find("\"rejected\":1"), 12, "\"rejected\":0");
  EXPECT_EQ(expect, second);
  // Index 1 is f, the entry with all members set; its texts had to survive escaping and
  // unescaping.
  const nubex_item *d = nubex_item_at(1);
  EXPECT_EQ(F_SIZE | F_MTIME | F_TITLE | F_YEAR | F_ID | F_LOCATOR, d->fields);
  EXPECT_EQ(123456789012, d->size);
  EXPECT_STREQ("Caf\xC3\xA9 \\ tab\t", d->title);
  EXPECT_EQ(F_TITLE, nubex_item_at(2)->fields);
  // And once more: the decoded rendering is a fixed point.
  ASSERT_EQ(0, nubex_decode(second.c_str()));
  EXPECT_EQ(second, nubex_result_json());
}

TEST_F(Nubex, RoundTripOfMoreTrueBecomesFalse) {
  TB tb;
  tb.on_list = [](const char *, nubex_page *pg) {
    pg->items[0] = item("a", "/a");
    pg->count = 1;
    pg->more = 1;
    pg->next_cursor = "1";
    return 0;
  };
  tb.start();
  ASSERT_EQ(0, nubex_list("/"));
  const std::string text = nubex_result_json();
  EXPECT_NE(std::string::npos, text.find("\"more\":true"));
  ASSERT_EQ(0, nubex_decode(text.c_str()));
  // The rendered text carries no cursor, so a decoded listing cannot fetch the rest and must not
  // promise it.
  EXPECT_EQ(0, nubex_more());
  EXPECT_STREQ("{\"backend\":\"decoded\",\"path\":\"/\",\"count\":1,\"more\":false,\"rejected\":0,\"items\":["
               "{\"name\":\"a\",\"path\":\"/a\",\"folder\":false,\"size\":-1,\"mtime_ms\":-1}]}",
               nubex_result_json());
}

TEST_F(Nubex, SingleItemTextDoesNotDecode) {
  TB tb;
  tb.on_stat = [](const char *, nubex_item *out) {
    *out = item("a", "/a");
    return 0;
  };
  tb.start();
  ASSERT_EQ(0, nubex_get("/a", nullptr));
  const std::string text = nubex_result_json();
  // The single-item form has an "item" object but no "items" array, so it parses and is then
  // refused.
  EXPECT_EQ(NUBEX_E_INVALID_ARG, nubex_decode(text.c_str()));
  EXPECT_STREQ("decode: expected an items array", nubex_last_error());
}

}  // namespace
