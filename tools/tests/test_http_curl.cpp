// The gateway as curl sees it, against the reference server on loopback: a
// table of requests (headers sent; status, headers and body expected) over
// ranges, validators, conditionals, listings and names that need escaping;
// keep-alive and the request log.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include "http_fixture.h"
#include "http_range.h"

namespace fs = std::filesystem;
using orva3test::sample_tree;

namespace {

// The fixed offsets in the request table depend on this size: 3000000 and 3145700 must lie inside
// the file and 99999999 past its end, and the page must show it as 3.0 MiB. Another size means
// going through those rows again.
constexpr long long k_big = sample_tree::k_big_size;
// This is the spelling on disk and in the JSON listing. It must stay in step with the URL below,
// because rows compare one with the other.
const std::string k_odd_name = "a b#c?d%e \xC3\xA9.bin";       // space, #, ?, %, non-ASCII
// Unescaped, "?" would start a query and "#" a fragment, so the name would be cut short. The page
// and the JSON listing are searched for this exact text, so the upper-case hex digits count too.
const std::string k_odd_url = "/f/Odd/a%20b%23c%3Fd%25e%20%C3%A9.bin";
// The page must turn the angle brackets, ampersand and both quotes into entities, while the JSON
// listing must escape only the double quote.
const std::string k_markup_name = "<b>&\"q'.txt";               // needs HTML escaping

void write_file(const fs::path &p, const std::string &text) { std::ofstream(p, std::ios::binary) << text; }

// The sample tree and a few more names.
struct http_tree {
  sample_tree tree;
  // Adds the files that the table's edge cases ask for, then gives the tree one modification time,
  // so that dates and tags can be worked out in advance.
  http_tree() {
    fs::path root = tree.root();
    fs::create_directories(root / "Odd");
    // Nine bytes with the newline, which is why the table expects bytes 0 to 8 and a JSON size of
    // 9.
    write_file(root / "Odd" / k_odd_name, "odd name\n");
    write_file(root / "Odd" / k_markup_name, "markup\n");
    // Must stay unreachable: the table expects 404 for it under /f/, with the dot encoded as %2e,
    // and under /b/.
    write_file(root / ".secret", "secret\n");
    // Sits beside tone.wav with the same stem, so the subtitle listing has an entry that is not
    // SubRip and must report a null track.
    write_file(root / "Music" / "Album" / "tone.fr.ass", "[Script Info]\n");
    write_file(root / "Music" / "empty.bin", "");
    // The file clock may count from another epoch than the system clock, so the Unix time has to
    // be converted and not just cast.
    const auto when = fs::file_time_type::clock::from_sys(
        std::chrono::sys_seconds(std::chrono::seconds(sample_tree::k_mtime)));
    // This must come after the last write, since creating a file also updates its folder's time.
    // Links are skipped because last_write_time follows them and would stamp the target instead.
    for (const auto &e : fs::recursive_directory_iterator(root))  // the folders written to, too
      if (!e.is_symlink()) fs::last_write_time(e.path(), when);
  }
  std::string file(const std::string &name) const { return tree.root() + "/" + name; }
};

// What a response body must be. The kind decides which other fields count: file, first and last
// for bytes, text for exact and contains, none for any and empty.
struct body_is {
  enum { any, bytes, exact, contains, empty } kind = any;
  std::string file;  // bytes: [first, last] of this file below the root
  // Both ends are inclusive, as in an HTTP range: 100 and 199 mean 100 bytes.
  long long first = 0, last = 0;
  std::string text;
};
body_is bytes_of(const std::string &file, long long first, long long last) {
  return {body_is::bytes, file, first, last, ""};
}
body_is text_is(const std::string &t) { return {body_is::exact, "", 0, 0, t}; }
// For pages and listings, where one fragment matters and the rest may change freely.
body_is has(const std::string &t) { return {body_is::contains, "", 0, 0, t}; }
const body_is k_empty{body_is::empty, "", 0, 0, ""};
// Checks nothing about the body. HEAD rows need it because curl -I puts the headers there.
const body_is k_any{};

// One row of the request table: get() sends the path and curl arguments, and check() compares the
// answer with the remaining fields.
struct http_case {
  const char *what;
  std::string path;
  std::vector<std::string> curl_args;  // request headers and method
  int status;
  // An empty value means that the header must be absent, as the rows answering 200 to an unusable
  // range do for content-range. A header that is not listed is not checked.
  std::vector<std::pair<std::string, std::string>> headers;  // lower-case name, exact value
  body_is body;
};

// The Content-Range value for a part of big.bin, with both ends inclusive: (0, 9) gives "bytes
// 0-9/" and then the full size.
std::string big_range(long long first, long long last) {
  return "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(k_big);
}

// Member order matters here: the server needs the tree, and the gateway needs the server's port.
// Destruction runs in reverse, so the gateway goes before the server it connects to.
class HttpCurl : public ::testing::Test {
 protected:
  // A skip here keeps the test body from running, but the members, server and gateway included,
  // have already been constructed by then.
  void SetUp() override {
    if (orva3test::find_program("curl").empty()) GTEST_SKIP() << "curl is not installed (scripts/setup.sh installs it)";
  }
  http_tree t;
  orva3test::running_server srv{orva3test::options_for(t.tree)};
  orva3test::log_lines log;
  // Optional so that a test can replace it with a gateway that has other options.
  std::optional<orva3test::running_gateway> gw{std::in_place, srv.port(), log};

