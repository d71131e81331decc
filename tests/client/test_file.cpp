// Remote file access in both dialect families, over the scripted transport
// and over TCP.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "client_fixture.h"
#include "wire.h"
#include "client_state.h"
#include "exchange.h"

namespace {

// The record the orva3c_* functions work on.
client &rec = orva::default_client();

using wirebytes::action;
using wirebytes::str;
using wirebytes::u32;
using wirebytes::u64;

// Sent to the server exactly as written here. The path holds two backslashes on the wire, which is
// one escaped backslash in JSON.
constexpr const char *k_entry = "{\"FullName\":\"M\\\\a.mkv\"}";

// Both helpers queue the replies before the calls that read them. A failed ASSERT inside a helper
// leaves only the helper, and the test that called it runs on.
class FileCore : public client_test {
 protected:
  // Connects with a JSON greeting and opens a file of the given size.
  void open_core(uint64_t size) {
    // In this dialect OpenFile itself has no reply; the only number that comes back is the answer
    // to Size.
    ASSERT_EQ(1, connect_fake("{\"Version\":3}", u64(size)));
    ASSERT_EQ(0, orva3c_open(k_entry));
  }
  void open_cli(uint64_t size) {
    // Here OpenFile is answered as well: the first number only has to be nonzero for the file to
    // exist, and the second is its size.
    ASSERT_EQ(2, connect_fake("OK", u64(1) + u64(size)));
    ASSERT_EQ(0, orva3c_open(k_entry));
  }
};

TEST_F(FileCore, OpenRequestAndState) {
  open_core(10);
  // One open sends OpenFile (4) with the entry as a length-prefixed string, then Size (1).
  EXPECT_EQ(action(4) + str(k_entry) + action(1), requests());
  EXPECT_EQ(10, orva3c_size());
  EXPECT_EQ(0, orva3c_position());
  EXPECT_EQ(0, orva3c_last_code());
}

TEST_F(FileCore, OpenCliReadsLengthFirst) {
  open_cli(77);
  EXPECT_EQ(action(4) + str(k_entry) + action(1), requests());
  // The size comes from the second reply; the first one, 1, is not used as the size.
  EXPECT_EQ(77, orva3c_size());
}

TEST_F(FileCore, CliNoSuchFile) {
  // A length of 0 means that the file does not exist, so the client stops there and does not ask
  // for the size.
  ASSERT_EQ(2, connect_fake("OK", u64(0)));
  EXPECT_EQ(ORVA3C_E_NOFILE, orva3c_open(k_entry));
  EXPECT_STREQ("server reports no such file (OpenFile length 0)", orva3c_last_error());
  EXPECT_EQ(-1, orva3c_size());
  EXPECT_EQ(action(4) + str(k_entry), requests()) << "no Size after a missing file";
}

TEST_F(FileCore, OpenFailures) {
  EXPECT_EQ(ORVA3C_E_STATE, orva3c_open(k_entry));
  EXPECT_STREQ("not connected", orva3c_last_error());
  ASSERT_EQ(2, connect_fake("OK"));
  EXPECT_EQ(ORVA3C_E_ARG, orva3c_open(""));
  EXPECT_STREQ("file_json is empty", orva3c_last_error());
  EXPECT_EQ(1, orva3c_is_connected()) << "an argument check sends nothing";
  // Nothing is queued, so the reply to OpenFile is missing. That ends the connection, which is why
  // the next step has to connect again.
  EXPECT_EQ(ORVA3C_E_IO, orva3c_open(k_entry));
  EXPECT_STREQ("OpenFile reply missing (connection closed)", orva3c_last_error());
  EXPECT_EQ(0, orva3c_is_connected());
  // Only the reply to OpenFile is queued; its 5 says that the file exists, and then the Size reply
  // is missing.
  ASSERT_EQ(2, connect_fake("OK", u64(5)));
  EXPECT_EQ(ORVA3C_E_IO, orva3c_open(k_entry));
  EXPECT_STREQ("no Size reply", orva3c_last_error());
  EXPECT_EQ(0, orva3c_is_connected());
}

TEST_F(FileCore, FailedOpenEndsTheConnectionAndTheFile) {
  open_core(10);
  // No reply is left for this second open. It fails part-way and takes down the file opened before
  // along with the connection.
  EXPECT_EQ(ORVA3C_E_IO, orva3c_open(k_entry));
  EXPECT_EQ(-1, orva3c_size());
  EXPECT_EQ(0, orva3c_is_connected());
  EXPECT_EQ(ORVA3C_E_STATE, orva3c_open(k_entry));
  EXPECT_STREQ("not connected", orva3c_last_error());
}

// A size reported by the server and the result of the open. Sizes are returned as long long, so
// 2^63 - 1 is the largest that can be represented.
struct size_case {
  uint64_t size;
  int rc;
};

class ImpossibleSize : public FileCore, public ::testing::WithParamInterface<size_case> {};

TEST_P(ImpossibleSize, IsRefused) {
  const size_case &c = GetParam();
  // A file of 10 bytes is opened first, so a refused size must also close the earlier file:
  // orva3c_size then gives -1, not 10.
  open_core(10);
  feed(u64(c.size));
  EXPECT_EQ(c.rc, orva3c_open(k_entry));
  EXPECT_EQ(1, orva3c_is_connected()) << "the reply was read whole";
  if (c.rc == 0) {
    EXPECT_EQ(static_cast<long long>(c.size), orva3c_size());
  } else {
    EXPECT_STREQ("server reported an impossible file size", orva3c_last_error());
    EXPECT_EQ(-1, orva3c_size()) << "no file is open";
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, ImpossibleSize,
                         ::testing::Values(size_case{(1ull << 63) - 1, 0}, size_case{1ull << 63, -7},
                                           size_case{~0ull, -7}));

TEST_F(FileCore, ZeroSizeFileReadsNothing) {
  // In an empty file position 0 is already the end, so the read returns 0 although no reply is
  // queued.
  open_core(0);
  char b[4];
  EXPECT_EQ(0, orva3c_read_at(0, b, 4));
}

TEST_F(FileCore, PositionedReadRequestBytes) {
  open_core(1000);
  feed(std::string(100, 'x'));
  size_t before = captured().size();
  char b[100];
  EXPECT_EQ(100, orva3c_read_at(0, b, 100));
  // The 16 bytes are the action 10, the count 100 (0x64) and a position of 8 bytes, all
  // big-endian. The length is passed explicitly because the text contains null bytes.
  EXPECT_EQ(std::string("\0\0\0\x0a\0\0\0\x64\0\0\0\0\0\0\0\0", 16), captured().substr(before));
  EXPECT_EQ(100, orva3c_position());
}

TEST_F(FileCore, ReadIsClampedToTheFile) {
  // From position 4 only 10 - 4 = 6 bytes remain. The count is cut before it is sent, so the
  // server is asked for 6, not 100.
  open_core(10);
  feed("abcdef");
  char b[100];
  size_t before = captured().size();
  EXPECT_EQ(6, orva3c_read_at(4, b, 100));
  EXPECT_EQ(action(10) + u32(6) + u64(4), captured().substr(before));
  EXPECT_EQ(0, memcmp(b, "abcdef", 6));
  EXPECT_EQ(10, orva3c_position());
  feed("ab");
  EXPECT_EQ(2, orva3c_read_at(-5, b, 2)) << "negative positions read from 0";
  EXPECT_EQ(2, orva3c_position());
  before = captured().size();
  // An old error is planted to show that a read at the end of the file counts as a success and
  // clears it.
  set_error(rec, ORVA3C_E_IO, "x");
  EXPECT_EQ(0, orva3c_read_at(10, b, 5));
  EXPECT_EQ(0, orva3c_read_at(1 << 30, b, 5));
  EXPECT_EQ(before, captured().size()) << "nothing is sent at end of file";
  EXPECT_EQ(0, orva3c_last_code());
}

TEST_F(FileCore, CliSeekAndRead) {
  open_cli(1000);
  // In this dialect an answer carries its own length, so 40 bytes for a request of 100 is a valid
  // short read.
  feed(u32(40) + std::string(40, 'y'));
  size_t before = captured().size();
  char b[100];
  EXPECT_EQ(40, orva3c_read_at(0, b, 100));
  // One read sends two requests in 20 bytes: Seek (7) with a position of 8 bytes, then Read (2)
  // with a count of 4 bytes.
  EXPECT_EQ(std::string("\0\0\0\x07\0\0\0\0\0\0\0\0\0\0\0\x02\0\0\0\x64", 20), captured().substr(before));
  EXPECT_EQ(40, orva3c_position());
  feed(u32(0));
  EXPECT_EQ(0, orva3c_read_at(500, b, 100)) << "a zero-length answer is not an error";
  // The position follows the seek even when no data came back.
  EXPECT_EQ(500, orva3c_position());
}

TEST_F(FileCore, CliOversizedAnswer) {
  open_cli(1000);
  // Only the length is queued. 101 is one more than was asked for, and it is refused without its
  // data being waited for.
  feed(u32(101));
  char b[100];
  EXPECT_EQ(ORVA3C_E_PROTO, orva3c_read_at(0, b, 100));
  EXPECT_STREQ("read failed", orva3c_last_error());
  EXPECT_EQ(-1, orva3c_position()) << "the file is closed with the connection";
  EXPECT_EQ(0, orva3c_is_connected()) << "the announced bytes are never read as a later reply";
}

TEST_F(FileCore, ReadArgumentAndStateChecks) {
  char b[8];
  EXPECT_EQ(ORVA3C_E_STATE, orva3c_read_at(0, b, 1));
  EXPECT_STREQ("not connected", orva3c_last_error());
  ASSERT_EQ(1, connect_fake("{\"Version\":3}"));
  EXPECT_EQ(ORVA3C_E_STATE, orva3c_read_at(0, b, 1));
  EXPECT_STREQ("no open file", orva3c_last_error());
  feed(u64(100));
  ASSERT_EQ(0, orva3c_open(k_entry));
  // A null buffer is refused even for a count of 0, while a count of 0 with a real buffer, further
  // down, returns 0 and clears the error.
  EXPECT_EQ(ORVA3C_E_ARG, orva3c_read_at(0, nullptr, 0));
  EXPECT_STREQ("bad buffer/count", orva3c_last_error());
  EXPECT_EQ(ORVA3C_E_ARG, orva3c_read_at(0, b, -1));
  set_error(rec, ORVA3C_E_IO, "x");
  EXPECT_EQ(0, orva3c_read_at(0, b, 0));
  EXPECT_EQ(0, orva3c_last_code());
  // The limit is inclusive: a count of 8 passes and 9 is refused.
  orva3c_config("max_read", "8");
  feed("12345678");
  EXPECT_EQ(8, orva3c_read_at(0, b, 8));
  EXPECT_EQ(ORVA3C_E_ARG, orva3c_read_at(0, b, 9));
  EXPECT_STREQ("count over max_read", orva3c_last_error());
}

TEST_F(FileCore, TransportFailureEndsTheConnection) {
  open_core(100);
  char b[10];
  feed("0123456789");
  ASSERT_EQ(10, orva3c_read_at(0, b, 10));
  // The read before this one succeeded, so the failure comes from the transport and not from the
  // request.
  orva3c_fake_fail_after(-1);
  EXPECT_EQ(ORVA3C_E_IO, orva3c_read_at(50, b, 10));
  EXPECT_STREQ("read failed", orva3c_last_error());
  EXPECT_EQ(-1, orva3c_position());
  EXPECT_EQ(0, orva3c_is_connected());
  orva3c_fake_fail_after(0);
  // Bytes arriving after the failure must not be taken for the answer to a later read; the call is
  // refused for want of a connection.
  feed("stale byte");
  EXPECT_EQ(ORVA3C_E_STATE, orva3c_read_at(50, b, 10));
  EXPECT_STREQ("not connected", orva3c_last_error());
}

TEST_F(FileCore, Subtitles) {
  // A failure is returned as an empty text, not as null, so the caller has to ask the error record
  // for the reason.
  EXPECT_STREQ("", orva3c_subtitles(k_entry));
  EXPECT_STREQ("not connected", orva3c_last_error());
  ASSERT_EQ(1, connect_fake("{\"Version\":3}", str("[{\"Lang\":\"en\"}]")));
  EXPECT_STREQ("", orva3c_subtitles(nullptr));
  EXPECT_STREQ("file_json is empty", orva3c_last_error());
  EXPECT_STREQ("[{\"Lang\":\"en\"}]", orva3c_subtitles(k_entry)) << "no open file needed";
  EXPECT_EQ(action(8) + str(k_entry), requests());
  EXPECT_EQ(0, orva3c_last_code());
  // The single reply is used up, so this second fetch fails part-way and ends the connection.
  EXPECT_STREQ("", orva3c_subtitles(k_entry));
  EXPECT_STREQ("Subtitle exchange failed", orva3c_last_error());
  EXPECT_EQ(0, orva3c_is_connected());
  EXPECT_EQ(nullptr, rec.subtitles) << "released with the connection";
}

TEST_F(FileCore, CloseSendsCloseAndDisconnects) {
  open_core(100);
  size_t before = captured().size();
  // Closing the file also ends the connection: opening another one needs a new connect.
  orva3c_close();
  EXPECT_EQ(action(0), captured().substr(before));
  EXPECT_EQ(0, orva3c_is_connected());
  EXPECT_EQ(-1, orva3c_size());
  EXPECT_EQ(-1, orva3c_position());
  before = captured().size();
  orva3c_close();
  EXPECT_EQ(before, captured().size()) << "nothing sent without a connection";
}

// ---- over TCP --------------------------------------------------------------

// A served file of n bytes whose byte i is (i * 7 + i / 251) & 0xff.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  // Without the i / 251 term the bytes would repeat every 256, and data from an offset wrong by a
  // multiple of 256 would still match. With it, byte 0 is 0 but byte 256 is 1.
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return s;
}

// Serves OpenFile/Size/ReadAt/Seek/Read over one connection until it closes.
// In the cli dialect each Read answers at most `cli_chunk` bytes.
void serve_file(peer_conn &c, const std::string &greeting, const std::string &data, uint32_t cli_chunk) {
  c.handshake(greeting);
  // The greeting alone selects the dialect served: OK means the length-prefixed one, and any other
  // text the plain one.
  const bool cli = greeting == "OK";
  // Set by Seek and used by Read, which does not advance it, so the client must seek before each
  // read.
  uint64_t seek = 0;
  for (;;) {
    std::string a = c.read(4);
    // Fewer than 4 bytes means that the client has closed the connection.
    if (a.size() < 4) return;
    uint32_t act = be32_get(reinterpret_cast<const unsigned char *>(a.data()));
    if (act == 4) {
      std::string n = c.read(4);
      // The entry is read only to stay in step with the stream; whatever is asked for, the same
      // data is served.
      c.read(be32_get(reinterpret_cast<const unsigned char *>(n.data())));
      if (cli) c.write(u64(data.size()));
    } else if (act == 1) {
      c.write(u64(data.size()));
    } else if (act == 10) {
      std::string h = c.read(12);
      uint32_t cnt = be32_get(reinterpret_cast<const unsigned char *>(h.data()));
      uint64_t pos = be64_get(reinterpret_cast<const unsigned char *>(h.data() + 4));
      // The answer is the bare data without a length, so the client must know how much to expect.
      // substr throws when the position is past the end; the client cuts its requests to the file
      // and does not ask there.
      c.write(data.substr(pos, cnt));
    } else if (act == 7) {
      std::string h = c.read(8);
      seek = be64_get(reinterpret_cast<const unsigned char *>(h.data()));
    } else if (act == 2) {
      std::string h = c.read(4);
      uint32_t cnt = be32_get(reinterpret_cast<const unsigned char *>(h.data()));
      // A Read may be answered with less than was asked: with a chunk of 50000, a request for
      // 65536 gets 50000.
      std::string part = data.substr(seek, std::min(cnt, cli_chunk));
      c.write(u32(static_cast<uint32_t>(part.size())) + part);
    } else if (act == 0) {
      return;
    } else {
      return;
    }
  }
}

// A greeting and the dialect that the connect must return for it.
struct tcp_case {
  const char *greeting;
  int dialect;
};

class FileTcp : public client_test, public ::testing::WithParamInterface<tcp_case> {};

TEST_P(FileTcp, ReadsWholeFileInPieces) {
  // The plain dialects need five reads, four of 65536 and a last one of 37856; the one with chunks
  // of 50000 needs six.
  const std::string data = pattern(300000);
  loopback_peer peer([&](peer_conn &c) { serve_file(c, GetParam().greeting, data, 50000); });
  ASSERT_EQ(GetParam().dialect, orva3c_connect("127.0.0.1", peer.port(), 3000));
  ASSERT_EQ(0, orva3c_open(k_entry)) << orva3c_last_error();
  ASSERT_EQ(300000, orva3c_size());
  std::string got;
  std::vector<char> buf(65536);
  while (got.size() < data.size()) {
    int n = orva3c_read_at(static_cast<long long>(got.size()), buf.data(), 65536);
    // A 0 before the end would keep the loop at the same position for good, so it fails the test
    // just like an error.
    ASSERT_GT(n, 0) << orva3c_last_error();
    got.append(buf.data(), static_cast<size_t>(n));
  }
  // Compared as a truth value so that a failure does not print 300000 bytes twice.
  EXPECT_TRUE(got == data);
  EXPECT_EQ(300000, orva3c_position());
  // Closing comes before the join: it ends the serving loop, which would otherwise wait for the
  // next request.
  orva3c_close();
  peer.join();
}

INSTANTIATE_TEST_SUITE_P(Dialects, FileTcp,
                         ::testing::Values(tcp_case{"{\"Version\":3}", 1}, tcp_case{"OK", 2},
                                           tcp_case{"{\"Version\":3,\"Platform\":\"Windows_Desktop\"}", 3}));

TEST_F(client_test, PeerClosingMidReadFails) {
  loopback_peer peer([](peer_conn &c) {
    c.handshake("{\"Version\":3}");
    c.read(4 + 4 + 2 + 4);  // OpenFile, "{}", Size
    c.write(u64(1000));
    // One read request: 4 bytes of action, 4 of count and 8 of position.
    c.read(16);
    c.write(std::string(10, 'z'));  // 10 of the 100 asked for, then close
  });
  ASSERT_EQ(1, orva3c_connect("127.0.0.1", peer.port(), 60000));
  ASSERT_EQ(0, orva3c_open("{}"));
  char b[100];
  // The 10 bytes that did arrive are not returned as a short read. The dialect has no length to
  // announce one, so missing bytes are an error.
  EXPECT_EQ(ORVA3C_E_IO, orva3c_read_at(0, b, 100));
  EXPECT_STREQ("read failed", orva3c_last_error());
  EXPECT_EQ(0, orva3c_is_connected());
  EXPECT_EQ(-1, rec.sock);
}

TEST_F(client_test, TwoThreadsReadingNeverInterleave) {
  const std::string data = pattern(1 << 20);
  loopback_peer peer([&](peer_conn &c) { serve_file(c, "{\"Version\":3}", data, 0); });
  ASSERT_EQ(1, orva3c_connect("127.0.0.1", peer.port(), 5000));
  ASSERT_EQ(0, orva3c_open(k_entry));
  // The two readers take alternate blocks of 4096 bytes, 128 each. Every block is compared with
  // its own place in the file, so an answer delivered to the wrong thread is noticed.
  auto reader = [&](size_t start, bool *ok) {
    std::vector<char> buf(4096);
    *ok = true;
    for (size_t pos = start; pos < data.size(); pos += 8192) {
      int n = orva3c_read_at(static_cast<long long>(pos), buf.data(), 4096);
      if (n != 4096 || memcmp(buf.data(), data.data() + pos, 4096) != 0) {
        *ok = false;
        return;
      }
    }
  };
  bool ok1 = false, ok2 = false;
  std::thread t1(reader, 0, &ok1), t2(reader, 4096, &ok2);
  // Each flag is written by one thread without a lock, so it may be read only after that thread
  // has been joined.
  t1.join();
  t2.join();
  EXPECT_TRUE(ok1);
  EXPECT_TRUE(ok2);
  orva3c_close();
}

}  // namespace
