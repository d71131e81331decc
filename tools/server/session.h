// One client connection: reads requests and answers them until the client
// closes, stays silent for the idle bound, takes too long to send a request
// or to take a reply, sends something the server does not understand, or
// the server stops.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "conn_io.h"
#include "orva3_server.h"
#include "root_fs.h"
#include "server_log.h"

namespace orva3srv {

class session {
 public:
  // peer names the client in log lines ("127.0.0.1:40312").
  session(int fd, std::string peer, const options &opt, const root_fs &fs, const server_log &log,
          const std::atomic<bool> &stop)
      : io_(fd, opt.fault, opt.idle_timeout_ms, opt.send_timeout_ms, stop), peer_(std::move(peer)), opt_(opt), fs_(fs),
        log_(log) {}
  ~session();
  session(const session &) = delete;
  session &operator=(const session &) = delete;

  void run();

 private:
  void log_end() const;
  bool serve_one(int32_t action);
  bool on_handshake();
  bool on_list(int32_t action);
  bool on_open_file();
  bool on_size();
  bool on_read_at();
  bool on_seek();
  bool on_read();
  bool on_subtitle();
  bool send_range(uint64_t pos, uint64_t n);
  bool send_buffered(uint64_t pos, uint64_t n);
  void close_file();

  conn_io io_;
  std::string peer_;
  const options &opt_;
  const root_fs &fs_;
  const server_log &log_;
  std::unique_ptr<unsigned char[]> buf_;  // file data for connections with send faults
  std::string req_name_;  // the name the current request is about, for its log line
  std::string file_name_;  // full name of the open file
  std::string current_;   // folder of the last successful OpenFolder ("" = root)
  int file_ = -1;         // the open file
  uint64_t file_size_ = 0;
  uint64_t cursor_ = 0;   // position for Read, set by Seek
};

}  // namespace orva3srv
