// Out-of-memory paths of the client, reached through the allocator seam.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client_fixture.h"
#include "client_state.h"
#include "items.h"

namespace {

// The record the orva3c_* functions work on.
client &rec = orva::default_client();

// From construction on, n allocations through the library's allocator seam
// succeed and every later one fails, until destruction.
struct fail_after {
  explicit fail_after(long n) { mem_test_arm(n, true); }
  ~fail_after() { mem_test_disarm(); }
};

class OutOfMemory : public client_test {};

// Whatever allocation fails, a split either succeeds whole or fails with
// "out of memory" leaving no item: the list takes its elements together,
// after every block it needs (the texts are written later, on demand).
TEST_F(OutOfMemory, SplitSucceedsWholeOrLeavesNoItem) {
  const std::vector<std::string> want = {"{\"a\":1}", "[2,3]", "\"x\"", "4", "{\"b\":{\"c\":null}}"};
  std::string reply = "[";
  for (size_t i = 0; i < want.size(); i++) reply += (i ? "," : "") + want[i];
  reply += "]";
  long failures = 0;
  for (long k = 0; k < 200; k++) {
    int rc;
    {
      fail_after guard(k);
      rc = split_items(rec, reply.c_str());
    }
    if (rc == 0) {
      ASSERT_EQ(static_cast<int>(want.size()), rec.nitems) << "allowing " << k;
      for (int i = 0; i < rec.nitems; i++) EXPECT_EQ(want[i], orva3c_item_json(i));
      break;
    }
    ASSERT_EQ(ORVA3C_E_NOMEM, rc);
    EXPECT_STREQ("out of memory", orva3c_last_error());
    EXPECT_EQ(0, rec.nitems) << "allowing " << k;
    EXPECT_EQ(nullptr, item_value(rec, 0));
    if (rec.listing) {
      EXPECT_EQ(reply, rec.listing) << "the reply is kept as received";
    }
    failures++;
  }
  EXPECT_GE(failures, 4) << "the copy, the parse and the list's blocks can each fail";
  clear_items(rec);
}

// An item's text is written when it is first asked for; when that cannot
// be done the call answers an empty text and records "out of memory", and
// a later call, with memory again, answers the text.
TEST_F(OutOfMemory, ItemTextWrittenOnDemand) {
  ASSERT_EQ(0, split_items(rec, "[{\"a\":[1, 2]}, \"b\"]"));
  {
    fail_after guard(0);
    EXPECT_STREQ("", orva3c_item_json(0));
  }
  EXPECT_EQ(ORVA3C_E_NOMEM, orva3c_last_code());
  EXPECT_STREQ("out of memory", orva3c_last_error());
  EXPECT_EQ(nullptr, rec.items[0]) << "no half-written text is kept";
  EXPECT_STREQ("{\"a\":[1,2]}", orva3c_item_json(0));
  {
    fail_after guard(0);
    EXPECT_STREQ("{\"a\":[1,2]}", orva3c_item_json(0)) << "a written text needs no memory";
  }
  clear_items(rec);
}

TEST_F(OutOfMemory, ScriptThatCannotGrow) {
  orva3c_use_fake();
  const unsigned char b[4] = {1, 2, 3, 4};
  {
    fail_after guard(0);
    EXPECT_EQ(ORVA3C_E_NOMEM, orva3c_fake_server_bytes(b, 4));
  }
  EXPECT_STREQ("out of memory", orva3c_last_error());
  EXPECT_EQ(0, orva3c_fake_server_bytes(b, 4));
}

TEST_F(OutOfMemory, CaptureThatCannotGrowFailsTheSend) {
  orva3c_use_fake();
  feed(wirebytes::str("OK"));
  {
    fail_after guard(0);
    EXPECT_EQ(ORVA3C_E_IO, orva3c_connect("h", 1, 0));
  }
  EXPECT_STREQ("handshake send failed", orva3c_last_error());
}

TEST_F(OutOfMemory, ReplyThatCannotBeAllocatedStaysUnread) {
  orva3c_use_fake();
  feed(wirebytes::str("OK") + wirebytes::str("OK"));
  {
    fail_after guard(1);  // the capture may grow, the reply may not
    EXPECT_EQ(ORVA3C_E_NOMEM, orva3c_connect("h", 1, 0));
  }
  EXPECT_STREQ("out of memory", orva3c_last_error());
  EXPECT_EQ(0, orva3c_is_connected());
  // The body was left in the stream: it is read as the next length.
  EXPECT_NE(2, orva3c_connect("h", 1, 0));
}

TEST_F(OutOfMemory, ConnectionDescriptionNeedsNoHeap) {
  ASSERT_EQ(2, connect_fake("OK"));
  const char *text;
  {
    fail_after guard(0);
    text = orva3c_server_info_json();
  }
  std::string info = text;
  EXPECT_EQ("{\"dialect\":\"cli\",\"dialect_id\":2,\"version\":0,\"platform\":\"\",\"host\":\"10.0.0.1\","
            "\"port\":3320,\"connected\":true}",
            info);
}

}  // namespace

