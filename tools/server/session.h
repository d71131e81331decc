// The protocol state of one client connection (the current folder, the
// open file and its cursor) and the answer to each request, as bytes to
// send; the event loop that owns the connection sends them.
#pragma once

#include <cstdint>
#include <string>

#include "orva3_server.h"
#include "request.h"
#include "root_fs.h"

namespace orva3srv {

// What goes back for one request, in this order: `head`, then `len` bytes
// of the open file `file` from `pos`, then `zeros` zero bytes.
struct reply {
  bool answered = false;   // something is sent back (the delay fault applies)
  bool end = false;        // the connection ends once this is sent
  bool scramble = false;   // the garbage fault starts after this reply
  std::string head;
  int file = -1;           // not owned: the session's open file
  uint64_t pos = 0, len = 0;
  uint64_t zeros = 0;
  uint64_t size() const { return head.size() + len + zeros; }
};

class session {
 public:
  session(const options &opt, const root_fs &fs) : opt_(opt), fs_(fs) {}
  ~session() { close_file(); }
  session(const session &) = delete;
  session &operator=(const session &) = delete;

  void handle(const request &r, reply *out);
  // The name the last request was about ("" when none), for its log line.
  const std::string &req_name() const { return req_name_; }

 private:
  void on_list(const request &r, reply *out);
  void on_open_file(const request &r, reply *out);
  void on_read_at(const request &r, reply *out);
  void on_read(const request &r, reply *out);
  void on_subtitle(const request &r, reply *out);
  bool put_range(uint64_t pos, uint64_t n, reply *out) const;
  void close_file();

  const options &opt_;
  const root_fs &fs_;
  std::string req_name_;
  std::string file_name_;  // full name of the open file
  std::string current_;    // folder of the last successful OpenFolder ("" = root)
  int file_ = -1;          // the open file
  uint64_t file_size_ = 0;
  uint64_t cursor_ = 0;    // position for Read, set by Seek
};

}  // namespace orva3srv
