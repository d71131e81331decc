// The reference ORVA v3 server: serves one directory of real files over TCP
// from a few event-loop threads (non-blocking sockets, file data sent
// straight from the kernel). Used by the `orva3 serve` command and started
// in-process by the tests and benchmarks.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace orva3srv {

// Which greeting the server answers the handshake with; "cli" also changes
// the OpenFile reply (the file's length, 0 for no such file).
enum class dialect { core, cli, store };

// Parses "core", "cli" or "store"; false for anything else.
bool parse_dialect(const std::string &text, dialect *out);
const char *dialect_name(dialect d);

// Misbehaviour on purpose, for tests and for hosts that want to see their
// error handling. Byte counts are over everything the server sends on one
// connection; a negative count is off.
struct faults {
  long long stall_after = -1;  // stop sending after N bytes, keep the socket open
  long long close_after = -1;  // close the connection after N bytes
  bool oversize_read = false;  // a Read reply announces one byte more than asked
  bool garbage = false;        // every reply after the handshake is scrambled
  int delay_ms = 0;            // wait this long before each reply
  int thread_failures = 0;     // the first N server threads cannot be created
};

struct options {
  std::string root;                 // directory to serve
  std::string bind = "127.0.0.1";   // IPv4 or IPv6 literal to listen on; "::" takes both families
  int port = 0;                     // 0 picks a free port
  dialect dia = dialect::core;
  faults fault;
  size_t max_string = 65536;        // longest request string accepted
  uint32_t max_count = 64u << 20;   // largest ReadAt/Read count accepted
  int max_connections = 64;         // further connections are closed at once, with a log line
  int idle_timeout_ms = 60000;      // a connection silent this long is closed; <= 0 never
  int send_timeout_ms = 30000;      // a client that takes none of a reply for this long is closed
  int threads = 0;                  // event-loop threads; 0: one per CPU, at most 16
  bool log_requests = false;        // one log line per request
  // Receives every log line (warnings, refused and closed connections, and
  // requests when log_requests is set), without a newline and with control
  // bytes escaped. Called from the server's threads, one call at a time.
  // Empty: lines go to stderr.
  std::function<void(const std::string &)> log;
};

class server {
 public:
  server();
  ~server();  // stops the server
  server(const server &) = delete;
  server &operator=(const server &) = delete;

  // Binds, listens and starts the threads. On failure returns false with a
  // one-line reason in *err.
  bool start(const options &opt, std::string *err);
  // The port actually listened on (after start).
  int port() const;
  // Number of connections accepted so far.
  long long accepted() const;
  // Closes the listener and every connection, and joins all threads.
  void stop();

 private:
  struct impl;
  std::unique_ptr<impl> p_;
};

}  // namespace orva3srv
