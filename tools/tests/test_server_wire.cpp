// The reference server spoken to in raw bytes: every action, path
// confinement and the end of a connection on requests it cannot serve.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "raw_client.h"
#include "sample_tree.h"

using orva3srv::dialect;
using orva3test::raw_client;
using orva3test::sample_tree;

namespace {

// Sends hand-built requests to a live server and compares the exact replies. A request is a 32-bit
// action word followed by its arguments: length-prefixed strings, 32-bit counts or 64-bit
// positions. The fixture starts a core server for each test, and tests of another dialect replace
// it before connecting. Current folder, open file and read position belong to a connection, so the
// order of requests on one raw_client matters. Refused names get an empty or zero answer and the
// connection goes on, while requests that cannot be served end it.
enum : uint32_t {
  k_close = 0, k_size = 1, k_read = 2, k_files = 3, k_open_file = 4, k_folders = 5,
  k_open_folder = 6, k_seek = 7, k_subtitle = 8, k_subfolders = 9, k_read_at = 10,
};

std::string entry(const std::string &full_name) { return "{\"FullName\":\"" + full_name + "\"}"; }

class ServerWire : public ::testing::Test {
 protected:
  // Assigning builds the new server before the old one is destroyed, so tests that switch dialect
  // call srv_.reset() first to avoid having two alive over one tree.
  void start(dialect d) { srv_ = std::make_unique<orva3test::running_server>(orva3test::options_for(tree_, d)); }
  void SetUp() override { start(dialect::core); }

  // A null `arg` sends the action word alone, as Folders and Files expect; an empty string would
  // still be sent as an argument. The checks are EXPECT because ASSERT cannot be used in a
  // function that returns a value.
  std::string list(raw_client &c, uint32_t action, const char *arg = nullptr) {
    std::string reply;
    EXPECT_TRUE(c.send_u32(action));
    if (arg) {
      EXPECT_TRUE(c.send_string(arg));
    }
    EXPECT_TRUE(c.recv_string(&reply));
    return reply;
  }
  // OpenFile then Size over a connection in any dialect but cli.
  uint64_t open_size(raw_client &c, const std::string &full_name) {
    // Starts at the largest value so that a reply that never came cannot pass for 0, the answer
    // for a missing file.
    uint64_t size = ~0ull;
    // Both requests go out before anything is read. This works because OpenFile sends no reply
    // here; in the cli dialect the first 8 bytes back would be the open's own length, not the Size
    // reply.
    EXPECT_TRUE(c.send_u32(k_open_file) && c.send_string(entry(full_name)) && c.send_u32(k_size));
    EXPECT_TRUE(c.recv_u64(&size));
    return size;
  }

