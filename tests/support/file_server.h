// A scripted media server on 127.0.0.1 for the client's integrity tests: it
// serves one in-memory file in a chosen dialect, each connection in its own
// thread, and a test-supplied pacing decides how each reply goes out (at
// once, late, split in two, dribbled, or never). Its threads block
// asynchronous signals, so a test's timer signals reach only the test's own
// threads.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "orva3c.h"

namespace filesrv {

// How one reply goes out.
struct reply_plan {
  int delay_ms = 0;         // wait before the first byte
  int split_delay_ms = -1;  // >= 0: the first half, this long a pause, the rest
  int dribble_ms = 0;       // > 0: one byte at a time, this long apart
  bool stall = false;       // nothing at all; the connection is held until the client closes it
};

// Asked before every reply, from the connection's thread: the action being
// answered (3320 for the handshake) and the connection's number (0 for the
// first one accepted). Must be safe to call from several threads.
using pacing = std::function<reply_plan(int32_t action, int connection)>;

struct options {
  int dialect = ORVA3C_DIALECT_CORE;  // core, cli or store greeting and file access
  std::string content;                // the file that every OpenFile opens
  int port = 0;                       // 0 picks a free port; another is bound again (retried briefly)
  pacing pace;                        // null: every reply at once
};

// The greeting a server of this dialect answers the handshake with.
std::string greeting_for(int dialect);
// n deterministic pseudo-random bytes: a misplaced range never matches.
std::string pattern(size_t n, uint32_t seed = 1);
// The listing every browse action answers with.
extern const char *const k_listing;
// The entry text the tests open the file with.
extern const char *const k_entry;

class file_server {
 public:
  explicit file_server(options opt);  // listens and starts accepting
  ~file_server();                     // stop()
  file_server(const file_server &) = delete;
  file_server &operator=(const file_server &) = delete;

  bool listening() const { return listen_fd_ >= 0; }
  int port() const { return port_; }
  // Connections accepted so far.
  int accepted() const { return accepted_; }
  // The file_json text of every OpenFile received, in order.
  std::vector<std::string> open_requests() const;
  // Closes the listener and every connection and joins all threads.
  void stop();

 private:
  struct conn_thread {
    std::thread t;
    std::atomic<bool> done{false};
  };
  void accept_loop();
  void serve(int fd, int number);
  bool answer(int fd, int32_t action, int number, const std::string &reply);
  bool read_exact(int fd, void *p, size_t n);
  bool write_all(int fd, const char *p, size_t n);
  bool pause(int ms);  // false when stopped meanwhile

  options opt_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::set<int> fds_;
  std::vector<std::string> opens_;
  std::list<conn_thread> conns_;
  std::thread acceptor_;
};

}  // namespace filesrv
