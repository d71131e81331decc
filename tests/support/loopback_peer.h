// A scripted TCP peer on 127.0.0.1 for tests: it accepts connections one
// after another and runs a test-supplied session on each.
#pragma once

#include <atomic>
#include <cstdint>
#include <sys/socket.h>

#include <functional>
#include <string>
#include <string_view>
#include <thread>

// Builders of the byte forms the protocol uses (big-endian).
namespace wirebytes {
std::string u32(uint32_t v);
std::string u64(uint64_t v);
std::string action(int32_t code);
std::string str(std::string_view s);  // u32 length + bytes
}  // namespace wirebytes

// One accepted connection as the session sees it. Every read is bounded by
// a few seconds so that a broken test cannot hang.
class peer_conn {
 public:
  explicit peer_conn(int fd) : fd_(fd) {}
  // Reads exactly n bytes; returns fewer when the client closes or stalls.
  std::string read(size_t n);
  // Reads whatever arrives until the client closes or idle_ms pass quietly.
  std::string read_all(int idle_ms = 200);
  bool write(std::string_view bytes);
  // Reads the 4-byte handshake action and answers greeting as a string.
  bool handshake(std::string_view greeting);
  // Reads and drops whatever arrives until the client closes its end;
  // false when it is still open after max_ms.
  bool wait_closed(int max_ms);
  void close();
  int fd() const { return fd_; }

 private:
  int fd_;
};

class loopback_peer {
 public:
  using session = std::function<void(peer_conn &)>;
  // Listens on 127.0.0.1 (or ::1 for AF_INET6) at a free port and serves
  // up to `connections` connections in turn with fn.
  explicit loopback_peer(session fn, int connections = 1, int family = AF_INET);
  ~loopback_peer();
  loopback_peer(const loopback_peer &) = delete;
  loopback_peer &operator=(const loopback_peer &) = delete;

  int port() const { return port_; }
  // False when the address could not be listened on (no IPv6 loopback).
  bool listening() const { return port_ > 0; }
  // Waits until the sessions are over.
  void join();

 private:
  void run(session fn, int connections);
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A port on 127.0.0.1 where nothing listens, held for the holder's life by
// a bound socket that never listens: a connect there is refused, and no
// other server, of this test or one running beside it, can take the port.
// Port 0 picks a free one; a given port is taken over from a server that
// has just stopped.
class held_port {
 public:
  explicit held_port(int port = 0);
  ~held_port();
  held_port(const held_port &) = delete;
  held_port &operator=(const held_port &) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The port of a held_port that lives until the end of the test program:
// nothing ever listens there.
int closed_loopback_port();
