// Test helpers for driving the client over the scripted transport.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "loopback_peer.h"
#include "orva3c.h"

// Returns the client to its starting condition: no connection, real
// sockets, default configuration.
inline void reset_client() {
  orva3c_disconnect();
  orva3c_fake_reset();
  orva3c_config("timeout_ms", nullptr);
  orva3c_config("max_string", nullptr);
  orva3c_config("max_read", nullptr);
  orva3c_config("auto_open", nullptr);
  orva3c_config("reconnect", nullptr);
  orva3c_config("readahead", nullptr);
}

// Appends bytes to the fake transport's script of server bytes.
inline void feed(std::string_view bytes) {
  ASSERT_EQ(0, orva3c_fake_server_bytes(reinterpret_cast<const unsigned char *>(bytes.data()),
                                        static_cast<int>(bytes.size())));
}

// Everything the client has sent over the fake so far.
inline std::string captured() {
  std::string out(1 << 20, '\0');
  int n = orva3c_fake_client_bytes(reinterpret_cast<unsigned char *>(out.data()),
                                   static_cast<int>(out.size()));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

class client_test : public ::testing::Test {
 protected:
  void SetUp() override { reset_client(); }
  void TearDown() override { reset_client(); }

  // Installs the fake, connects with greeting, and empties the capture of
  // the handshake so a test sees only its own requests.
  int connect_fake(std::string_view greeting, std::string_view then = {}) {
    orva3c_use_fake();
    feed(wirebytes::str(greeting));
    if (!then.empty()) feed(then);
    return orva3c_connect("10.0.0.1", 3320, 0);
  }

  // The capture with the 4-byte handshake request removed.
  static std::string requests() { return captured().substr(4); }
};
