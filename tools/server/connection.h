// One client connection inside an event loop: received bytes cut into
// requests and answered one at a time, replies sent as far as the socket
// takes them without blocking (file data straight from the kernel), the
// fault modes applied on the way out, and the time bounds: a silent
// client, a request that dribbles in, a client that takes no reply bytes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "orva3_server.h"
#include "request.h"
#include "root_fs.h"
#include "server_log.h"
#include "session.h"

namespace orva3srv {

class connection {
 public:
  // The longest a request may take to arrive whole, from its first byte,
  // when the idle timeout is longer or off.
  static constexpr int k_request_ms = 10000;

  // Takes the socket (non-blocking); peer names the client in log lines.
  connection(int fd, std::string peer, const options &opt, const root_fs &fs, const server_log &log,
             long long now_ms);
  ~connection();  // closes the socket, with the connection's last log lines
  connection(const connection &) = delete;
  connection &operator=(const connection &) = delete;

  int fd() const { return fd_; }
  // Readiness reported by the event loop (edge-triggered).
  void ready(uint32_t epoll_events);
  // All the progress the socket allows now; false when the connection is over.
  bool run(long long now_ms);
  // Applies the time bounds and ends a delay; false when the connection is over.
  bool check_time(long long now_ms);
  // When a delayed reply is due to start, or -1.
  long long delay_until() const { return delay_until_; }
  // run() stopped at its share of one turn with the socket still writable:
  // the loop runs it again after the others' events.
  bool yielded() const { return yielded_; }

 private:
  enum class end { none, peer, idle, slow_request, not_reading };
  enum class out { done, blocked, yield, over };
  // What one run() sends at most before the other connections of the
  // loop get their turn.
  static constexpr unsigned long long k_turn_bytes = 4u << 20;

  bool step_input(long long now);
  void start_reply(const request &r, long long now);
  out send_reply(long long now);
  out push(const unsigned char *p, size_t n, bool more, long long now, size_t *done);
  bool took(ssize_t r, long long now, out *why);
  out send_file_plain(long long now);
  out send_buffered(long long now);
  bool drain_input(long long now);
  bool plain() const;
  int request_ms() const;
  void log_request(bool closed, const std::string &name);

  int fd_;
  std::string peer_;
  const options &opt_;
  const server_log &log_;
  session s_;

  std::vector<unsigned char> in_;
  size_t in_len_ = 0;
  bool can_read_ = true, can_write_ = true;
  bool yielded_ = false;
  unsigned long long turn_end_ = 0;  // sent_ at which this turn ends

  reply rep_;
  bool active_ = false;     // rep_ is being sent
  bool logged_ = true;      // the current request's log line is written
  size_t head_off_ = 0;
  uint64_t file_pos_ = 0, file_left_ = 0, zeros_left_ = 0;
  std::vector<unsigned char> buf_;  // file data and zeros for a connection with send faults
  size_t buf_off_ = 0, buf_len_ = 0;

  unsigned long long sent_ = 0;
  bool scramble_ = false, stalled_ = false;
  end end_ = end::none;

  long long quiet_since_;        // the last bytes received, or the last reply done
  long long request_since_ = -1; // the first byte of a request not yet whole
  long long progress_at_ = 0;    // the last reply bytes the socket took
  long long delay_until_ = -1;

  int32_t req_action_ = 0;
  double req_began_ = 0;         // for the request's log line, in ms
  unsigned long long req_sent_ = 0;
};

}  // namespace orva3srv
