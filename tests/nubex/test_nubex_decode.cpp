// Folder-access framework: decoding texts far larger than the decoder's
// window (values cut by the window's end, a value larger than the window,
// white space everywhere), the listed path after the entries, and failures
// found after many entries were taken.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "alloc.h"
#include "nubex.h"
#include "nubex_internal.h"
#include "test_backend.h"

namespace {

const char *const k_empty = "{\"backend\":\"\",\"path\":\"\",\"count\":0,\"more\":false,\"rejected\":0,\"items\":[]}";

// Entry i in the form the result JSON writes it: names and sizes of many
// lengths, escapes and non-ASCII text, so that the window's end falls into
// every kind of token.
std::string entry(int i) {
  char buf[256];
  const long long size = i % 7 == 0 ? -1 : static_cast<long long>(i) * 1000003LL % 9223372036854775807LL;
  const std::string pad(static_cast<size_t>(i % 23), 'x');
  snprintf(buf, sizeof buf,
           "{\"name\":\"e%d%s \\\"q\\\" \\\\ \xc3\xa9\",\"path\":\"/p/e%d%s \\\"q\\\" \\\\ \xc3\xa9\","
           "\"folder\":%s,\"size\":%lld,\"mtime_ms\":-1%s}",
           i, pad.c_str(), i, pad.c_str(), i % 5 == 0 ? "true" : "false", size,
           i % 11 == 0 ? ",\"year\":1999" : "");
  return buf;
}

std::string listing(const std::string &items, int count, const char *path = "/p") {
  return std::string("{\"backend\":\"decoded\",\"path\":\"") + path + "\",\"count\":" + std::to_string(count) +
         ",\"more\":false,\"rejected\":0,\"items\":[" + items + "]}";
}

std::string entries(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) {
    if (i) s += ',';
    s += entry(i);
  }
  return s;
}

TEST_F(Nubex, DecodeOfATextManyWindowsLongRendersItBack) {
  const std::string t = listing(entries(40000), 40000);
  ASSERT_GT(t.size(), 4u << 20);
  ASSERT_EQ(0, nubex_decode(t.c_str())) << nubex_last_error();
  EXPECT_EQ(40000, nubex_count());
  EXPECT_EQ(t, nubex_result_json());
}

TEST_F(Nubex, DecodeOfAValueLargerThanTheWindow) {
  const std::string big(700000, 'b');
  const std::string items = entries(3000) + ",{\"name\":\"" + big + "\",\"path\":\"/p/" + big +
                            "\",\"folder\":false,\"size\":1,\"mtime_ms\":-1}," + entry(3001);
  const std::string t = listing(items, 3002);
  ASSERT_EQ(0, nubex_decode(t.c_str())) << nubex_last_error();
  ASSERT_EQ(3002, nubex_count());
  EXPECT_EQ(big, nubex_item_name(nubex_item_at(3000)));
  EXPECT_EQ(t, nubex_result_json());
}

TEST_F(Nubex, DecodeOfEntriesHoldingSeparatorsInStringsAndNestedValues) {
  // Members the decoder ignores, whose texts look like the boundary between
  // two entries, and escapes that a failed read in place would have changed.
  std::string items;
  for (int i = 0; i < 20000; ++i) {
    std::string e = entry(i);
    const char *extra = i % 3 == 0   ? ",\"note\":\"},{\\\"},{\""
                        : i % 3 == 1 ? ",\"x\":[{\"a\":\"\\\"q\\\"\"},{\"b\":[1,{}]}]"
                                     : ",\"y\":{\"z\":[{},{}]}";
    e.insert(e.find(",\"path\""), extra);
    items += (i ? "," : "") + e;
  }
  const std::string t = listing(items, 20000);
  ASSERT_EQ(0, nubex_decode(t.c_str())) << nubex_last_error();
  ASSERT_EQ(20000, nubex_count());
  EXPECT_EQ(listing(entries(20000), 20000), nubex_result_json());
}

TEST_F(Nubex, DecodeWithWhiteSpaceBetweenEveryToken) {
  std::string items;
  for (int i = 0; i < 30000; ++i) {
    if (i) items += " \n\t,\r\n ";
    items += "  {  \"name\" : \"n" + std::to_string(i) + "\" ,\n \"path\" :\t\"/q/n" + std::to_string(i) +
             "\" , \"size\" : " + std::to_string(i) + " }  ";
  }
  const std::string t = " \n{ \"path\" : \"/q\" ,\r\n \"items\" :\t[ " + items + " ] \n} \n";
  ASSERT_EQ(0, nubex_decode(t.c_str())) << nubex_last_error();
  ASSERT_EQ(30000, nubex_count());
  EXPECT_STREQ("n29999", nubex_item_name(nubex_item_at(29999)));
  EXPECT_EQ(29999, nubex_item_size(nubex_item_at(29999)));
}

