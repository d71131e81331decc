// A link simulator: a TCP relay on loopback that forwards every connection
// to one fixed address, holding each chunk for a fixed delay and pacing each
// direction to a fixed rate, so that a client and a server on one machine
// see a slow, distant link between them. Used by `orva3 relay`, by the tests
// and in-process by the benchmarks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace orva3relay {

struct options {
  std::string listen_bind = "127.0.0.1";  // IPv4 address to listen on
  int listen_port = 0;                    // 0 picks a free port
  std::string to_host = "127.0.0.1";      // where every connection goes (IPv4 or a name)
  int to_port = 0;
  int delay_ms = 0;                       // each chunk is held this long, in each direction
  double rate_mbit = 0;                   // each direction's rate in Mbit/s; 0 is unlimited
  long long burst_bytes = 0;              // each direction's first bytes that skip the rate, as a
                                          // shaper's burst allowance lets them (0: none)
  int max_connections = 64;               // further connections are closed at once
  int connect_timeout_ms = 5000;          // bound on reaching the target
};

// Counters over the relay's life.
struct stats {
  long long accepted = 0;   // connections accepted
  long long active = 0;     // connections open now (both sockets held)
  long long bytes_up = 0;   // bytes forwarded client -> target
  long long bytes_down = 0; // bytes forwarded target -> client
};

class relay {
 public:
  relay();
  ~relay();  // stops the relay
  relay(const relay &) = delete;
  relay &operator=(const relay &) = delete;

  // Resolves the target once, binds, listens and starts the accept thread.
  // On failure returns false with a one-line reason in *err.
  bool start(const options &opt, std::string *err);
  // The port actually listened on (after start).
  int port() const;
  stats counters() const;
  // Closes the listener and every connection, and joins all threads.
  void stop();

 private:
  struct impl;
  std::unique_ptr<impl> p_;
};

}  // namespace orva3relay
