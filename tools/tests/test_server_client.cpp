// The library's client against the reference server over loopback, in each
// dialect: browsing, whole-file reads, subtitles, close, and a second
// connection served at the same time.
#include <gtest/gtest.h>

#include "client_session.h"
#include "orva3c.h"
#include "raw_client.h"
#include "sample_tree.h"

using orva3srv::dialect;
using orva3test::sample_tree;

namespace {

// Pairs the dialect the server is set to speak with the number the client's connect call must
// return for it.
struct dialect_case {
  dialect d;
  int id;
};

// The orva3c calls take no handle, so the connection made in SetUp is the one the tests go on
// using. The server is declared after the tree and is therefore destroyed before it.
class ServerClient : public ::testing::TestWithParam<dialect_case> {
 protected:
  void SetUp() override {
    srv_ = std::make_unique<orva3test::running_server>(orva3test::options_for(tree_, GetParam().d));
    // One comparison checks two things: that the connection succeeded and that the client
    // recognised the dialect. A failure here also skips the test body.
    ASSERT_EQ(orva3c_connect("127.0.0.1", srv_->port(), 3000), GetParam().id)
        << orva3c_last_error();
  }
  // Only the missing-file test needs this; the other tests expect the same results in all three
  // dialects.
  bool cli() const { return GetParam().d == dialect::cli; }

