// One event-loop thread of the server: an epoll set of the connections the
// listener hands it, each driven as far as its socket allows, and a scan
// of their time bounds every tick.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "connection.h"
#include "orva3_server.h"
#include "root_fs.h"
#include "server_log.h"
#include "unique_fd.h"

namespace orva3srv {

class worker {
 public:
  // How often the time bounds of every connection are looked at.
  static constexpr int k_tick_ms = 50;

  // open counts the server's connections; a connection's end takes one off.
  worker(const options &opt, const root_fs &fs, const server_log &log, std::atomic<int> &open);
  ~worker();  // stops and joins
  worker(const worker &) = delete;
  worker &operator=(const worker &) = delete;

  // Starts the thread; false (with the reason) when there is none.
  bool start(std::string *err);
  // Hands over an accepted socket (non-blocking); from any thread.
  void add(int fd, std::string peer);
  // Ends the loop and closes every connection.
  void stop();

 private:
  void loop();
  void take_new(long long now);
  void drop(connection *c);
  long long next_wait(long long now) const;

  const options &opt_;
  const root_fs &fs_;
  const server_log &log_;
  std::atomic<int> &open_;
  unique_fd ep_, wake_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::pair<int, std::string>> incoming_;  // guarded by mu_
  std::unordered_map<connection *, std::unique_ptr<connection>> conns_;  // the loop's own
  std::vector<connection *> again_;  // yielded in the last turn, to run again
  std::thread thread_;
};

}  // namespace orva3srv
