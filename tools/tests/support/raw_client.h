// A test client that speaks raw bytes to a server on a loopback address
// (127.0.0.1 unless told otherwise), with a bounded wait on every receive.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orva3test {

class raw_client {
 public:
  explicit raw_client(int port, int timeout_ms = 3000, const char *address = "127.0.0.1");
  ~raw_client();
  raw_client(const raw_client &) = delete;
  raw_client &operator=(const raw_client &) = delete;

  bool ok() const { return fd_ >= 0; }
  bool send_bytes(const void *p, size_t n);
  bool send_u32(uint32_t v);
  bool send_u64(uint64_t v);
  bool send_string(const std::string &s);
  bool recv_bytes(void *p, size_t n);
  bool recv_u32(uint32_t *v);
  bool recv_u64(uint64_t *v);
  bool recv_string(std::string *s, uint32_t max = 1u << 24);
  // Sends Handshake and returns the greeting ("" on failure).
  std::string handshake();
  // True when the server has closed the connection (within the timeout).
  bool closed_by_peer();

 private:
  int fd_ = -1;
};

}  // namespace orva3test
