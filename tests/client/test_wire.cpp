// Byte order, framing and the transport hooks.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "plat.h"
#include "wire.h"
#include "text.h"
#include "owners.h"
#include "loopback_peer.h"

namespace {

TEST(ByteOrder, RoundTripsUnaligned) {
  unsigned char b[16] = {};
  // The odd offsets matter: the helpers must work at any address in a buffer, as fields in a
  // message need not be aligned.
  be32_put(b + 1, 0x01020304u);
  EXPECT_EQ(0, memcmp(b + 1, "\x01\x02\x03\x04", 4));
  EXPECT_EQ(0x01020304u, be32_get(b + 1));
  be64_put(b + 3, 0x1122334455667788ull);
  EXPECT_EQ(0, memcmp(b + 3, "\x11\x22\x33\x44\x55\x66\x77\x88", 8));
  EXPECT_EQ(0x1122334455667788ull, be64_get(b + 3));
}

TEST(Util, StrdupOfNullIsEmpty) {
  // A null source still gives an allocated string, so the result can be owned and freed like any
  // other; heap_text does so here.
  heap_text a(x_strdup(nullptr)), b(x_strdup("abc"));
  ASSERT_NE(nullptr, a.p);
  EXPECT_STREQ("", a.p);
  EXPECT_STREQ("abc", b.p);
}

TEST(Wire, DialectNames) {
  // 0 to 4 each have an entry, with 4 named "unknown". Values outside on either side (5 and -1)
  // fall back to "none".
  const std::pair<int, const char *> cases[] = {{0, "none"}, {1, "core"},   {2, "cli"}, {3, "store"},
                                                {4, "unknown"}, {5, "none"}, {-1, "none"}};
  for (auto [d, name] : cases) EXPECT_STREQ(name, wire_dialect_name(d)) << d;
}

// A recording hook table: sends are appended to `sent`, receives are served
// from `script`.
struct recorder {
  // The hooks are static functions that ignore their context argument, so their state is static
  // too and outlives a test. It has to be cleared before each use.
  static inline std::string sent, script;
  static inline int send_calls = 0;
  static int send(void *, const unsigned char *b, size_t n, int) {
    send_calls++;
    sent.append(reinterpret_cast<const char *>(b), n);
    return 0;
  }
  static int recv(void *, unsigned char *b, size_t n, int) {
    // A script that is too short is left as it is. The odd result 7 lets a test tell whether the
    // hook's own value was passed on.
    if (script.size() < n) return 7;
    memcpy(b, script.data(), n);
    script.erase(0, n);
    return 0;
  }
};

// Runs the wire functions with both hooks in place, so nothing touches descriptor 1 in the line:
// sends end up in recorder::sent and receives are served from recorder::script.
class WireHook : public ::testing::Test {
 protected:
  void SetUp() override {
    recorder::sent.clear();
    recorder::script.clear();
    recorder::send_calls = 0;
  }
  orva3c_io table_{recorder::recv, recorder::send};
  wire_line line_{1, &table_, nullptr};
};

TEST_F(WireHook, EncodesValuesBigEndian) {
  EXPECT_EQ(0, wire_send_action(line_, 3320, 100));
  EXPECT_EQ(0, wire_send_u32(line_, 0xA0B0C0D0u, 100));
  EXPECT_EQ(0, wire_send_u64(line_, 0x0102030405060708ull, 100));
  // Sixteen bytes in call order: 3320 as 00 00 0c f8, then the four of the u32 and the eight of
  // the u64.
  EXPECT_EQ(std::string("\x00\x00\x0c\xf8\xa0\xb0\xc0\xd0\x01\x02\x03\x04\x05\x06\x07\x08", 16),
            recorder::sent);
}

TEST_F(WireHook, NegativeActionIsTwosComplement) {
  EXPECT_EQ(0, wire_send_action(line_, -2, 100));
  EXPECT_EQ(std::string("\xff\xff\xff\xfe", 4), recorder::sent);
}

TEST_F(WireHook, StringsAreLengthPrefixed) {
  EXPECT_EQ(0, wire_send_string(line_, "abc", 100));
  EXPECT_EQ(0, wire_send_string(line_, "", 100));
  EXPECT_EQ(0, wire_send_string(line_, nullptr, 100));
  EXPECT_EQ(std::string("\0\0\0\3abc\0\0\0\0\0\0\0\0", 15), recorder::sent);
  // The empty and null strings send the length alone.
  EXPECT_EQ(4, recorder::send_calls);
}

TEST_F(WireHook, ZeroLengthSendStillReachesHook) {
  EXPECT_EQ(0, wire_send_all(line_, nullptr, 0, 100));
  EXPECT_EQ(1, recorder::send_calls);
}

TEST_F(WireHook, HookResultIsHandedOn) {
  unsigned char b[4];
  EXPECT_EQ(7, wire_recv_exact(line_, b, 4, 100));
  uint32_t v = 42;
  // wire_recv_exact passes the hook's 7 through, while the typed receive turns the same failure
  // into -1.
  EXPECT_EQ(-1, wire_recv_u32(line_, &v, 100));
  EXPECT_EQ(42u, v) << "out is written only on success";
}

TEST_F(WireHook, ReceivesStringUpToLimit) {
  // The limit of 5 is inclusive: "hello" just fits and "hello!" is one byte over.
  recorder::script = wirebytes::str("hello") + wirebytes::str("hello!") + "rest";
  char *out = nullptr;
  ASSERT_EQ(0, wire_recv_string(line_, &out, 5, 100));
  heap_text owned(out);
  EXPECT_STREQ("hello", out);
  // A marker address that is never dereferenced, used to see whether the failing call stores
  // anything.
  char *over = reinterpret_cast<char *>(0x1);
  EXPECT_EQ(-1, wire_recv_string(line_, &over, 5, 100));
  EXPECT_EQ(reinterpret_cast<char *>(0x1), over) << "out untouched on failure";
  // The refused text stays in the stream, so the stream is out of step: another string receive
  // would take "hell" as a length.
  EXPECT_EQ("hello!rest", recorder::script) << "only the length is consumed";
}

TEST_F(WireHook, EmptyStringIsAllocated) {
  recorder::script = wirebytes::str("");
  char *out = nullptr;
  ASSERT_EQ(0, wire_recv_string(line_, &out, 5, 100));
  ASSERT_NE(nullptr, out);
  EXPECT_STREQ("", out);
  free(out);
}

TEST_F(WireHook, StringWithNulKeepsItsBytes) {
  recorder::script = wirebytes::str(std::string("a\0b", 3));
  char *out = nullptr;
  ASSERT_EQ(0, wire_recv_string(line_, &out, 16, 100));
  // The fourth byte compared is the terminator added after the three received. The length comes
  // from the prefix, so the inner NUL does not cut the text.
  EXPECT_EQ(0, memcmp(out, "a\0b\0", 4));
  free(out);
}

// A table whose receive member is null receives from the socket.
TEST(WireMixed, NullRecvUsesSocket) {
  int sv[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
  orva3c_io half{nullptr, recorder::send};
  // This test has no fixture to clear the recorder, which may still hold bytes from an earlier
  // one.
  recorder::sent.clear();
  const wire_line line{sv[0], &half, nullptr};
  ASSERT_EQ(4, write(sv[1], "\x00\x00\x00\x09", 4));
  uint32_t v = 0;
  EXPECT_EQ(0, wire_recv_u32(line, &v, 1000));
  EXPECT_EQ(9u, v);
  EXPECT_EQ(0, wire_send_u32(line, 5, 1000));
  EXPECT_EQ(std::string("\0\0\0\5", 4), recorder::sent);
  close(sv[0]);
  close(sv[1]);
}

TEST(WireSocket, ClosedPeerFailsAtOnceAndZeroSendSucceeds) {
  int sv[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
  EXPECT_EQ(0, wire_send_all(wire_line{sv[0]}, nullptr, 0, 10));
  // Half of the four bytes asked for below, so the receive gets a part and then meets the end of
  // the stream.
  ASSERT_EQ(2, write(sv[1], "ab", 2));
  close(sv[1]);
  unsigned char b[4];
  // A long timeout: the closed peer must end the wait, not the clock.
  EXPECT_NE(0, wire_recv_exact(wire_line{sv[0]}, b, 4, 600000));
  // Writing to a closed peer raises SIGPIPE, which by default ends the process; here the send has
  // to come back with an error instead.
  EXPECT_NE(0, wire_send_u32(wire_line{sv[0]}, 1, 1000));
  close(sv[0]);
}

TEST(WireSocket, TimeoutBoundsEachWait) {
  int sv[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
  unsigned char b[1];
  EXPECT_NE(0, wire_recv_exact(wire_line{sv[0]}, b, 1, 50));
  close(sv[0]);
  close(sv[1]);
}

// An interval timer whose signal interrupts every wait (no SA_RESTART).
class SignalStorm {
 public:
  SignalStorm() {
    struct sigaction sa {};
    // The handler does nothing but must exist: an ignored signal would not interrupt a wait, and
    // the default action of SIGALRM ends the process.
    sa.sa_handler = [](int) {};
    sigaction(SIGALRM, &sa, &old_);
    struct itimerval it {};
    it.it_interval.tv_usec = 2000;
    // The first signal comes after 2 ms and the interval repeats it. With it_value at zero the
    // timer would not start at all.
    it.it_value.tv_usec = 2000;
    setitimer(ITIMER_REAL, &it, nullptr);
  }
  ~SignalStorm() {
    struct itimerval it {};
    // An all-zero value disarms the timer, so no new signal comes while the handler is being
    // replaced.
    setitimer(ITIMER_REAL, &it, nullptr);
    // Ignoring the signal first discards one still pending (valgrind may
    // deliver it late), which the restored default action would die of.
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    sigaction(SIGALRM, &ign, nullptr);
    sigaction(SIGALRM, &old_, nullptr);
  }

 private:
  struct sigaction old_ {};
};

TEST(Plat, SignalsDoNotEndAWait) {
  int sv[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
  std::thread late([&] {
    // The signals go to the waiting thread.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // The 100 ms outlast the 60 ms poll below, so that poll sees a silent peer, and the receive
    // after it is already waiting when the bytes come.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(4, write(sv[1], "data", 4));
  });
  unsigned char b[4];
  {
    SignalStorm storm;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(0, plat_poll1(sv[0], 1, 60)) << "a silent peer still times out";
    // About thirty signals fall into the 60 ms. A wait ended by the first would return after some
    // 2 ms, and one that started its full time again after each would not end; 55 leaves a little
    // room for rounding.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(55)) << "the wait ran its whole time";
    EXPECT_EQ(0, wire_recv_exact(wire_line{sv[0]}, b, 4, 5000)) << "the late bytes are received";
  }
  late.join();
  EXPECT_EQ(0, memcmp(b, "data", 4));
  close(sv[0]);
  close(sv[1]);
}

TEST(Plat, PollReportsReadiness) {
  int sv[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
  EXPECT_EQ(0, plat_poll1(sv[0], 1, 10));
  // The mask and the result use the same bits, 1 for readable and 2 for writable. An empty socket
  // can be written but not read, and after one byte arrives both bits are set, giving 3.
  EXPECT_EQ(2, plat_poll1(sv[0], 2, 10));
  ASSERT_EQ(1, write(sv[1], "x", 1));
  EXPECT_EQ(3, plat_poll1(sv[0], 3, 10));
  close(sv[0]);
  close(sv[1]);
  EXPECT_EQ(0, plat_poll1(sv[0], 1, 10)) << "an invalid descriptor reports nothing";
}

}  // namespace
