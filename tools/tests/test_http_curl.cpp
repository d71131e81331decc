// The gateway as curl sees it, against the reference server on loopback: a
// table of requests (headers sent; status, headers and body expected) over
// ranges, validators, conditionals, listings and names that need escaping;
// then the failures (server down, too many connections, a stalled read)
// and eight clients at once.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <thread>

#include "cli_runner.h"
#include "http_fixture.h"
#include "http_range.h"
#include "loopback_peer.h"

namespace fs = std::filesystem;

// Sanitized builds run the same checks over less data.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define HTTP_TEST_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(HTTP_TEST_SANITIZED)
constexpr bool k_sanitized = true;
#else
constexpr bool k_sanitized = false;
#endif
using orva3test::sample_tree;

namespace {

constexpr long long k_big = sample_tree::k_big_size;
const std::string k_odd_name = "a b#c?d%e \xC3\xA9.bin";       // space, #, ?, %, non-ASCII
const std::string k_odd_url = "/f/Odd/a%20b%23c%3Fd%25e%20%C3%A9.bin";
const std::string k_markup_name = "<b>&\"q'.txt";               // needs HTML escaping

void write_file(const fs::path &p, const std::string &text) { std::ofstream(p, std::ios::binary) << text; }

// The sample tree and a few more names.
struct http_tree {
  sample_tree tree;
  http_tree() {
    fs::path root = tree.root();
    fs::create_directories(root / "Odd");
    write_file(root / "Odd" / k_odd_name, "odd name\n");
    write_file(root / "Odd" / k_markup_name, "markup\n");
    write_file(root / ".secret", "secret\n");
    write_file(root / "Music" / "Album" / "tone.fr.ass", "[Script Info]\n");
    write_file(root / "Music" / "empty.bin", "");
    const auto when = fs::file_time_type::clock::from_sys(
        std::chrono::sys_seconds(std::chrono::seconds(sample_tree::k_mtime)));
    for (const auto &e : fs::recursive_directory_iterator(root))  // the folders written to, too
      if (!e.is_symlink()) fs::last_write_time(e.path(), when);
  }
  std::string file(const std::string &name) const { return tree.root() + "/" + name; }
};

struct body_is {
  enum { any, bytes, exact, contains, empty } kind = any;
  std::string file;  // bytes: [first, last] of this file below the root
  long long first = 0, last = 0;
  std::string text;
};
body_is bytes_of(const std::string &file, long long first, long long last) {
  return {body_is::bytes, file, first, last, ""};
}
body_is text_is(const std::string &t) { return {body_is::exact, "", 0, 0, t}; }
body_is has(const std::string &t) { return {body_is::contains, "", 0, 0, t}; }
const body_is k_empty{body_is::empty, "", 0, 0, ""};
const body_is k_any{};

struct http_case {
  const char *what;
  std::string path;
  std::vector<std::string> curl_args;  // request headers and method
  int status;
  std::vector<std::pair<std::string, std::string>> headers;  // lower-case name, exact value
  body_is body;
};

std::string big_range(long long first, long long last) {
  return "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(k_big);
}

class HttpCurl : public ::testing::Test {
 protected:
  void SetUp() override {
    if (orva3test::find_program("curl").empty()) GTEST_SKIP() << "curl is not installed (scripts/setup.sh installs it)";
  }
  http_tree t;
  orva3test::running_server srv{orva3test::options_for(t.tree)};
  orva3test::log_lines log;
  std::optional<orva3test::running_gateway> gw{std::in_place, srv.port(), log};

