// The scripted in-memory transport and its controls.
#include <gtest/gtest.h>

#include <string>

#include "client_fixture.h"
#include "wire.h"
#include "client_state.h"
#include "fake_transport.h"

namespace {

// The record the orva3c_* functions work on.
client &rec = orva::default_client();

// The fake transport is a pair of in-memory streams: feed adds server bytes that fake_recv
// consumes, and fake_send adds client bytes that captured() reads back. Most tests call fake_recv
// and fake_send on rec.fake directly; the last two run a client connection over them. The fake
// must be installed before anything is fed, and installing it empties the capture. A failure
// counter governs receives but not sends.
class FakeTransport : public client_test {};

TEST_F(FakeTransport, FeedNeedsInstalledFake) {
  const unsigned char b[2] = {1, 2};
  EXPECT_EQ(ORVA3C_E_STATE, orva3c_fake_server_bytes(b, 2));
  EXPECT_STREQ("fake transport not installed", orva3c_last_error());
  EXPECT_EQ(0, orva3c_use_fake());
  // The record is switched by pointing io at the fake's hook table; a null io means real sockets.
  // The buffers are in rec.fake, apart from the table.
  EXPECT_EQ(&g_fio, rec.io);
  EXPECT_EQ(0, orva3c_fake_server_bytes(b, 2));
}

TEST_F(FakeTransport, FeedArgumentChecks) {
  const unsigned char b[1] = {1};
  // Argument checks come before the installed check.
  EXPECT_EQ(ORVA3C_E_ARG, orva3c_fake_server_bytes(nullptr, 0));
  EXPECT_STREQ("bad fake bytes", orva3c_last_error());
  orva3c_use_fake();
  EXPECT_EQ(ORVA3C_E_ARG, orva3c_fake_server_bytes(b, -1));
  EXPECT_EQ(ORVA3C_E_ARG, orva3c_last_code());
  // A marker text goes in first, so that a success path which cleared or replaced the error would
  // show.
  set_error(rec, 0, "x");
  EXPECT_EQ(0, orva3c_fake_server_bytes(b, 0));
  EXPECT_STREQ("x", orva3c_last_error()) << "success records nothing";
}

TEST_F(FakeTransport, FeedsFormOneStream) {
  orva3c_use_fake();
  feed("\x01\x02");
  feed("\x03\x04");
  unsigned char b[3];
  // This receive crosses the border between the two feeds: 1 and 2 come from the first, 3 from the
  // second, and 4 is left for the next call.
  ASSERT_EQ(0, fake_recv(&rec.fake, b, 3, 0));
  EXPECT_EQ(0, memcmp(b, "\x01\x02\x03", 3));
  ASSERT_EQ(0, fake_recv(&rec.fake, b, 1, 0));
  EXPECT_EQ(4, b[0]);
}

TEST_F(FakeTransport, ShortScriptIsPaddedThenFails) {
  orva3c_use_fake();
  feed("abc");
  unsigned char b[8];
  // The non-zero fill proves that the zeros found later were written by the receive.
  memset(b, 0x55, sizeof b);
  // Eight bytes are asked for and three are left, so the other five are filled with zeros and the
  // call succeeds. Only a receive that finds the script empty fails.
  ASSERT_EQ(0, fake_recv(&rec.fake, b, 8, 0));
  EXPECT_EQ(0, memcmp(b, "abc\0\0\0\0\0", 8));
  EXPECT_EQ(-1, fake_recv(&rec.fake, b, 1, 0));
}

TEST_F(FakeTransport, NegativeCounterFailsWithoutConsuming) {
  orva3c_use_fake();
  feed("wxyz");
  // A negative counter fails receives until it is set again; 0 lets them all through.
  orva3c_fake_fail_after(-1);
  unsigned char b[4] = {9, 9, 9, 9};
  EXPECT_EQ(-1, fake_recv(&rec.fake, b, 4, 0));
  EXPECT_EQ(9, b[0]);
  EXPECT_EQ(0, fake_send(&rec.fake, reinterpret_cast<const unsigned char *>("s"), 1, 0)) << "sends still work";
  EXPECT_EQ("s", captured());
  orva3c_fake_fail_after(0);
  ASSERT_EQ(0, fake_recv(&rec.fake, b, 4, 0));
  EXPECT_EQ(0, memcmp(b, "wxyz", 4));
}

TEST_F(FakeTransport, PositiveCounterLetsThatManyThrough) {
  orva3c_use_fake();
  feed("abcdef");
  orva3c_fake_fail_after(2);
  unsigned char b[1];
  EXPECT_EQ(0, fake_recv(&rec.fake, b, 1, 0));
  EXPECT_EQ(0, fake_recv(&rec.fake, b, 1, 0));
  // "a" and "b" used up the two allowed receives. The failing ones consume nothing, which is why
  // "c" comes next once the counter is cleared.
  EXPECT_EQ(-1, fake_recv(&rec.fake, b, 1, 0));
  EXPECT_EQ(-1, fake_recv(&rec.fake, b, 1, 0)) << "stays failing until set again";
  orva3c_fake_fail_after(0);
  ASSERT_EQ(0, fake_recv(&rec.fake, b, 1, 0));
  EXPECT_EQ('c', b[0]);
}

TEST_F(FakeTransport, CaptureReadsAreNotConsuming) {
  orva3c_use_fake();
  fake_send(&rec.fake, reinterpret_cast<const unsigned char *>("hello"), 5, 0);
  unsigned char out[8];
  EXPECT_EQ(0, orva3c_fake_client_bytes(out, 0));
  EXPECT_EQ(-1, orva3c_fake_client_bytes(out, -1));
  EXPECT_EQ(-1, orva3c_fake_client_bytes(nullptr, 4));
  EXPECT_EQ(3, orva3c_fake_client_bytes(out, 3));
  EXPECT_EQ(5, orva3c_fake_client_bytes(out, 8));
  // The same five bytes come back, since each call copies from the start of the capture.
  EXPECT_EQ(5, orva3c_fake_client_bytes(out, 8));
  EXPECT_EQ(0, memcmp(out, "hello", 5));
}

TEST_F(FakeTransport, CaptureGrowsByDoubling) {
  orva3c_use_fake();
  std::string big(4097, 'q');
  fake_send(&rec.fake, reinterpret_cast<const unsigned char *>(big.data()), big.size(), 0);
  // 4097 is one byte more than 4096 holds, so the next doubling gives 8192. Growing to the exact
  // size would give 4097.
  EXPECT_EQ(8192u, fake_capture_capacity(rec));
  EXPECT_EQ(big, captured());
}

TEST_F(FakeTransport, UseRealKeepsBuffersResetEmptiesThem) {
  orva3c_use_fake();
  fake_send(&rec.fake, reinterpret_cast<const unsigned char *>("ab"), 2, 0);
  orva3c_use_real();
  EXPECT_EQ(nullptr, rec.io);
  EXPECT_EQ("ab", captured());
  orva3c_use_fake();
  EXPECT_EQ("", captured()) << "installing empties the capture";
  fake_send(&rec.fake, reinterpret_cast<const unsigned char *>("ab"), 2, 0);
  // The counter is set away from 0 so that the reset can be seen to clear it.
  orva3c_fake_fail_after(-1);
  orva3c_fake_reset();
  EXPECT_EQ(nullptr, rec.io);
  EXPECT_EQ("", captured());
  EXPECT_EQ(0, fake_fail_counter(rec));
}

TEST_F(FakeTransport, ConnectStartsWithHandshakeAction) {
  ASSERT_EQ(2, connect_fake("OK"));
  std::string cap = captured();
  EXPECT_EQ(std::string("\x00\x00\x0c\xf8", 4), cap);
  EXPECT_EQ(1, rec.sock);
  EXPECT_EQ(1, rec.fake_mode);
  // The connection survives leaving the fake, as documented.
  orva3c_use_real();
  EXPECT_EQ(1, orva3c_is_connected());
}

TEST_F(FakeTransport, FailureEndsTheConnectionAndNeverReconnects) {
  ASSERT_EQ(0, orva3c_config("reconnect", "3"));
  ASSERT_EQ(2, connect_fake("OK"));
  const size_t before = captured().size();
  // The script held just the handshake reply, so the request is sent but its answer finds no bytes
  // and the receive fails.
  EXPECT_EQ(ORVA3C_E_IO, orva3c_folders());
  EXPECT_EQ(0, orva3c_is_connected());
  EXPECT_EQ(-1, rec.sock);
  EXPECT_EQ(0, rec.fake_mode);
  // The four extra bytes are the folders action. A reconnect, which the setting of 3 would
  // otherwise allow, would add at least another four-byte handshake action.
  EXPECT_EQ(before + 4, captured().size()) << "the request once, no handshake after it";
}

}  // namespace
