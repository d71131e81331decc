// One client connection: reads requests and answers them until the client
// closes, sends something the server does not understand, or the server
// stops.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "conn_io.h"
#include "orva3_server.h"
#include "root_fs.h"

namespace orva3srv {

class session {
 public:
  session(int fd, const options &opt, const root_fs &fs, const std::atomic<bool> &stop)
      : io_(fd, opt.fault, stop), opt_(opt), fs_(fs) {}
  ~session();
  session(const session &) = delete;
  session &operator=(const session &) = delete;

  void run();

 private:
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
  void close_file();

  conn_io io_;
  const options &opt_;
  const root_fs &fs_;
  std::string current_;   // folder of the last successful OpenFolder ("" = root)
  int file_ = -1;         // the open file
  uint64_t file_size_ = 0;
  uint64_t cursor_ = 0;   // position for Read, set by Seek
};

}  // namespace orva3srv