  orva3test::client_guard guard_;
  sample_tree tree_;
  std::unique_ptr<orva3test::running_server> srv_;
};

TEST_P(ServerClient, BrowsesFoldersSubfoldersAndFiles) {
  EXPECT_EQ(orva3c_folders(), 3);
  EXPECT_STREQ(orva3c_item_json(0), "{\"Name\":\"Music\",\"FullName\":\"Music\",\"HasSubFolder\":true,\"Modified\":1700000000}");
  EXPECT_EQ(orva3c_subfolders("Music"), 1);
  EXPECT_STREQ(orva3c_item_json(0),
               "{\"Name\":\"Album\",\"FullName\":\"Music/Album\",\"HasSubFolder\":false,\"Modified\":1700000000}");
  EXPECT_EQ(orva3c_subfolders("Video"), 0);
  EXPECT_EQ(orva3c_open_folder("Music/Album"), 4);
  EXPECT_STREQ(orva3c_item_json(3),
               "{\"Name\":\"tone.wav\",\"FullName\":\"Music/Album/tone.wav\",\"Size\":4000,\"Modified\":1700000000}");
  EXPECT_EQ(orva3c_files(), 4);
  // A path that climbs out of the root gives an empty listing, not an error code.
  EXPECT_EQ(orva3c_open_folder("Music/../.."), 0);
}

TEST_P(ServerClient, ReadsTheWholeFileInPiecesOfEverySize) {
  ASSERT_EQ(orva3c_open_folder("Music"), 2);
  const std::string big = orva3test::item_named("big.bin");  // the item text, sent verbatim
  ASSERT_FALSE(big.empty());
  ASSERT_EQ(orva3c_open(big.c_str()), 0) << orva3c_last_error();
  ASSERT_EQ(orva3c_size(), static_cast<long long>(sample_tree::k_big_size));
  const auto original = sample_tree::read_file(tree_.root() + "/Music/big.bin");
  const uint64_t want = orva3test::checksum(original.data(), original.size());
  // Three of the sizes are powers of two. 7777 is not, so its reads cross the boundaries that the
  // others line up with.
  for (int chunk : {4 << 20, 1 << 20, 65536, 7777}) {
    int code = 0;
    auto got = orva3test::read_whole(chunk, &code);
    ASSERT_EQ(code, 0) << chunk << ": " << orva3c_last_error();
    ASSERT_EQ(got.size(), original.size()) << chunk;
    EXPECT_EQ(orva3test::checksum(got.data(), got.size()), want) << chunk;
    // Reading to the end must leave the position at the file size, whatever the piece size was.
    EXPECT_EQ(orva3c_position(), orva3c_size());
  }
  // Reads at the end and past it give 0 without an exchange.
  unsigned char b[16];
  EXPECT_EQ(orva3c_read_at(orva3c_size(), b, 16), 0);
  // A short tail comes back short.
  EXPECT_EQ(orva3c_read_at(orva3c_size() - 3, b, 16), 3);
  // Three bytes were left, so b[2] holds the last byte of the file, at offset k_big_size - 1.
  EXPECT_EQ(b[2], sample_tree::pattern_byte(sample_tree::k_big_size - 1));
}

TEST_P(ServerClient, MissingFileFollowsTheDialect) {
  int r = orva3c_open("{\"FullName\":\"Music/none.bin\"}");
  if (cli()) {
    EXPECT_EQ(r, ORVA3C_E_NOFILE);
    EXPECT_EQ(orva3c_size(), -1);
  } else {
    // Without a length in the OpenFile answer the client sees an empty file.
    EXPECT_EQ(r, 0);
    EXPECT_EQ(orva3c_size(), 0);
  }
  // Names that leave the served root look exactly like missing files.
  EXPECT_EQ(orva3c_open("{\"FullName\":\"../outside/secret.txt\"}"), cli() ? ORVA3C_E_NOFILE : 0);
  // Covers both outcomes: -1 where the open fails and 0 where the file looks empty.
  EXPECT_LE(orva3c_size(), 0);
  // A good open right after the failed ones shows that they did not upset the session.
  EXPECT_EQ(orva3c_open("{\"FullName\":\"readme.txt\"}"), 0);
  EXPECT_EQ(orva3c_size(), 7);
}

TEST_P(ServerClient, SubtitlesDescribeTheSidecarFiles) {
  // Both files share the stem "tone". The "en" between stem and extension becomes the Language;
  // tone.srt has no such part, so its entry has no Language key.
  EXPECT_STREQ(orva3c_subtitles("{\"FullName\":\"Music/Album/tone.wav\"}"),
               "[{\"Name\":\"tone.en.srt\",\"FullName\":\"Music/Album/tone.en.srt\",\"Size\":38,"
               "\"Format\":\"srt\",\"Language\":\"en\"},"
               "{\"Name\":\"tone.srt\",\"FullName\":\"Music/Album/tone.srt\",\"Size\":37,"
               "\"Format\":\"srt\"}]");
  EXPECT_STREQ(orva3c_subtitles("{\"FullName\":\"readme.txt\"}"), "[]");
}

TEST_P(ServerClient, CloseEndsTheConnectionAndAnotherCanFollow) {
  orva3c_close();
  EXPECT_EQ(orva3c_is_connected(), 0);
  ASSERT_EQ(orva3c_connect("127.0.0.1", srv_->port(), 3000), GetParam().id);
  EXPECT_EQ(orva3c_folders(), 3);
  // The server counts the connection from SetUp as well as the one made here.
  EXPECT_EQ(srv_->get().accepted(), 2);
}

TEST_P(ServerClient, ServesASecondClientAtTheSameTime) {
  // The client library holds one connection at a time here, so the second client speaks the
  // protocol through raw_client.
  orva3test::raw_client other(srv_->port());
  ASSERT_FALSE(other.handshake().empty());
  ASSERT_EQ(orva3c_open("{\"FullName\":\"Music/big.bin\"}"), 0);
  uint32_t files = 3;
  std::string reply;
  unsigned char buf[1000];
  // The two clients take turns for five rounds, at offsets 0 to 4000. A server that finished one
  // connection before serving the next would never answer the second client.
  for (long long pos = 0; pos < 5000; pos += 1000) {
    ASSERT_EQ(orva3c_read_at(pos, buf, 1000), 1000);
    EXPECT_EQ(buf[0], sample_tree::pattern_byte(static_cast<uint64_t>(pos)));
    ASSERT_TRUE(other.send_u32(files) && other.recv_string(&reply));
    EXPECT_NE(reply.find("readme.txt"), std::string::npos);
  }
}

// Runs each test once per dialect. googletest accepts only letters, digits and underscores in the
// generated names, so dialect_name must keep to those and give distinct results.
INSTANTIATE_TEST_SUITE_P(Dialects, ServerClient,
                         ::testing::Values(dialect_case{dialect::core, ORVA3C_DIALECT_CORE},
                                           dialect_case{dialect::cli, ORVA3C_DIALECT_CLI},
                                           dialect_case{dialect::store, ORVA3C_DIALECT_STORE}),
                         [](const auto &info) { return orva3srv::dialect_name(info.param.d); });

}  // namespace
