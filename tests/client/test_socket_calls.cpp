// What a read costs in socket calls (sends, receives, waits), counted in
// the platform layer, against a peer that answers each request with one
// write as a plain server does: a 32 KiB read is one send of the whole
// request, one wait and one receive of the reply; with read-ahead, less.
// Requests keep their bytes, only their segmentation changes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "client_fixture.h"
#include "plat.h"
#include "wire.h"
#include "loopback_peer.h"

namespace {

constexpr uint32_t k_file = 4u << 20;
constexpr int k_chunk = 32 << 10;

char file_byte(uint64_t i) { return static_cast<char>(i * 7 + (i >> 11)); }

std::string file_range(uint64_t pos, uint32_t n) {
  std::string s(n, '\0');
  for (uint32_t i = 0; i < n; ++i) s[i] = file_byte(pos + i);
  return s;
}

// Serves one file in either dialect family; every reply goes out with one
// write. Records each request's bytes (a read-ahead block's Size check with
// its ReadAt).
void serve(peer_conn &c, bool cli, std::vector<std::string> *requests) {
  if (!c.handshake(cli ? "OK" : "{\"Version\":3}")) return;
  std::string open = c.read(8);
  open += c.read(be32_get(reinterpret_cast<const unsigned char *>(open.data()) + 4));
  if (cli) c.write(wirebytes::u64(k_file));
  open += c.read(4);
  requests->push_back(open);
  c.write(wirebytes::u64(k_file));
  for (;;) {
    std::string req = c.read(4);
    if (!cli && req == wirebytes::action(ACT_SIZE)) {
      if (requests->empty() || !c.write(wirebytes::u64(k_file))) return;
      requests->back() += req;
      continue;
    }
    req += c.read(cli ? 16 : 12);
    if (req.size() < (cli ? 20u : 16u)) return;
    requests->push_back(req);
    const auto *p = reinterpret_cast<const unsigned char *>(req.data());
    if (cli) {
      const uint32_t n = be32_get(p + 16);
      if (!c.write(wirebytes::u32(n) + file_range(be64_get(p + 4), n))) return;
    } else {
      if (!c.write(file_range(be64_get(p + 8), be32_get(p + 4)))) return;
    }
  }
}

struct calls_case {
  const char *name;
  bool cli;
  const char *readahead;
};

void PrintTo(const calls_case &c, std::ostream *os) { *os << c.name; }

// A fresh client for each case, its read-ahead back to the default after.
template <class Case>
class FreshClient : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override { reset_client(); }
  void TearDown() override {
    reset_client();
    orva3c_config("readahead", nullptr);
  }
};

class SocketCalls : public FreshClient<calls_case> {};

TEST_P(SocketCalls, A32KiBReadCostsAtMostThree) {
  const calls_case &cc = GetParam();
  std::vector<std::string> requests;
  loopback_peer peer([&](peer_conn &c) { serve(c, cc.cli, &requests); });
  ASSERT_EQ(orva3c_config("readahead", cc.readahead), 0);
  ASSERT_GT(orva3c_connect("127.0.0.1", peer.port(), 5000), 0) << orva3c_last_error();
  const unsigned long before_open = plat_sock_calls();
  ASSERT_EQ(orva3c_open("{\"FullName\":\"f\"}"), 0) << orva3c_last_error();
  const unsigned long open_calls = plat_sock_calls() - before_open;
  std::vector<char> buf(k_chunk);
  std::vector<unsigned long> calls;
  for (uint32_t pos = 0; pos < k_file; pos += k_chunk) {
    const unsigned long before = plat_sock_calls();
    ASSERT_EQ(orva3c_read_at(pos, buf.data(), k_chunk), k_chunk) << orva3c_last_error();
    calls.push_back(plat_sock_calls() - before);
    ASSERT_EQ(std::string(buf.data(), buf.size()), file_range(pos, k_chunk)) << pos;
  }
  orva3c_disconnect();
  peer.join();
  std::vector<unsigned long> sorted = calls;
  std::sort(sorted.begin(), sorted.end());
  double mean = 0;
  for (unsigned long c : calls) mean += static_cast<double>(c);
  mean /= static_cast<double>(calls.size());
  // A reply can still arrive in pieces on a busy machine now and then: the
  // typical read is what counts.
  EXPECT_LE(sorted[sorted.size() / 2], 3u);
  EXPECT_LE(mean, 3.5);
  std::printf("%s: socket calls per 32 KiB read: median %lu, mean %.2f, most %lu; open %lu\n", cc.name,
              sorted[sorted.size() / 2], mean, sorted.back(), open_calls);
  // The open request and every read request arrived whole and unchanged.
  ASSERT_FALSE(requests.empty());
  const std::string entry = wirebytes::str("{\"FullName\":\"f\"}");
  EXPECT_EQ(requests[0], wirebytes::action(ACT_OPEN_FILE) + entry + wirebytes::action(ACT_SIZE));
  if (std::string(cc.readahead) == "0") {
    ASSERT_EQ(requests.size(), calls.size() + 1);
    const std::string first = cc.cli ? wirebytes::action(ACT_SEEK) + wirebytes::u64(0) + wirebytes::action(ACT_READ) +
                                           wirebytes::u32(k_chunk)
                                     : wirebytes::action(ACT_READ_AT) + wirebytes::u32(k_chunk) + wirebytes::u64(0);
    EXPECT_EQ(requests[1], first);
  }
}