  std::string url(const std::string &path) const { return gw->url(path); }
  orva3test::http_answer get(const std::string &path, const std::vector<std::string> &args = {}) {
    return orva3test::curl_get(url(path), args, t.tree.base());
  }
};

// Compares status, then headers, then body. Most mismatches are recorded and checking goes on, so
// one run shows as much as possible about a failing row.
void check(const http_case &c, const orva3test::http_answer &a, const http_tree &t) {
  SCOPED_TRACE(c.what);
  EXPECT_EQ(a.status, c.status);
  for (const auto &[name, value] : c.headers) {
    auto it = a.headers.find(name);
    if (value.empty()) {
      EXPECT_EQ(it, a.headers.end()) << name << " should be absent";
    } else {
      // Fatal because the next line dereferences the iterator. It returns from this function only,
      // so the row's body goes unchecked but later rows still run.
      ASSERT_NE(it, a.headers.end()) << name;
      EXPECT_EQ(it->second, value) << name;
    }
  }
  switch (c.body.kind) {
    case body_is::bytes: {
      // Kept for the life of the process and keyed by the name below the root, not by the tree.
      // Files compared this way must therefore have the same content in each tree passed in.
      static std::map<std::string, std::vector<unsigned char>> files;  // each file read once
      if (!files.count(c.body.file)) files[c.body.file] = sample_tree::read_file(t.file(c.body.file));
      const std::vector<unsigned char> &all = files[c.body.file];
      // The end iterator is one past the inclusive last byte: 100 to 199 copies from offset 100 up
      // to, not including, 200. Nothing checks the bounds, so a row must name bytes that the file
      // has.
      const std::string want(all.begin() + c.body.first, all.begin() + c.body.last + 1);
      EXPECT_EQ(a.body.size(), want.size());
      // Compared as a boolean because EXPECT_EQ would print both bodies, which can be 3 MiB each.
      EXPECT_TRUE(a.body == want) << "body differs";
      // A missing header becomes an empty string, which fails the comparison, whereas at() alone
      // would throw.
      EXPECT_EQ(a.headers.count("content-length") ? a.headers.at("content-length") : "",
                std::to_string(want.size()));
      break;
    }
    case body_is::exact: EXPECT_EQ(a.body, c.body.text); break;
    case body_is::contains: EXPECT_NE(a.body.find(c.body.text), std::string::npos) << a.body; break;
    case body_is::empty: EXPECT_EQ(a.body, ""); break;
    case body_is::any: break;
  }
}

TEST_F(HttpCurl, RequestTable) {
  // Comes from the gateway's own function, given the size and time of big.bin. The rows thus check
  // that the tag is sent and honoured, not how it is formed.
  const orva3http::validators v = orva3http::validators_for(k_big, sample_tree::k_mtime);
  const std::string modified = orva3http::http_date(sample_tree::k_mtime);
  // HTTP dates count whole seconds, so a minute's difference is sure to show. As If-Range it no
  // longer matches and the whole file comes back; as If-Modified-Since it predates the change, so
  // the answer is 200 again.
  const std::string earlier = orva3http::http_date(sample_tree::k_mtime - 60);
  const std::string big = "/f/Music/big.bin";
  const std::vector<std::pair<std::string, std::string>> validators = {
      {"etag", v.etag}, {"last-modified", modified}, {"accept-ranges", "bytes"}};
  // Takes the row's own headers by value and appends the three shared ones, leaving the shared
  // list unchanged for the next row.
  auto with = [&](std::vector<std::pair<std::string, std::string>> more) {
    more.insert(more.end(), validators.begin(), validators.end());
    return more;
  };
  // Range rows separate three outcomes: an end past the file is clamped (206), a start at the
  // file's size cannot be met (416), and a malformed or multiple range is ignored (200, whole
  // file). In the stale If-None-Match row the date alone would give 304, so its 200 shows that the
  // tag takes precedence. Paths that are hidden or climb out with ".." get the same 404 as a
  // missing file.
  const http_case cases[] = {
      {"full file", big, {}, 200, with({{"content-type", "application/octet-stream"}}),
       bytes_of("Music/big.bin", 0, k_big - 1)},
      {"range a-b", big, {"-H", "Range: bytes=100-199"}, 206, with({{"content-range", big_range(100, 199)}}),
       bytes_of("Music/big.bin", 100, 199)},
      {"open-ended range", big, {"-H", "Range: bytes=3000000-"}, 206,
       with({{"content-range", big_range(3000000, k_big - 1)}}), bytes_of("Music/big.bin", 3000000, k_big - 1)},
      {"suffix range", big, {"-H", "Range: bytes=-500"}, 206, with({{"content-range", big_range(k_big - 500, k_big - 1)}}),
       bytes_of("Music/big.bin", k_big - 500, k_big - 1)},
      {"range past the end is clamped", big, {"-H", "Range: bytes=3145700-99999999"}, 206,
       {{"content-range", big_range(3145700, k_big - 1)}}, bytes_of("Music/big.bin", 3145700, k_big - 1)},
      {"unsatisfiable range", big, {"-H", "Range: bytes=" + std::to_string(k_big) + "-"}, 416,
       {{"content-range", "bytes */" + std::to_string(k_big)}}, k_any},
      {"several ranges: the whole file", big, {"-H", "Range: bytes=0-9,100-109"}, 200, {{"content-range", ""}},
       bytes_of("Music/big.bin", 0, k_big - 1)},
      {"malformed range: ignored", big, {"-H", "Range: bytes=9-0"}, 200, {}, bytes_of("Music/big.bin", 0, k_big - 1)},
      // curl -I writes the headers where a body would go.
      {"HEAD", big, {"-I"}, 200, with({{"content-length", std::to_string(k_big)}}), k_any},
      {"HEAD of a range", big, {"-I", "-H", "Range: bytes=0-9"}, 206,
       {{"content-length", "10"}, {"content-range", big_range(0, 9)}}, k_any},
      {"If-Range with the current tag", big, {"-H", "Range: bytes=10-19", "-H", "If-Range: " + v.etag}, 206,
       {{"content-range", big_range(10, 19)}}, bytes_of("Music/big.bin", 10, 19)},
      {"If-Range with a stale tag", big, {"-H", "Range: bytes=10-19", "-H", "If-Range: \"stale\""}, 200,
       {{"content-range", ""}}, bytes_of("Music/big.bin", 0, k_big - 1)},
      {"If-Range with the current date", big, {"-H", "Range: bytes=10-19", "-H", "If-Range: " + modified}, 206, {},
       bytes_of("Music/big.bin", 10, 19)},
      {"If-Range with a stale date", big, {"-H", "Range: bytes=10-19", "-H", "If-Range: " + earlier}, 200, {},
       bytes_of("Music/big.bin", 0, k_big - 1)},
      {"If-None-Match with the current tag", big, {"-H", "If-None-Match: \"x\", " + v.etag}, 304,
       {{"etag", v.etag}}, k_empty},
      {"If-None-Match with a stale tag", big, {"-H", "If-None-Match: \"stale\"", "-H", "If-Modified-Since: " + modified},
       200, {}, bytes_of("Music/big.bin", 0, k_big - 1)},
      {"If-Modified-Since the modification", big, {"-H", "If-Modified-Since: " + modified}, 304, {}, k_empty},
      {"If-Modified-Since earlier", big, {"-H", "If-Modified-Since: " + earlier}, 200, {},
       bytes_of("Music/big.bin", 0, k_big - 1)},
      {"content type by extension", "/f/Music/Album/tone.wav", {}, 200, {{"content-type", "audio/wav"}},
       bytes_of("Music/Album/tone.wav", 0, 3999)},
      {"empty file", "/f/Music/empty.bin", {}, 200, {{"content-length", "0"}}, k_empty},
      {"a range of an empty file", "/f/Music/empty.bin", {"-H", "Range: bytes=0-"}, 416,
       {{"content-range", "bytes */0"}}, k_any},
      {"missing file", "/f/Music/nope.bin", {}, 404, {}, has("Not found")},
      {"hidden file", "/f/.secret", {}, 404, {}, has("Not found")},
      {"hidden file, encoded dot", "/f/%2esecret", {}, 404, {}, k_any},
      {"..", "/f/Music/../readme.txt", {}, 404, {}, k_any},
      {"encoded ..", "/f/Music/%2e%2e/readme.txt", {}, 404, {}, k_any},
      {"encoded .. and slash", "/f/Music%2f%2E%2E%2freadme.txt", {}, 404, {}, k_any},
      {"link that leaves the root", "/f/leak.txt", {}, 404, {}, k_any},
      {"encoded NUL", "/f/readme.txt%00.bin", {}, 400, {}, k_any},
      {"name with space, #, ?, % and non-ASCII", k_odd_url, {}, 200, {}, bytes_of("Odd/" + k_odd_name, 0, 8)},
      {"the same name unencoded is another name", "/f/Odd/a%20b", {}, 404, {}, k_any},
      {"a folder at /f/", "/f/Music", {}, 302, {{"location", "/b/Music/"}}, k_any},
      {"/f/ itself", "/f/", {}, 302, {{"location", "/"}}, k_any},
      {"method", "/f/readme.txt", {"-X", "DELETE"}, 405, {{"allow", "GET, HEAD"}}, k_any},
      {"top-level page", "/", {}, 200,
       {{"content-type", "text/html; charset=utf-8"}, {"vary", "Accept"},
        {"content-security-policy", "default-src 'self'; img-src 'self' data:"}},
       has("<a href=\"/b/Music/\">Music/</a>")},
      {"page links escaped names", "/b/Odd/", {}, 200, {},
       has("<a href=\"" + k_odd_url + "\">a b#c?d%e \xC3\xA9.bin</a>")},
      {"page escapes markup in names", "/b/Odd/", {}, 200, {}, has("data-name=\"&lt;b&gt;&amp;&quot;q&#39;.txt\"")},
      {"page breadcrumbs", "/b/Music/Album/", {}, 200, {},
       has("<a href=\"/\">Library</a><span class=\"sep\">/</span><a href=\"/b/Music/\">Music</a>"
           "<span class=\"sep\">/</span><span aria-current=\"page\">Album</span>")},
      {"page sizes in human units", "/b/Music/", {}, 200, {}, has("title=\"" + std::to_string(k_big) + " bytes\">3.0 MiB</td>")},
      {"listing as JSON", "/b/Odd/", {"-H", "Accept: application/json"}, 200, {{"content-type", "application/json"}},
       has("{\"name\":\"a b#c?d%e \xC3\xA9.bin\",\"path\":\"Odd/a b#c?d%e \xC3\xA9.bin\",\"folder\":false,\"size\":9,"
           "\"modified\":1700000000,\"url\":\"" + k_odd_url + "\",\"type\":\"application/octet-stream\"}")},
      {"JSON escapes quotes", "/b/Odd/", {"-H", "Accept: application/json"}, 200, {}, has("\"name\":\"<b>&\\\"q'.txt\"")},
      {"top level as JSON", "/", {"-H", "Accept: application/json"}, 200, {},
       has("{\"name\":\"Music\",\"path\":\"Music\",\"folder\":true,\"size\":-1,\"modified\":1700000000,\"url\":\"/b/Music/\"}")},
      {"empty folder", "/b/Video/", {}, 200, {}, has("This folder is empty.")},
      {"missing folder", "/b/Nowhere/", {}, 404, {}, k_any},
      {"hidden folder", "/b/.secret/", {}, 404, {}, k_any},
      {"a file at /b/", "/b/readme.txt", {}, 302, {{"location", "/f/readme.txt"}}, k_any},
      {"subtitles of a media file", "/s/Music/Album/tone.wav", {}, 200, {},
       has("{\"name\":\"tone.en.srt\",\"path\":\"Music/Album/tone.en.srt\",\"format\":\"srt\",\"language\":\"en\","
           "\"url\":\"/f/Music/Album/tone.en.srt\",\"track\":\"/v/Music/Album/tone.en.srt\"}")},
      {"other subtitle kinds have no track", "/s/Music/Album/tone.wav", {}, 200, {},
       has("{\"name\":\"tone.fr.ass\",\"path\":\"Music/Album/tone.fr.ass\",\"format\":\"ass\",\"language\":\"fr\","
           "\"url\":\"/f/Music/Album/tone.fr.ass\",\"track\":null}")},
      {"SubRip as WebVTT", "/v/Music/Album/tone.srt", {}, 200, {{"content-type", "text/vtt; charset=utf-8"}},
       text_is("WEBVTT\n\n00:00:00.000 --> 00:00:01.000\nTone\n")},
      {"WebVTT of a non-subtitle", "/v/Music/Album/notes.txt", {}, 404, {}, k_any},
      {"the page's script", "/assets/page.js", {}, 200, {{"content-type", "text/javascript; charset=utf-8"}},
       has("a[data-play]")},
      {"unknown path", "/nothing", {}, 404, {}, k_any},
  };
  for (const http_case &c : cases) check(c, get(c.path, c.curl_args), t);
}

TEST_F(HttpCurl, KeepAliveRequestsShareOneServerConnection) {
  // The server counts connections over its whole life, so only the difference belongs to this
  // test.
  const long long before = srv.get().accepted();
  // One curl, three requests on one kept-alive connection.
  const orva3test::http_answer a =
      get("/f/readme.txt", {"-o", "/dev/null", url("/f/Music/Album/notes.txt"), "-o", "/dev/null", url("/b/Music/")});
  EXPECT_EQ(a.curl_exit, 0);
  // One connection for three requests shows that the gateway kept its server connection between
  // them; a new one per request would give 3.
  EXPECT_EQ(srv.get().accepted() - before, 1);
}

TEST_F(HttpCurl, EveryRequestIsLoggedWithLogRequests) {
  orva3test::log_lines lines;
  orva3http::options opt;
  opt.log_requests = true;
  gw.reset();  // one gateway at a time over the shared client
  gw.emplace(srv.port(), lines, opt);
  // get() returns only once curl has finished, so the two log lines come in the order of the
  // requests.
  EXPECT_EQ(get("/f/Music/big.bin", {"-H", "Range: bytes=0-99"}).status, 206);
  EXPECT_EQ(get("/f/Music/nope.bin").status, 404);
  const std::vector<std::string> got = lines.take();
  // Fatal because the lines below index both entries.
  ASSERT_EQ(got.size(), 2u);
  // The number after the status is the body's byte count: bytes 0 to 99 make 100.
  EXPECT_NE(got[0].find(" GET \"/f/Music/big.bin\" 206 100 "), std::string::npos) << got[0];
  EXPECT_NE(got[1].find(" GET \"/f/Music/nope.bin\" 404 "), std::string::npos) << got[1];
  // rfind from position 0 can match only at the start, so this is a prefix test. The client's port
  // varies and is left out.
  EXPECT_EQ(got[0].rfind("127.0.0.1:", 0), 0u) << got[0];
}

}  // namespace
