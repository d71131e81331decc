// Shared helpers of the "orva" backend tests: state reset, scripted server
// bytes, folder replies and direct page records.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "loopback_peer.h"
#include "nubex.h"
#include "nubex_internal.h"
#include "orva3c.h"
#include "orva_backend.h"

namespace orva_test {

inline void reset_everything() {
  nubex_reset();
  orva3c_disconnect();
  orva3c_fake_reset();
}

// Every test starts with an empty registry and no connection.
class backend_test : public ::testing::Test {
 protected:
  void SetUp() override {
    // Naming the descriptor also links the backend's unit into a program
    // built from the static archive.
    ASSERT_STREQ("orva", g_orva.id);
    reset_everything();
  }
  void TearDown() override { reset_everything(); }
};

// A test running over the scripted transport.
class fake_test : public backend_test {
 protected:
  void SetUp() override {
    backend_test::SetUp();
    orva3c_use_fake();
  }
};

inline void feed(const std::string &bytes) {
  ASSERT_EQ(0, orva3c_fake_server_bytes(reinterpret_cast<const unsigned char *>(bytes.data()),
                                        static_cast<int>(bytes.size())));
}

inline std::string sent() {
  std::string out(1 << 20, '\0');
  int n = orva3c_fake_client_bytes(reinterpret_cast<unsigned char *>(out.data()),
                                   static_cast<int>(out.size()));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

// A folder reply of n items named f<i> with full names <parent>/f<i>.
inline std::string folder_json(int n, const std::string &parent) {
  std::string s = "[";
  for (int i = 0; i < n; i++) {
    if (i) s += ",";
    std::string name = "f" + std::to_string(i);
    s += "{\"Name\":\"" + name + "\",\"FullName\":\"" + parent + "/" + name + "\"}";
  }
  return s + "]";
}

inline std::string handshake_request() { return wirebytes::action(3320); }
inline std::string folders_request() { return wirebytes::action(5); }
inline std::string open_folder_request(const std::string &path) {
  return wirebytes::action(6) + wirebytes::str(path);
}

// The context of the registered "orva" backend, or null.
inline orva_ctx *registered_ctx() {
  const nubex_backend *b = nubex__find("orva");
  return b ? static_cast<orva_ctx *>(b->ctx) : nullptr;
}

// A page record with its own blank slots, for calling the list callback
// directly.
struct page_buf {
  std::vector<nubex_item> slots;
  nubex_page page{};
  explicit page_buf(size_t cap, const char *cursor = nullptr) : slots(cap) {
    for (nubex_item &it : slots) {
      it = nubex_item{};
      it.struct_size = NUBEX_ITEM_V1_SIZE;
      it.size = -1;
      it.mtime_ms = -1;
    }
    page.struct_size = NUBEX_PAGE_V1_SIZE;
    page.cursor = cursor;
    page.items = slots.data();
    page.cap = cap;
  }
};

}  // namespace orva_test
