// The gateway's header rules and text conversions, each over a table of
// cases: byte ranges, HTTP dates, validators and conditionals, escaping of
// names, request paths, content types and SubRip to WebVTT.
#include <gtest/gtest.h>

#include "http_range.h"
#include "mime_types.h"
#include "text_escape.h"
#include "webvtt.h"

namespace {

using namespace orva3http;

// The tests pass literal inputs to conversion functions and compare the results, with no server or
// file involved, so table rows do not depend on each other. Most checks run over a table and print
// the input on failure, which identifies the row. In this row type, first and last are inclusive
// byte positions and count only for the kinds single and several; the other kinds carry zeros. The
// time 1700000000 recurs in the date, validator and display tests, so their expected values can be
// checked against one another.
struct range_case {
  const char *header;
  long long size;
  range_kind kind;
  long long first, last;
};

// A malformed header or a foreign unit is ignored and gives the whole file, while a well-formed
// range that touches no byte is unsatisfiable. A suffix counts from the end: "-100" of 1000 bytes
// starts at 1000 - 100 = 900.
TEST(HttpRange, EachFormAndEdge) {
  // In "0-9,2000-" the second range starts beyond the last byte, 999, and is dropped, which leaves
  // a single range. A number too large for long long counts as malformed, so it gives the whole
  // file and not unsatisfiable as "1000-" does.
  const range_case cases[] = {
      {"bytes=0-99", 1000, range_kind::single, 0, 99},
      {"bytes=100-", 1000, range_kind::single, 100, 999},
      {"bytes=-100", 1000, range_kind::single, 900, 999},
      {"bytes=-5000", 1000, range_kind::single, 0, 999},     // suffix longer than the file
      {"bytes=900-5000", 1000, range_kind::single, 900, 999}, // last clamped
      {"bytes=999-999", 1000, range_kind::single, 999, 999},
      {"BYTES = 1-2", 1000, range_kind::whole, 0, 0},         // no space allowed before '='
      {"Bytes=1-2", 1000, range_kind::single, 1, 2},          // the unit is case-insensitive
      {"bytes= 5-9 ", 1000, range_kind::single, 5, 9},
      {"bytes=1000-", 1000, range_kind::unsatisfiable, 0, 0},
      {"bytes=2000-3000", 1000, range_kind::unsatisfiable, 0, 0},
      {"bytes=-0", 1000, range_kind::unsatisfiable, 0, 0},
      {"bytes=0-0", 0, range_kind::unsatisfiable, 0, 0},      // nothing to give from an empty file
      {"bytes=-10", 0, range_kind::unsatisfiable, 0, 0},
      {"bytes=0-9,20-29", 1000, range_kind::several, 0, 9},
      {"bytes=0-9,2000-", 1000, range_kind::single, 0, 9},    // one satisfiable of two
      {"bytes=2000-,3000-", 1000, range_kind::unsatisfiable, 0, 0},
      {"bytes=9-0", 1000, range_kind::whole, 0, 0},           // malformed: ignored
      {"bytes=a-b", 1000, range_kind::whole, 0, 0},
      {"bytes=1-2,x", 1000, range_kind::whole, 0, 0},
      {"bytes=", 1000, range_kind::whole, 0, 0},
      {"bytes=--5", 1000, range_kind::whole, 0, 0},
      {"items=0-9", 1000, range_kind::whole, 0, 0},
      {"bytes=99999999999999999999-", 1000, range_kind::whole, 0, 0},
  };
  for (const range_case &c : cases) {
    const range_answer a = parse_range(c.header, c.size);
    EXPECT_EQ(a.kind, c.kind) << c.header;
    // For several ranges the answer holds the first one, 0-9 out of "0-9,20-29".
    if (c.kind == range_kind::single || c.kind == range_kind::several) {
      EXPECT_EQ(a.range.first, c.first) << c.header;
      EXPECT_EQ(a.range.last, c.last) << c.header;
    }
  }
}

TEST(HttpDate, WritesThePreferredFormAndReadsAllThree) {
  EXPECT_EQ(http_date(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(http_date(1700000000), "Tue, 14 Nov 2023 22:13:20 GMT");
  // The first three rows write the same second in the three forms: a two-digit year 94 is read as
  // 1994, and the last form pads the day with a space and names no zone. Where a zone is written
  // it must be GMT; even UTC is refused.
  const std::pair<const char *, long long> cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"Sun Nov  6 08:49:37 1994", 784111777},
      {"Tue, 14 Nov 2023 22:13:20 GMT", 1700000000},
      {"Sun, 06 Nov 1994 08:49:37 UTC", -1},
      {"Sun, 06 Nov 1994 08:49:37 GMT trailing", -1},
      {"Sun, 06 Foo 1994 08:49:37 GMT", -1},
      {"Sun, 06 Nov 1994 25:49:37 GMT", -1},
      {"yesterday", -1},
      {"", -1},
  };
  for (const auto &[text, want] : cases) {
    // A refused date comes back empty and is turned into -1, so -1 in the table means "not a
    // date".
    auto got = parse_http_date(text);
    EXPECT_EQ(got.value_or(-1), want) << text;
  }
}

TEST(HttpConditionals, NotModifiedAndIfRange) {
  const validators v = validators_for(4000, 1700000000);
  // The tag is the size and the time in hexadecimal: 4000 is fa0 and 1700000000 is 6553f100.
  EXPECT_EQ(v.etag, "\"fa0-6553f100\"");
  EXPECT_TRUE(validators_for(4000, -1).etag.empty());  // no tag without a time
  // HTTP dates hold whole seconds, so one second either way is the smallest difference that they
  // can show.
  const std::string now = http_date(1700000000), before = http_date(1699999999), after = http_date(1700000001);
  // A null pointer stands for a header the client did not send.
  struct nm_case {
    const char *inm, *ims;
    bool want;
  };
  // A date equal to or later than the file's time means not modified; one second earlier means
  // modified. A date that cannot be read counts as absent, so the file is sent.
  const nm_case nm[] = {
      {nullptr, nullptr, false},
      {"\"fa0-6553f100\"", nullptr, true},
      {"W/\"fa0-6553f100\"", nullptr, true},  // weak comparison
      {"\"x\", \"fa0-6553f100\"", nullptr, true},
      {"*", nullptr, true},
      {"\"stale\"", nullptr, false},
      {"\"stale\"", now.c_str(), false},     // If-None-Match decides alone
      {nullptr, now.c_str(), true},
      {nullptr, after.c_str(), true},
      {nullptr, before.c_str(), false},
      {nullptr, "not a date", false},
  };
  for (const nm_case &c : nm)
    EXPECT_EQ(not_modified(v, c.inm, c.ims), c.want) << (c.inm ? c.inm : "-") << " / " << (c.ims ? c.ims : "-");
  // If-Range is stricter than the table above: a weak tag fails, and a date must equal the file's
  // time, so even a later one fails. Without the header the condition holds and the range stands.
  const std::pair<const char *, bool> ir[] = {
      {nullptr, true},          {"\"fa0-6553f100\"", true}, {"W/\"fa0-6553f100\"", false},
      {"\"stale\"", false},     {now.c_str(), true},        {after.c_str(), false},
      {"garbage", false},
  };
  for (const auto &[value, want] : ir) EXPECT_EQ(if_range_holds(v, value), want) << (value ? value : "-");
  EXPECT_FALSE(if_range_holds(validators_for(10, -1), now.c_str()));  // nothing to compare with
}

TEST(TextEscape, NamesInHtmlUrlsAndBack) {
  // Both kinds of quote are escaped, so the result also fits inside an attribute value.
  EXPECT_EQ(html_escape("a<b>&\"c'"), "a&lt;b&gt;&amp;&quot;c&#39;");
  // The slash stays, since it separates folders. Other text is encoded byte by byte, so one é in
  // UTF-8 becomes two escapes, %C3%A9.
  const std::pair<const char *, const char *> urls[] = {
      {"Music/a b.mp3", "Music/a%20b.mp3"},
      {"x#y?z%w", "x%23y%3Fz%25w"},
      {"caf\xC3\xA9/\xE2\x99\xAA.ogg", "caf%C3%A9/%E2%99%AA.ogg"},
      {"a+b&c=d;e", "a%2Bb%26c%3Dd%3Be"},
      {"keep-._~", "keep-._~"},
  };
  for (const auto &[name, enc] : urls) {
    EXPECT_EQ(url_path(name), enc);
    EXPECT_EQ(percent_decode(enc).value_or("?"), name);  // each name reads back as itself
  }
  // These are escapes cut short, digits that are not hexadecimal, and an encoded zero byte, which
  // would end a C string early.
  for (const char *bad : {"%", "%4", "%zz", "a%00b", "%g0"}) EXPECT_FALSE(percent_decode(bad)) << bad;
  // Null means refused, which differs from the empty name that "/" gives. Repeated and outer
  // slashes vanish. A part that starts with a dot is refused, which covers "..", "." and hidden
  // names alike, while "a..b" and "c." pass.
  const std::pair<const char *, const char *> names[] = {
      {"Music/Album/", "Music/Album"}, {"//Music//x", "Music/x"}, {"", ""}, {"/", ""},
      {"..", nullptr},                 {"a/../b", nullptr},      {".hidden", nullptr},
      {"a/.b/c", nullptr},             {"a/./b", nullptr},       {"a..b/c.", "a..b/c."},
  };
  for (const auto &[in, want] : names) {
    auto got = remote_name(in);
    if (want)
      EXPECT_EQ(got.value_or("?"), want) << in;
    else
      EXPECT_FALSE(got) << in;
  }
}

TEST(TextEscape, HumanSizesAndTimes) {
  // Sizes step by 1024, so 1536 gives 1.5 KiB; the decimal is gone by 10 MiB. The LL suffix is
  // needed because 3 GiB is 3221225472, beyond a 32-bit int. A size of -1 gives empty text.
  const std::pair<long long, const char *> sizes[] = {
      {0, "0 B"}, {1023, "1023 B"}, {1024, "1.0 KiB"}, {1536, "1.5 KiB"}, {10 * 1024 * 1024, "10 MiB"},
      {3 * 1024LL * 1024 * 1024, "3.0 GiB"}, {-1, ""},
  };
  for (const auto &[n, want] : sizes) EXPECT_EQ(human_size(n), want) << n;
  // The time is shown in UTC, whatever the machine's zone, and the 20 seconds are dropped.
  EXPECT_EQ(human_time(1700000000), "2023-11-14 22:13");
  EXPECT_EQ(human_time(-1), "");
}

TEST(MimeTypes, CommonMediaByExtension) {
  struct mt_case {
    const char *name, *mime;
    media_kind kind;
  };
  // The extension is matched without regard to case and only in the last part of the path, so
  // "dir.mp4/file" has none.
  const mt_case cases[] = {
      {"a.mp4", "video/mp4", media_kind::video},       {"A.WEBM", "video/webm", media_kind::video},
      {"b.mkv", "video/x-matroska", media_kind::video}, {"c.mp3", "audio/mpeg", media_kind::audio},
      {"d.flac", "audio/flac", media_kind::audio},      {"e.wav", "audio/wav", media_kind::audio},
      {"f.srt", "application/x-subrip", media_kind::subtitle},
      {"g.vtt", "text/vtt; charset=utf-8", media_kind::subtitle},
      {"h.ass", "text/x-ssa", media_kind::subtitle},    {"i.jpg", "image/jpeg", media_kind::image},
      {"j.png", "image/png", media_kind::image},        {"k.bin", "application/octet-stream", media_kind::other},
      {"noext", "application/octet-stream", media_kind::other},
      {"dir.mp4/file", "application/octet-stream", media_kind::other},
  };
  for (const mt_case &c : cases) {
    // The type is a C string: EXPECT_EQ would compare pointers, not text.
    EXPECT_STREQ(type_of(c.name).mime, c.mime) << c.name;
    EXPECT_EQ(type_of(c.name).kind, c.kind) << c.name;
  }
}

TEST(WebVtt, ConvertsSubRip) {
  // Cue numbers are dropped and the comma before the milliseconds becomes a dot. A short fraction
  // is padded on the right, so ",5" is 500 ms and ",25" is 250 ms. A block without a valid timing
  // line, such as one with minute 61, is dropped whole, and the header remains. Known tags are
  // kept in lower case, others go but leave their text, and "-->" inside a text is escaped because
  // WebVTT reserves it for timing lines.
  const std::pair<std::string, std::string> cases[] = {
      {"1\n00:00:01,000 --> 00:00:02,500\nHello\n\n2\n00:00:03,000 --> 00:00:04,000\nTwo\nlines\n",
       "WEBVTT\n\n00:00:01.000 --> 00:00:02.500\nHello\n\n00:00:03.000 --> 00:00:04.000\nTwo\nlines\n"},
      {"\xEF\xBB\xBF" "1\r\n00:00:01,000 --> 00:00:02,000\r\nCRLF\r\n\r\n",  // BOM and CRLF
       "WEBVTT\n\n00:00:01.000 --> 00:00:02.000\nCRLF\n"},
      {"1\n0:00:01,5 --> 100:00:02,25 X1:10 X2:20\nShort fields\n",  // one-digit hour, short ms, coordinates
       "WEBVTT\n\n00:00:01.500 --> 100:00:02.250\nShort fields\n"},
      {"1\n00:00:01,000 --> 00:00:02,000\n<I>it</I> <font color=\"red\">red</font> {\\an8}a & b < c -->\n",
       "WEBVTT\n\n00:00:01.000 --> 00:00:02.000\n<i>it</i> red a &amp; b &lt; c --&gt;\n"},
      {"garbage block\nno timing\n\n1\n00:00:05,000 --> 00:00:06,000\nKept\n",
       "WEBVTT\n\n00:00:05.000 --> 00:00:06.000\nKept\n"},
      {"1\n00:00:01,000 --> 00:00:02,000\ncaf\xE9\n",  // Latin-1 read as such
       "WEBVTT\n\n00:00:01.000 --> 00:00:02.000\ncaf\xC3\xA9\n"},
      {"00:00:01,000 --> 00:00:02,000\nNo number\n", "WEBVTT\n\n00:00:01.000 --> 00:00:02.000\nNo number\n"},
      {"1\n00:61:01,000 --> 00:00:02,000\nBad minutes\n", "WEBVTT\n"},
      {"", "WEBVTT\n"},
  };
  // The output is compared whole, so an extra blank line or a missing final newline fails as well.
  for (const auto &[srt, vtt] : cases) EXPECT_EQ(srt_to_vtt(srt), vtt) << srt;
}

}  // namespace