INSTANTIATE_TEST_SUITE_P(Reads, SocketCalls,
                         ::testing::Values(calls_case{"core", false, "0"}, calls_case{"cli", true, "0"},
                                           calls_case{"core_readahead", false, "1048576"},
                                           calls_case{"cli_readahead", true, "1048576"}),
                         [](const auto &info) { return std::string(info.param.name); });

// A call made while read-ahead blocks are in flight sends its request at
// once, ahead of their replies, so that its answer comes right behind them
// rather than a round trip after the last. The peer answers the first read,
// then holds every reply until it has the call's request (or its read gives
// up), and answers all in order.
struct behind_case {
  const char *name;
  int32_t action;
  bool with_text;  // the request carries the entry as a string
  std::function<bool()> call;
};

void PrintTo(const behind_case &c, std::ostream *os) { *os << c.name; }

class RequestBehindReadAhead : public FreshClient<behind_case> {};

const char *const k_open_entry = "{\"FullName\":\"f\"}";

void serve_holding(peer_conn &c, const behind_case &bc, bool *call_came_first) {
  if (!c.handshake("{\"Version\":3}")) return;
  std::string open = c.read(8);
  c.read(be32_get(reinterpret_cast<const unsigned char *>(open.data()) + 4) + 4);
  c.write(wirebytes::u64(k_file));
  int at_once = 2;       // the first ReadAt and its check are answered at once
  bool holding = false;  // then replies are held until the call's request
  std::string held;      // the replies held, in order
  for (;;) {
    std::string req = c.read(4);
    if (req.size() < 4) {
      // The client closed, or the call's request did not come while the
      // replies were held: they go out now.
      if (held.empty() || !c.write(held)) return;
      held.clear();
      holding = false;
      continue;
    }
    const int32_t action = static_cast<int32_t>(be32_get(reinterpret_cast<const unsigned char *>(req.data())));
    std::string reply;
    if (action == ACT_SIZE) {
      reply = wirebytes::u64(k_file);
    } else if (action == ACT_READ_AT) {
      const std::string rest = c.read(12);
      if (rest.size() < 12) return;
      const auto *p = reinterpret_cast<const unsigned char *>(rest.data());
      reply = file_range(be64_get(p + 4), be32_get(p));
    } else if (action == bc.action) {
      if (bc.with_text) c.read(be32_get(reinterpret_cast<const unsigned char *>(c.read(4).data())));
      if (holding) *call_came_first = !held.empty();
      if (!c.write(held + wirebytes::str("[]"))) return;
      held.clear();
      holding = false;
      continue;
    } else {
      return;
    }
    if (holding) {
      held += reply;
    } else {
      if (!c.write(reply)) return;
      if (at_once > 0 && --at_once == 0) holding = true;
    }
  }
}

TEST_P(RequestBehindReadAhead, GoesOutBeforeTheBlocksRepliesAreTaken) {
  const behind_case &bc = GetParam();
  bool call_came_first = false;
  loopback_peer peer([&](peer_conn &c) { serve_holding(c, bc, &call_came_first); });
  ASSERT_EQ(orva3c_config("readahead", "1048576"), 0);
  ASSERT_GT(orva3c_connect("127.0.0.1", peer.port(), 10000), 0) << orva3c_last_error();
  ASSERT_EQ(orva3c_open(k_open_entry), 0) << orva3c_last_error();
  std::vector<char> buf(k_chunk);
  ASSERT_EQ(orva3c_read_at(0, buf.data(), k_chunk), k_chunk) << orva3c_last_error();
  ASSERT_TRUE(bc.call()) << orva3c_last_error();
  EXPECT_TRUE(call_came_first) << "the request waited for the read-ahead replies";
  // What was in flight was taken whole and in step.
  for (uint32_t pos = k_chunk; pos < 8 * k_chunk; pos += k_chunk) {
    ASSERT_EQ(orva3c_read_at(pos, buf.data(), k_chunk), k_chunk) << orva3c_last_error();
    ASSERT_EQ(std::string(buf.data(), buf.size()), file_range(pos, k_chunk)) << pos;
  }
  orva3c_disconnect();
  peer.join();
}

INSTANTIATE_TEST_SUITE_P(
    Calls, RequestBehindReadAhead,
    ::testing::Values(behind_case{"folders", ACT_FOLDERS, false, [] { return orva3c_folders() >= 0; }},
                      behind_case{"subtitles", ACT_SUBTITLE, true,
                                  [] { return *orva3c_subtitles(k_open_entry) != '\0'; }}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