  // Declared before srv_, so it is destroyed after it and the server never outlives the files it
  // serves.
  sample_tree tree_;
  std::unique_ptr<orva3test::running_server> srv_;
};

TEST_F(ServerWire, GreetingFollowsTheDialect) {
  const std::pair<dialect, const char *> cases[] = {
      {dialect::core, "{\"Version\":3,\"Platform\":\"Linux\",\"Server\":\"orva3 reference server\"}"},
      {dialect::store,
       "{\"Version\":3,\"Platform\":\"Windows_Desktop\",\"Server\":\"orva3 reference server\"}"},
      {dialect::cli, "OK"},
  };
  for (auto [d, greeting] : cases) {
    srv_.reset();
    start(d);
    raw_client c(srv_->port());
    EXPECT_EQ(c.handshake(), greeting) << orva3srv::dialect_name(d);
  }
}

TEST_F(ServerWire, BrowseActionsAnswerItemArrays) {
  raw_client c(srv_->port());
  // Names come in byte order, capitals first, which puts "inside" after "Video". The links that
  // lead out of the root, "escape" and "leak.txt", appear neither here nor in the Files reply
  // below.
  ASSERT_EQ(list(c, k_folders),
            "[{\"Name\":\"Music\",\"FullName\":\"Music\",\"HasSubFolder\":true,\"Modified\":1700000000},"
            "{\"Name\":\"Video\",\"FullName\":\"Video\",\"HasSubFolder\":false,\"Modified\":1700000000},"
            "{\"Name\":\"inside\",\"FullName\":\"inside\",\"HasSubFolder\":true,\"Modified\":1700000000}]");
  EXPECT_EQ(list(c, k_subfolders, "Music"),
            "[{\"Name\":\"Album\",\"FullName\":\"Music/Album\",\"HasSubFolder\":false,\"Modified\":1700000000}]");
  EXPECT_EQ(list(c, k_subfolders, "/Music/Album/"), "[]");
  EXPECT_EQ(list(c, k_files),
            "[{\"Name\":\"readme.txt\",\"FullName\":\"readme.txt\",\"Size\":7,\"Modified\":1700000000}]");
  // Kept in one string because three requests must give the same four items: opening the folder by
  // its full path, Files after that, and opening it by its short name.
  const std::string album_files =
      "{\"Name\":\"notes.txt\",\"FullName\":\"Music/Album/notes.txt\",\"Size\":6,\"Modified\":1700000000},"
      "{\"Name\":\"tone.en.srt\",\"FullName\":\"Music/Album/tone.en.srt\",\"Size\":38,\"Modified\":1700000000},"
      "{\"Name\":\"tone.srt\",\"FullName\":\"Music/Album/tone.srt\",\"Size\":37,\"Modified\":1700000000},"
      "{\"Name\":\"tone.wav\",\"FullName\":\"Music/Album/tone.wav\",\"Size\":4000,\"Modified\":1700000000}";
  EXPECT_EQ(list(c, k_open_folder, "Music/Album"), "[" + album_files + "]");
  EXPECT_EQ(list(c, k_files), "[" + album_files + "]");  // files of the folder opened last
  // Folders come before files in this reply. It also makes Music the current folder, which the
  // next request needs: "Album" does not exist at the root and is found only relative to Music.
  EXPECT_EQ(list(c, k_open_folder, "Music"),
            "[{\"Name\":\"Album\",\"FullName\":\"Music/Album\",\"HasSubFolder\":false,\"Modified\":1700000000},"
            "{\"Name\":\"big.bin\",\"FullName\":\"Music/big.bin\",\"Size\":" +
                std::to_string(sample_tree::k_big_size) + ",\"Modified\":1700000000}]");
  EXPECT_EQ(list(c, k_open_folder, "Album"), "[" + album_files + "]");  // name inside current
  EXPECT_EQ(list(c, k_open_folder, "NoSuchFolder"), "[]");
}

TEST_F(ServerWire, ReadAtAnswersExactlyTheRange) {
  raw_client c(srv_->port());
  ASSERT_EQ(open_size(c, "Music/big.bin"), sample_tree::k_big_size);
  // The third range ends exactly at the last byte of the file. The range of count 0 must produce
  // no bytes at all: a stray one would shift the data of the range after it and fail the pattern
  // check.
  const std::pair<uint64_t, uint32_t> ranges[] = {
      {0, 1}, {1000, 70000}, {sample_tree::k_big_size - 5, 5}, {12, 0}, {0, 2u << 20}};
  for (auto [pos, count] : ranges) {
    // On the wire the count goes before the position, the reverse of the order in the pairs. The
    // reply is the bare bytes with no length in front, so the caller must read exactly `count` of
    // them.
    ASSERT_TRUE(c.send_u32(k_read_at) && c.send_u32(count) && c.send_u64(pos));
    std::vector<unsigned char> got(count);
    ASSERT_TRUE(count == 0 || c.recv_bytes(got.data(), count)) << pos;
    for (uint32_t i = 0; i < count; ++i)
      ASSERT_EQ(got[i], sample_tree::pattern_byte(pos + i)) << pos << "+" << i;
  }
  // Size answers 0 here and not the size of big.bin, so the failed open has also dropped the file
  // that was open before.
  EXPECT_EQ(open_size(c, "Music/missing.bin"), 0u);  // a failed open leaves no file
}

TEST_F(ServerWire, CliOpenAnswersLengthAndReadIsPositionedBySeek) {
  srv_.reset();
  start(dialect::cli);
  raw_client c(srv_->port());
  uint64_t len = 0, size = 0;
  ASSERT_TRUE(c.send_u32(k_open_file) && c.send_string(entry("Music/big.bin")));
  // In this dialect OpenFile answers with the length at once. It must be read before Size is
  // asked, or the two 8-byte replies would be confused.
  ASSERT_TRUE(c.recv_u64(&len));
  EXPECT_EQ(len, sample_tree::k_big_size);
  ASSERT_TRUE(c.send_u32(k_size) && c.recv_u64(&size));
  EXPECT_EQ(size, sample_tree::k_big_size);
  // A Read near the end is short; one at the end announces 0.
  const std::pair<uint64_t, uint32_t> reads[] = {{100, 4096}, {sample_tree::k_big_size - 10, 64},
                                                 {sample_tree::k_big_size, 64}};
  // The second read asks for 64 bytes starting 10 before the end, so 10 are left to send.
  const uint32_t want[] = {4096, 10, 0};
  for (size_t k = 0; k < 3; ++k) {
    // Starts at a value no case expects, so the 0 at the end of the file must really have been
    // received.
    uint32_t n = 99;
    // Seek has no reply, so the first bytes to come back are the 4-byte count that opens the Read
    // reply.
    ASSERT_TRUE(c.send_u32(k_seek) && c.send_u64(reads[k].first) && c.send_u32(k_read) &&
                c.send_u32(reads[k].second));
    ASSERT_TRUE(c.recv_u32(&n));
    ASSERT_EQ(n, want[k]);
    std::vector<unsigned char> got(n);
    ASSERT_TRUE(n == 0 || c.recv_bytes(got.data(), n));
    for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(got[i], sample_tree::pattern_byte(reads[k].first + i));
  }
  // Reads without a Seek continue where the last one ended.
  ASSERT_TRUE(c.send_u32(k_seek) && c.send_u64(0));
  for (uint64_t pos = 0; pos < 3000; pos += 1000) {
    uint32_t n = 0;
    std::vector<unsigned char> got(1000);
    // n == 1000 is tested before the data is received, so a larger announced count cannot overrun
    // the buffer.
    ASSERT_TRUE(c.send_u32(k_read) && c.send_u32(1000) && c.recv_u32(&n) && n == 1000 &&
                c.recv_bytes(got.data(), n));
    EXPECT_EQ(got[0], sample_tree::pattern_byte(pos));
  }
}

TEST_F(ServerWire, SubtitleListsSidecarsBesideTheFile) {
  raw_client c(srv_->port());
  // The language comes from the part between the stem and the extension: tone.en.srt gives "en",
  // while tone.srt has no Language field at all. Requests that are not JSON or lack FullName
  // answer an empty array, and the connection survives them, since all the cases share it.
  const std::pair<std::string, std::string> cases[] = {
      {entry("Music/Album/tone.wav"),
       "[{\"Name\":\"tone.en.srt\",\"FullName\":\"Music/Album/tone.en.srt\",\"Size\":38,"
       "\"Format\":\"srt\",\"Language\":\"en\"},"
       "{\"Name\":\"tone.srt\",\"FullName\":\"Music/Album/tone.srt\",\"Size\":37,"
       "\"Format\":\"srt\"}]"},
      {entry("Music/Album/notes.txt"), "[]"},
      {entry("Music/Album/missing.wav"), "[]"},
      {"not json", "[]"},
      {"{\"Name\":\"tone.wav\"}", "[]"},
  };
  for (const auto &[request, reply] : cases) {
    std::string got;
    ASSERT_TRUE(c.send_u32(k_subtitle) && c.send_string(request) && c.recv_string(&got));
    EXPECT_EQ(got, reply) << request;
  }
}

TEST_F(ServerWire, NamesThatLeaveTheRootAreRefused) {
  srv_.reset();
  start(dialect::cli);
  raw_client c(srv_->port());
  // All of these go over one connection, so a refusal has to be a length of 0 and not a
  // disconnect. The last two do not leave the root: a folder and an empty name cannot be opened as
  // files either.
  const char *escapes[] = {
      "../outside/secret.txt",         "/../outside/secret.txt", "Music/../../outside/secret.txt",
      "Music/Album/../tone.wav",       "escape/secret.txt",      "leak.txt",
      "/etc/passwd",                   "//etc/passwd",           "inside/../../outside/secret.txt",
      "Music",                         "",
  };
  for (const char *name : escapes) {
    uint64_t len = 99;
    ASSERT_TRUE(c.send_u32(k_open_file) && c.send_string(entry(name)) && c.recv_u64(&len));
    EXPECT_EQ(len, 0u) << name;
  }
  for (const char *folder : {"..", "escape", "Music/../..", "/"}) {
    std::string reply;
    ASSERT_TRUE(c.send_u32(k_subfolders) && c.send_string(folder) && c.recv_string(&reply));
    if (std::string(folder) == "/") {
      EXPECT_NE(reply, "[]");  // "/" is the root itself
    } else {
      EXPECT_EQ(reply, "[]") << folder;
    }
  }
  // A link that stays inside the root is followed; a NUL inside a name is not.
  uint64_t len = 0;
  ASSERT_TRUE(c.send_u32(k_open_file) && c.send_string(entry("inside/Album/tone.wav")) &&
              c.recv_u64(&len));
  EXPECT_EQ(len, 4000u);
  ASSERT_TRUE(c.send_u32(k_open_file) &&
              c.send_string(std::string("{\"FullName\":\"readme.txt\\u0000x\"}")) && c.recv_u64(&len));
  EXPECT_EQ(len, 0u);
}

TEST_F(ServerWire, BadRequestsEndOnlyTheirOwnConnection) {
  // Connected before the bad requests and used again after them, to show that the server and its
  // other connections carried on.
  raw_client keeper(srv_->port());
  ASSERT_FALSE(keeper.handshake().empty());
  struct bad {
    const char *what;
    std::vector<uint32_t> words;
  };
  // 65537 is one over the longest string accepted, and no text follows it, so the length alone
  // must end the connection. ReadAt's last two words are the halves of its 64-bit position, which
  // makes that request complete. Close is a valid action that ends the connection in the same way.
  const bad cases[] = {
      {"unknown action", {77}},
      {"negative action", {0xFFFFFFFFu}},
      {"string over the bound", {k_subfolders, 65537}},
      {"ReadAt without a file", {k_read_at, 10, 0, 0}},
      {"Close", {k_close}},
  };
  for (const bad &b : cases) {
    raw_client c(srv_->port());
    for (uint32_t w : b.words) ASSERT_TRUE(c.send_u32(w)) << b.what;
    EXPECT_TRUE(c.closed_by_peer()) << b.what;
  }
  raw_client c(srv_->port());
  ASSERT_EQ(open_size(c, "readme.txt"), 7u);
  // Against 7 bytes, the first range runs one byte over and the second starts past the end. In the
  // third, position plus count wraps round to 0 in 64 bits, so a plain test of the sum against the
  // size would let it through.
  for (auto [pos, count] : {std::pair<uint64_t, uint32_t>{0, 8}, {8, 1}, {~0ull, 1}}) {
    raw_client r(srv_->port());
    ASSERT_EQ(open_size(r, "readme.txt"), 7u);
    ASSERT_TRUE(r.send_u32(k_read_at) && r.send_u32(count) && r.send_u64(pos));
    EXPECT_TRUE(r.closed_by_peer()) << pos << "+" << count;
  }
  EXPECT_FALSE(list(keeper, k_folders).empty());
}

TEST_F(ServerWire, FileThatShrankEndsTheConnectionInsteadOfSendingZeros) {
  raw_client c(srv_->port());
  ASSERT_EQ(open_size(c, "Music/big.bin"), sample_tree::k_big_size);
  // The file is cut only after it was opened at full size, so the request below still fits the
  // size the server reported. A ReadAt reply has no field for a count or an error, which leaves
  // closing the connection as the way to signal the failure.
  ASSERT_EQ(truncate((tree_.root() + "/Music/big.bin").c_str(), 100), 0);
  ASSERT_TRUE(c.send_u32(k_read_at) && c.send_u32(1000) && c.send_u64(0));
  EXPECT_TRUE(c.closed_by_peer());
}

TEST_F(ServerWire, ServesSeveralConnectionsAtOnce) {
  std::vector<std::unique_ptr<raw_client>> clients;
  for (int i = 0; i < 5; ++i) {
    clients.push_back(std::make_unique<raw_client>(srv_->port()));
    ASSERT_FALSE(clients.back()->handshake().empty());
  }
  // Each keeps its own open file and folder while the others talk.
  const char *files[] = {"readme.txt", "Music/big.bin", "Music/Album/tone.wav", "readme.txt",
                         "Music/Album/notes.txt"};
  const uint64_t sizes[] = {7, sample_tree::k_big_size, 4000, 7, 6};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(open_size(*clients[i], files[i]), sizes[i]);
  // Asked in reverse, after every file has been opened, so an open file shared between connections
  // would give wrong sizes here.
  for (int i = 4; i >= 0; --i) {
    uint64_t s = 0;
    ASSERT_TRUE(clients[i]->send_u32(k_size) && clients[i]->recv_u64(&s));
    EXPECT_EQ(s, sizes[i]);
  }
  EXPECT_EQ(srv_->get().accepted(), 5);
}

}  // namespace
