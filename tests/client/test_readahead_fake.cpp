// Read-ahead over the scripted transport: the same requests and the same
// bytes as over a socket. Sequential reads ask for contiguous ranges, each
// once, so a script holding the file in order answers them all.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client_fixture.h"
#include "wire.h"
#include "file.h"

namespace {

// The record the orva3c_* functions work on.
client &rec = orva::default_client();

class ReadAheadFake : public client_test {};

TEST_F(ReadAheadFake, SequentialReadsAskEachRangeOnceInOrder) {
  constexpr uint32_t k_size = 300000;
  std::string file(k_size, '\0');
  for (uint32_t i = 0; i < k_size; ++i) file[i] = static_cast<char>(i * 13 + (i >> 9));
  ASSERT_EQ(orva3c_config("readahead", "65536"), 0);
  ASSERT_EQ(connect_fake("{\"Version\":3}"), ORVA3C_DIALECT_CORE);
  feed(wirebytes::u64(k_size));
  feed(file);
  ASSERT_EQ(orva3c_open("{\"FullName\":\"f\"}"), 0);
  std::string got;
  std::vector<char> buf(10000);
  int reads = 0;
  while (got.size() < k_size) {
    const int n = orva3c_read_at(static_cast<long long>(got.size()), buf.data(), static_cast<int>(buf.size()));
    ASSERT_GT(n, 0) << orva3c_last_error();
    got.append(buf.data(), static_cast<size_t>(n));
    ASSERT_LE(file_read_held(rec), 65536u + 32768u);
    reads++;
  }
  EXPECT_EQ(got, file);
  // The requests: the open (with Size), then ReadAt ranges that tile the
  // file from 0 in order, fewer than one per read once read-ahead runs.
  const std::string open = wirebytes::action(ACT_OPEN_FILE) + wirebytes::str("{\"FullName\":\"f\"}") +
                           wirebytes::action(ACT_SIZE);
  const std::string req = requests();
  ASSERT_EQ(req.compare(0, open.size(), open), 0);
  uint64_t next = 0;
  int asked = 0;
  for (size_t off = open.size(); off < req.size(); off += 16, ++asked) {
    const auto *p = reinterpret_cast<const unsigned char *>(req.data() + off);
    ASSERT_EQ(be32_get(p), static_cast<uint32_t>(ACT_READ_AT));
    ASSERT_EQ(be64_get(p + 8), next) << "request " << asked;
    next += be32_get(p + 4);
  }
  EXPECT_EQ(next, k_size);
  EXPECT_LT(asked, reads);
  orva3c_close();
  EXPECT_EQ(file_read_held(rec), 0u);
}

}  // namespace