  std::string url(const std::string &path) const { return gw->url(path); }
  orva3test::http_answer get(const std::string &path, const std::vector<std::string> &args = {}) {
    return orva3test::curl_get(url(path), args, t.tree.base());
  }
};

void check(const http_case &c, const orva3test::http_answer &a, const http_tree &t) {
  SCOPED_TRACE(c.what);
  EXPECT_EQ(a.status, c.status);
  for (const auto &[name, value] : c.headers) {
    auto it = a.headers.find(name);
    if (value.empty()) {
      EXPECT_EQ(it, a.headers.end()) << name << " should be absent";
    } else {
      ASSERT_NE(it, a.headers.end()) << name;
      EXPECT_EQ(it->second, value) << name;
    }
  }
  switch (c.body.kind) {
    case body_is::bytes: {
      static std::map<std::string, std::vector<unsigned char>> files;  // each file read once
      if (!files.count(c.body.file)) files[c.body.file] = sample_tree::read_file(t.file(c.body.file));
      const std::vector<unsigned char> &all = files[c.body.file];
      const std::string want(all.begin() + c.body.first, all.begin() + c.body.last + 1);
      EXPECT_EQ(a.body.size(), want.size());
      EXPECT_TRUE(a.body == want) << "body differs";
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
  const orva3http::validators v = orva3http::validators_for(k_big, sample_tree::k_mtime);
  const std::string modified = orva3http::http_date(sample_tree::k_mtime);
  const std::string earlier = orva3http::http_date(sample_tree::k_mtime - 60);
  const std::string big = "/f/Music/big.bin";
  const std::vector<std::pair<std::string, std::string>> validators = {
      {"etag", v.etag}, {"last-modified", modified}, {"accept-ranges", "bytes"}};
  auto with = [&](std::vector<std::pair<std::string, std::string>> more) {
    more.insert(more.end(), validators.begin(), validators.end());
    return more;
  };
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
  const long long before = srv.get().accepted();
  // One curl, three requests on one kept-alive connection.
  const orva3test::http_answer a =
      get("/f/readme.txt", {"-o", "/dev/null", url("/f/Music/Album/notes.txt"), "-o", "/dev/null", url("/b/Music/")});
  EXPECT_EQ(a.curl_exit, 0);
  EXPECT_EQ(srv.get().accepted() - before, 1);
}

TEST_F(HttpCurl, EveryRequestIsLoggedWithLogRequests) {
  orva3test::log_lines lines;
  orva3http::options opt;
  opt.log_requests = true;
  gw.reset();  // one gateway at a time over the shared client
  gw.emplace(srv.port(), lines, opt);
  EXPECT_EQ(get("/f/Music/big.bin", {"-H", "Range: bytes=0-99"}).status, 206);
  EXPECT_EQ(get("/f/Music/nope.bin").status, 404);
  const std::vector<std::string> got = lines.take();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_NE(got[0].find(" GET \"/f/Music/big.bin\" 206 100 "), std::string::npos) << got[0];
  EXPECT_NE(got[1].find(" GET \"/f/Music/nope.bin\" 404 "), std::string::npos) << got[1];
  EXPECT_EQ(got[0].rfind("127.0.0.1:", 0), 0u) << got[0];
}

int connect_loopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

TEST(HttpFailures, ServerDownIs502AndLogged) {
  if (orva3test::find_program("curl").empty()) GTEST_SKIP() << "curl is not installed";
  sample_tree tree;
  ::held_port nobody;  // nothing listens there
  orva3test::log_lines log;
  orva3http::options opt;
  opt.target.timeout_ms = 2000;
  orva3test::running_gateway gw(nobody.port(), log, opt);
  for (const char *path : {"/", "/f/readme.txt"}) {
    orva3test::http_answer a = orva3test::curl_get(gw.url(path), {}, tree.base());
    EXPECT_EQ(a.status, 502) << path;
    EXPECT_EQ(a.headers["retry-after"], "5");
    EXPECT_NE(a.body.find("cannot be reached"), std::string::npos);
  }
  EXPECT_TRUE(log.any_contains(" GET \"/f/readme.txt\" 502 ")) << "failures are logged without --log";
}

TEST(HttpFailures, ConnectionsOverTheCapGet503) {
  if (orva3test::find_program("curl").empty()) GTEST_SKIP() << "curl is not installed";
  sample_tree tree;
  orva3test::running_server srv(orva3test::options_for(tree));
  orva3test::log_lines log;
  orva3http::options opt;
  opt.max_connections = 1;
  orva3test::running_gateway gw(srv.port(), log, opt);
  // Hold the one connection: a request answered on it, and the socket kept.
  const int held = connect_loopback(gw.port());
  ASSERT_GE(held, 0);
  const std::string req = "GET /assets/page.css HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(write(held, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  char buf[64] = {};
  ASSERT_GT(read(held, buf, sizeof buf - 1), 0);
  EXPECT_EQ(std::string(buf).rfind("HTTP/1.1 200", 0), 0u) << buf;
  orva3test::http_answer a = orva3test::curl_get(gw.url("/"), {}, tree.base());
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.headers["retry-after"], "5");
  close(held);
}

TEST(HttpFailures, AStalledReadEndsTheResponse) {
  if (orva3test::find_program("curl").empty()) GTEST_SKIP() << "curl is not installed";
  sample_tree tree;
  orva3srv::options so = orva3test::options_for(tree);
  so.fault.stall_after = 1 << 20;  // the listing and the open go through; the body stops in its first MiB
  orva3test::running_server srv(so);
  orva3test::log_lines log;
  orva3http::options opt;
  opt.target.timeout_ms = 500;
  opt.target.reconnect = 0;
  opt.target.readahead = 0;
  orva3test::running_gateway gw(srv.port(), log, opt);
  const auto start = std::chrono::steady_clock::now();
  orva3test::http_answer a = orva3test::curl_get(gw.url("/f/Music/big.bin"), {}, tree.base());
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(a.status, 200);
  EXPECT_NE(a.curl_exit, 0) << "the body was cut short";
  EXPECT_LT(a.body.size(), static_cast<size_t>(k_big));
  EXPECT_LT(took, std::chrono::seconds(5));  // the read's timeout plus a margin
  for (int i = 0; i < 100 && !log.any_contains("failed"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(log.any_contains(" GET \"/f/Music/big.bin\" 200 ")) << "a cut body is logged as a failure";
}

}  // namespace

namespace {

// Runs the commands at once; the wall time in seconds, and each one's exit
// code and standard output.
double run_together(const std::vector<std::vector<std::string>> &commands, const std::string &dir,
                    std::vector<orva3test::run_result> *results) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<orva3test::cli_child>> children;
  for (const auto &argv : commands)
    children.push_back(std::make_unique<orva3test::cli_child>(
        argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()), dir));
  for (auto &c : children) results->push_back(c->wait(60000));
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The same commands with their output thrown away: the best wall time of
// two runs, each command's exit code checked.
double time_together(const std::vector<std::vector<std::string>> &commands, const std::string &dir) {
  std::vector<std::vector<std::string>> quiet;
  for (const auto &argv : commands) {
    std::string line = "exec";
    for (const std::string &a : argv) line += " '" + a + "'";
    quiet.push_back({"/bin/sh", "-c", line + " >/dev/null"});
  }
  double best = 1e9;
  for (int run = 0; run < 2; ++run) {
    std::vector<orva3test::run_result> results;
    best = std::min(best, run_together(quiet, dir, &results));
    for (const auto &r : results) EXPECT_EQ(r.exit_code, 0) << r.err;
  }
  return best;
}

TEST(HttpConcurrency, EightClientsAtOnceGetTheirExactBytes) {
  const std::string curl = orva3test::find_program("curl");
  if (curl.empty()) GTEST_SKIP() << "curl is not installed";
  constexpr int k_clients = 8;
  constexpr size_t k_size = k_sanitized ? 4u << 20 : 24u << 20, k_shift = 7919;
  sample_tree tree;
  fs::create_directories(fs::path(tree.root()) / "Many");
  // File k is the pattern from byte k * k_shift on: eight different files.
  std::string pattern(k_size + k_clients * k_shift, '\0');
  for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<char>(sample_tree::pattern_byte(i));
  auto content = [&](int k) { return std::string_view(pattern).substr(k * k_shift, k_size); };
  for (int k = 0; k < k_clients; ++k)
    write_file(fs::path(tree.root()) / "Many" / ("file" + std::to_string(k) + ".bin"), std::string(content(k)));
  orva3test::running_server srv(orva3test::options_for(tree));
  orva3test::log_lines log;
  std::optional<orva3test::running_gateway> gw;
  // Every client writes the file to its standard output.
  auto through_gateway = [&](const orva3http::options &opt) {
    gw.reset();  // one gateway at a time: the shared origin uses the process-wide client
    gw.emplace(srv.port(), log, opt);
    std::vector<std::vector<std::string>> cmds;
    for (int k = 0; k < k_clients; ++k)
      cmds.push_back({curl, "-s", "-S", "--max-time", "60", gw->url("/f/Many/file" + std::to_string(k) + ".bin")});
    return cmds;
  };
  auto check = [&](const char *kind, const std::vector<orva3test::run_result> &got) {
    for (int k = 0; k < k_clients; ++k) {
      EXPECT_EQ(got[k].exit_code, 0) << kind << " " << k << ": " << got[k].err;
      EXPECT_EQ(got[k].out.size(), k_size) << kind << " " << k;
      EXPECT_TRUE(got[k].out == content(k)) << kind << " " << k << ": other bytes";
    }
  };
  orva3http::options shared;
  shared.make_origin = orva3http::make_shared_origin;
  const auto per_connection = through_gateway({});
  std::vector<orva3test::run_result> results;
  run_together(per_connection, tree.base(), &results);
  check("gateway", results);
  const double gateway_s = time_together(per_connection, tree.base());
  const auto one_connection = through_gateway(shared);
  results.clear();
  run_together(one_connection, tree.base(), &results);
  check("shared", results);
  const double shared_s = time_together(one_connection, tree.base());
#ifdef ORVA3_CLI_PATH
  std::vector<std::vector<std::string>> direct;
  for (int k = 0; k < k_clients; ++k)
    direct.push_back({ORVA3_CLI_PATH, "get", "127.0.0.1:" + std::to_string(srv.port()),
                      "Many/file" + std::to_string(k) + ".bin", "-o", "-"});
  const double direct_s = time_together(direct, tree.base());
  // Figures for the report, not pass marks: speed belongs to benchmarks.
  const double total_mb = k_clients * static_cast<double>(k_size) / 1e6;
  std::printf("8 clients at once, %.0f MB in all: 8 direct orva3 get %.0f MB/s; through the gateway %.0f MB/s "
              "(%.2f of direct), its sessions over one shared connection %.0f MB/s (%.2f of direct)\n",
              total_mb, total_mb / direct_s, total_mb / gateway_s, direct_s / gateway_s, total_mb / shared_s,
              direct_s / shared_s);
  RecordProperty("gateway_to_direct_ratio", std::to_string(direct_s / gateway_s));
  RecordProperty("shared_to_direct_ratio", std::to_string(direct_s / shared_s));
#endif
}

}  // namespace

namespace {

TEST(HttpFailures, AClientThatGoesAwayEndsItsRequestAtOnce) {
  sample_tree tree;
  orva3test::running_server srv(orva3test::options_for(tree));
  orva3test::log_lines log;
  orva3http::options opt;
  opt.log_requests = true;
  orva3test::running_gateway gw(srv.port(), log, opt);
  const int fd = connect_loopback(gw.port());
  ASSERT_GE(fd, 0);
  const std::string req = "GET /f/Music/big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  char buf[4096];
  ASSERT_GT(read(fd, buf, sizeof buf), 0);  // the body has begun
  close(fd);                                 // and nobody reads the rest
  bool logged = false;
  for (int i = 0; i < 200 && !logged; ++i) {
    logged = log.any_contains("(the client went away)");
    if (!logged) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::string lines;
  for (const std::string &l : log.take()) lines += l + "\n";
  EXPECT_TRUE(logged) << "the request ends within 2 s of the client leaving:\n" << lines;
}

TEST(HttpFailures, AConnectionLostMidBodyIsRegainedByReconnect) {
  if (orva3test::find_program("curl").empty()) GTEST_SKIP() << "curl is not installed";
  sample_tree tree;
  orva3srv::options so = orva3test::options_for(tree);
  so.fault.close_after = 1 << 20;  // every server connection ends after 1 MiB
  orva3test::running_server srv(so);
  orva3test::log_lines log;
  orva3http::options opt;
  opt.target.readahead = 0;  // so that each connection's 1 MiB is the body's
  orva3test::running_gateway gw(srv.port(), log, opt);
  orva3test::http_answer a = orva3test::curl_get(gw.url("/f/Music/big.bin"), {}, tree.base());
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.curl_exit, 0);
  const std::vector<unsigned char> want = sample_tree::read_file(tree.root() + "/Music/big.bin");
  EXPECT_TRUE(a.body == std::string(want.begin(), want.end())) << "exact bytes across the reconnects";
  EXPECT_GE(srv.get().accepted(), 4) << "the 3 MiB came over several connections";
}

TEST(HttpListen, IPv6Loopback) {
  if (orva3test::find_program("curl").empty()) GTEST_SKIP() << "curl is not installed";
  const int probe = socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_addr = in6addr_loopback;
  const bool have_v6 = probe >= 0 && bind(probe, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
  if (probe >= 0) close(probe);
  if (!have_v6) GTEST_SKIP() << "no IPv6 loopback here";
  sample_tree tree;
  orva3test::running_server srv(orva3test::options_for(tree));
  orva3http::options opt;
  ASSERT_TRUE(orva3http::parse_listen("[::1]:0", &opt.listen));
  opt.target = {"127.0.0.1", srv.port()};
  orva3http::gateway gw;
  std::string err;
  ASSERT_TRUE(gw.start(opt, &err)) << err;
  EXPECT_EQ(gw.url(), "http://[::1]:" + std::to_string(gw.port()) + "/");
  orva3test::http_answer a = orva3test::curl_get(gw.url() + "f/readme.txt", {"-g"}, tree.base());
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "readme\n");
}

TEST(HttpListen, AddressForms) {
  const std::pair<const char *, const char *> ok[] = {
      {"127.0.0.1:8320", "127.0.0.1"}, {"[::1]:0", "::1"}, {"0.0.0.0:80", "0.0.0.0"}, {"[::]:65535", "::"}};
  for (const auto &[text, host] : ok) {
    orva3http::listen_address a;
    EXPECT_TRUE(orva3http::parse_listen(text, &a)) << text;
    EXPECT_EQ(a.host, host);
  }
  for (const char *bad : {"127.0.0.1", "::1:80", "[::1]80", ":80", "host:", "h:65536", "h:-1", "h:8x"}) {
    orva3http::listen_address a;
    EXPECT_FALSE(orva3http::parse_listen(bad, &a)) << bad;
  }
}

}  // namespace

namespace {

TEST(HttpFailures, StoppingEndsARequestWaitingOnTheServer) {
  if (orva3test::find_program("curl").empty()) GTEST_SKIP() << "curl is not installed";
  sample_tree tree;
  orva3srv::options so = orva3test::options_for(tree);
  so.fault.stall_after = 1 << 20;  // the body stops in its first MiB, the connection stays
  orva3test::running_server srv(so);
  orva3test::log_lines log;
  orva3http::options opt;
  opt.target.timeout_ms = 30000;  // far longer than the bound below
  opt.target.readahead = 0;
  std::optional<orva3test::running_gateway> gw(std::in_place, srv.port(), log, opt);
  orva3test::cli_child curl(orva3test::find_program("curl"), {"-s", "-o", "/dev/null", gw->url("/f/Music/big.bin")},
                            tree.base());
  // Wait until the server stalls: the gateway's read is then waiting.
  for (int i = 0; i < 200 && srv.get().accepted() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto start = std::chrono::steady_clock::now();
  gw.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3)) << "stop waited for the read";
  EXPECT_NE(curl.wait(10000).exit_code, 0) << "the response was cut short";
}

}  // namespace