TEST_F(Nubex, DecodeFindsTheFaultAfterManyEntries) {
  const std::string good = listing(entries(20000), 20000);
  const std::string cases[] = {
      good + "x",                                  // trailing garbage
      good.substr(0, good.size() - 1),             // the object never closed
      good.substr(0, good.size() - 2) + ",]}",     // a trailing comma
      good.substr(0, good.size() - 1) + ",}",      // a trailing comma in the object
      good.substr(0, good.size() / 2),             // cut in the middle
      std::string(good).replace(good.find("false", good.size() / 2), 5, "fals"),   // a bad literal
      std::string(good).replace(good.find("},{", good.size() / 3), 3, "},,{"),      // an empty element
      std::string(good).replace(good.find("},{", good.size() / 3), 3, "}{"),        // no separator
  };
  for (const std::string &t : cases) {
    nubex__clear_error();
    EXPECT_EQ(NUBEX_E_INVALID_ARG, nubex_decode(t.c_str()));
    EXPECT_STREQ("decode: not JSON", nubex_last_error());
    EXPECT_EQ(0, nubex_count());
    EXPECT_STREQ(k_empty, nubex_result_json());
  }
}

TEST_F(Nubex, DecodeWithoutAnEntriesArrayAfterAll) {
  const std::string items = "[" + entries(5000) + "]";
  const std::string cases[] = {
      "{\"items\":5,\"again\":" + items + "}",
      "{\"items\":{\"a\":" + items + "}}",
      "{\"path\":\"/p\",\"other\":" + items + "}",
  };
  for (const std::string &t : cases) {
    EXPECT_EQ(NUBEX_E_INVALID_ARG, nubex_decode(t.c_str()));
    EXPECT_STREQ("decode: expected an items array", nubex_last_error());
    EXPECT_STREQ(k_empty, nubex_result_json());
  }
}

TEST_F(Nubex, DecodeTheFirstItemsCounts) {
  const std::string t = "{\"items\":[" + entry(1) + "],\"items\":[" + entries(3000) + "],\"items\":7}";
  ASSERT_EQ(0, nubex_decode(t.c_str()));
  EXPECT_EQ(1, nubex_count());
}

TEST_F(Nubex, DecodeWithTheListedPathAfterTheEntries) {
  // The entry whose path is the listed folder is a self-loop only when the
  // path is known: it comes last here, and the first "path" counts.
  const std::string items = entries(4000) + ",{\"name\":\"self\",\"path\":\"/p/\"}";
  nubex__fail(4, "earlier");
  const std::string t = "{\"items\":[" + items + "],\"path\":\"/p\",\"path\":\"/other\"}";
  ASSERT_EQ(0, nubex_decode(t.c_str()));
  EXPECT_EQ(4000, nubex_count());
  EXPECT_EQ(1, nubex_rejected());
  EXPECT_STREQ("rejected entry: path equals the listed folder (self-loop)", nubex_last_error());
  EXPECT_EQ(listing(entries(4000), 4000, "/p").replace(listing(entries(4000), 4000, "/p").find("\"rejected\":0"),
                                                      12, "\"rejected\":1"),
            nubex_result_json());

  // Without rejections the record stays as an earlier call left it, even
  // though the entries were read twice.
  nubex__fail(4, "earlier");
  const std::string clean = "{\"items\":[" + entries(4000) + "],\"path\":\"/p\"}";
  ASSERT_EQ(0, nubex_decode(clean.c_str()));
  EXPECT_EQ(NUBEX_E_ACCESS, nubex_last_code());
  EXPECT_STREQ("earlier", nubex_last_error());
  EXPECT_EQ(listing(entries(4000), 4000, "/p"), nubex_result_json());
}

TEST_F(Nubex, DecodeOutOfMemoryThenNotJsonIsNotJson) {
  const std::string t = "[" + entries(5000) + "] x";
  // One entry's copy fails (the tenth allocation: the reading window, the
  // path copy and the array come first); the reading goes on and finds the
  // text is no JSON.
  mem_test_arm(10, false);
  EXPECT_EQ(NUBEX_E_INVALID_ARG, nubex_decode(t.c_str()));
  mem_test_disarm();
  EXPECT_STREQ("decode: not JSON", nubex_last_error());
  EXPECT_EQ(0, nubex_count());
}

TEST_F(Nubex, DecodeOutOfMemoryAfterManyEntriesKeepsThem) {
  const std::string t = "[" + entries(20000) + "]";
  // The path copy, the array (grown once or twice), then two texts per
  // entry; the reading window and the blocks of the documents too large
  // for the scratch block (a few dozen) come in between.
  nubex__test_fail_alloc_after(2 + 2 * 15000);
  EXPECT_EQ(NUBEX_E_OOM, nubex_decode(t.c_str()));
  nubex__test_fail_alloc_after(-1);
  EXPECT_STREQ("out of memory", nubex_last_error());
  const int n = nubex_count();
  EXPECT_GE(n, 14900);
  EXPECT_LE(n, 15000);
  const std::string last = "e" + std::to_string(n - 1) + std::string(static_cast<size_t>((n - 1) % 23), 'x') +
                           " \"q\" \\ \xc3\xa9";
  EXPECT_EQ(last, nubex_item_name(nubex_item_at(n - 1)));
}

TEST_F(Nubex, DecodeOfAMillionTinyValuesRejectsEachAsShape) {
  std::string t = "[0";
  for (int i = 1; i < 1000000; ++i) t += ",0";
  t += "]";
  ASSERT_EQ(0, nubex_decode(t.c_str()));
  EXPECT_EQ(0, nubex_count());
  EXPECT_EQ(1000000, nubex_rejected());
  EXPECT_STREQ("rejected entry 999999: bad JSON shape", nubex_last_error());
}

}  // namespace
