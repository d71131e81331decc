// A connection's requests, replies and time bounds, driven by its event loop.
#include "connection.h"

#include <errno.h>
#include <sys/epoll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace orva3srv {
namespace {

// Drives one client socket as a state machine that does not block on it. ready() records
// readiness, run() alternates between cutting a request out of in_ and sending its reply, and
// check_time() enforces the time bounds and ends delays. One reply is active at a time, so further
// requests wait in in_ until it is done. A reply goes out as head, then file bytes, then zeros,
// and sent_ counts them all for the faults, the turn limit and the log.
constexpr unsigned char k_scramble = 0xA5;
constexpr size_t k_in_start = 4096;           // receive buffer; grows for long strings
constexpr size_t k_buffered_piece = 256 << 10;  // file data through buf_, for send faults

// Monotonic, so a change of the wall clock does not distort logged durations.
double steady_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
}

}  // namespace

connection::connection(int fd, std::string peer, const options &opt, const root_fs &fs, const server_log &log,
                       long long now_ms)
    : fd_(fd), peer_(std::move(peer)), opt_(opt), log_(log), s_(opt, fs), in_(k_in_start),
      quiet_since_(now_ms) {}

connection::~connection() {
  // A reply cut short still has logged_ false and gets its line here, marked closed. logged_
  // starts true, so a connection that never sent a request writes none.
  if (!logged_) log_request(true, s_.req_name());
  std::string why;
  switch (end_) {
    case end::idle: why = "idle for " + std::to_string(opt_.idle_timeout_ms) + " ms"; break;
    case end::slow_request: why = "request not whole within " + std::to_string(request_ms()) + " ms"; break;
    case end::not_reading: why = "not reading for " + std::to_string(opt_.send_timeout_ms) + " ms"; break;
    default: break;
  }
  if (!why.empty()) log_.line("closed the connection from " + peer_ + ": " + why);
  ::shutdown(fd_, SHUT_RDWR);
  ::close(fd_);
}

void connection::ready(uint32_t ev) {
  // Hang-ups and errors set both flags so that the next recv or send runs and reports the
  // condition itself. A flag is cleared only when a call would block, because edge-triggered
  // events are not repeated for data left waiting.
  if (ev & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) can_read_ = true;
  if (ev & (EPOLLOUT | EPOLLHUP | EPOLLERR)) can_write_ = true;
}

// An idle timeout of 3000 gives 3000; one of 60000, or 0 for off, gives k_request_ms, 10000.
int connection::request_ms() const {
  return opt_.idle_timeout_ms > 0 && opt_.idle_timeout_ms < k_request_ms ? opt_.idle_timeout_ms : k_request_ms;
}

bool connection::plain() const { return opt_.fault.stall_after < 0 && opt_.fault.close_after < 0 && !scramble_; }

bool connection::run(long long now) {
  yielded_ = false;
  // The limit is tested before a piece is sent, so the last piece of a turn may run past it.
  turn_end_ = sent_ + k_turn_bytes;
  for (;;) {
    if (stalled_) return drain_input(now);
    if (!active_) {
      if (!step_input(now)) return false;
      if (!active_) return true;  // waiting for more of a request
    }
    // check_time() ends a delay and calls run() itself; a full socket waits for ready().
    if (delay_until_ >= 0 || !can_write_) return true;
    out r = send_reply(now);
    if (r == out::over) return false;
    if (r == out::blocked) return true;
    if (r == out::yield) {
      // The socket may still be writable, so no new event would wake this connection; the loop has
      // to see this flag and call run() again.
      yielded_ = true;
      return true;
    }
    // A stall fault also comes back as done, so it must be caught before the reply is taken as
    // finished.
    if (stalled_) continue;
    active_ = false;
    if (!logged_) log_request(rep_.end, s_.req_name());
    if (rep_.end) return false;
    // Set only after the reply is out, so that reply goes unscrambled and the following ones are
    // scrambled.
    if (rep_.scramble) scramble_ = opt_.fault.garbage;
    quiet_since_ = now;
    // Bytes already waiting in in_ get a fresh clock, so time spent sending this reply does not
    // count against the next request.
    if (in_len_ > 0) request_since_ = now;
  }
}

// Cuts the next request out of what arrived, receiving more while the
// socket has it; starts its reply. False when the connection is over.
bool connection::step_input(long long now) {
  for (;;) {
    request r;
    size_t used = 0;
    parsed p = parse_request(in_.data(), in_len_, opt_.max_string, &r, &used);
    if (p == parsed::bad) {
      // start_reply() does not run for a bad request, so the fields log_request() reads are filled
      // here.
      req_action_ = r.action;
      req_began_ = steady_ms();
      req_sent_ = sent_;
      log_request(true, "");
      return false;
    }
    if (p == parsed::whole) {
      // parse_request() reads from the front of in_, so the rest moves there: with 20 bytes held
      // and 8 used, 12 move down.
      std::memmove(in_.data(), in_.data() + used, in_len_ - used);
      in_len_ -= used;
      request_since_ = in_len_ > 0 ? now : -1;
      start_reply(r, now);
      return true;
    }
    if (!can_read_) return true;
    // The longest acceptable request is max_string + 8 bytes, so a buffer at the cap of max_string
    // + 16 cannot fill up with an unfinished one.
    if (in_len_ == in_.size()) in_.resize(std::min(in_.size() * 2, opt_.max_string + 16));
    ssize_t n = recv(fd_, in_.data() + in_len_, in_.size() - in_len_, MSG_DONTWAIT);
    if (n > 0) {
      // Only the first byte starts this clock; later bytes renew quiet_since_ alone, so a
      // dribbling client still runs out of time.
      if (in_len_ == 0) request_since_ = now;
      in_len_ += static_cast<size_t>(n);
      quiet_since_ = now;
      continue;
    }
    if (n == 0) {
      end_ = end::peer;
      return false;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    can_read_ = false;
    return true;
  }
}

void connection::start_reply(const request &r, long long now) {
  req_action_ = r.action;
  req_began_ = steady_ms();
  req_sent_ = sent_;
  s_.handle(r, &rep_);
  logged_ = !opt_.log_requests;
  active_ = true;
  head_off_ = 0;
  file_pos_ = rep_.pos;
  file_left_ = rep_.len;
  zeros_left_ = rep_.zeros;
  buf_off_ = buf_len_ = 0;
  progress_at_ = now;
  // Only the head is scrambled here; file data and zeros are scrambled as send_buffered() loads
  // them.
  if (scramble_)
    for (char &c : rep_.head) c = static_cast<char>(static_cast<unsigned char>(c) ^ k_scramble);
  delay_until_ = rep_.answered && opt_.fault.delay_ms > 0 ? now + opt_.fault.delay_ms : -1;
}

// Sends what the socket takes of the current reply.
connection::out connection::send_reply(long long now) {
  while (head_off_ < rep_.head.size()) {
    size_t done = 0;
    const bool more = file_left_ + zeros_left_ > 0;
    out r = push(reinterpret_cast<const unsigned char *>(rep_.head.data()) + head_off_,
                 rep_.head.size() - head_off_, more, now, &done);
    head_off_ += done;
    if (r != out::done) return r;
    if (stalled_) return out::done;
  }
  if (file_left_ > 0 && plain()) return send_file_plain(now);
  return send_buffered(now);
}

// Sends at most n bytes, as far as the send faults allow: reaching the
// close fault ends the connection, the stall fault stops sending for good.
connection::out connection::push(const unsigned char *p, size_t n, bool more, long long now, size_t *done) {
  *done = 0;
  while (*done < n) {
    size_t allowed = n - *done;
    // The nearer fault limits the piece: with close_after 100, sent_ 90 and 50 bytes left, 10 go
    // out and the next pass finds 0 allowed.
    for (long long at : {opt_.fault.close_after, opt_.fault.stall_after})
      if (at >= 0) allowed = std::min<unsigned long long>(allowed, sent_ >= static_cast<unsigned long long>(at) ? 0 : at - sent_);
    if (allowed == 0) {
      // When both faults are set to the same count, closing wins.
      const bool close_first = opt_.fault.close_after >= 0 &&
                               (opt_.fault.stall_after < 0 || opt_.fault.close_after <= opt_.fault.stall_after);
      if (close_first) return out::over;
      stalled_ = true;
      return out::done;
    }
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that could
    // end the process. MSG_MORE lets the kernel join this piece with the data that follows.
    ssize_t r = ::send(fd_, p + *done, allowed, MSG_NOSIGNAL | MSG_DONTWAIT | (more ? MSG_MORE : 0));
    out why = out::done;
    if (!took(r, now, &why)) return why;
    if (r > 0) *done += static_cast<size_t>(r);
  }
  return out::done;
}

// Accounts for one send call: bytes taken or an interrupted call (true),
// or the end of sending for now (false, with *why: blocked until the
// socket takes more, or over: the peer left, or the file ended early).
bool connection::took(ssize_t r, long long now, out *why) {
  if (r > 0) {
    sent_ += static_cast<unsigned long long>(r);
    progress_at_ = now;
    return true;
  }
  if (r < 0 && errno == EINTR) return true;
  if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    can_write_ = false;
    *why = out::blocked;
  } else {
    *why = out::over;
  }
  return false;
}

connection::out connection::send_file_plain(long long now) {
  while (file_left_ > 0) {
    if (sent_ >= turn_end_) return out::yield;
    // sendfile gets its own offset and leaves the descriptor's position alone, so file_pos_ is
    // advanced by hand below.
    off_t off = static_cast<off_t>(file_pos_);
    ssize_t r = sendfile(fd_, rep_.file, &off, static_cast<size_t>(std::min<uint64_t>(file_left_, 1u << 30)));
    out why = out::done;
    if (r == 0) return out::over;  // the file ended early: it shrank
    if (!took(r, now, &why)) return why;
    if (r > 0) {
      file_pos_ += static_cast<uint64_t>(r);
      file_left_ -= static_cast<uint64_t>(r);
    }
  }
  return send_buffered(now);  // the zeros of an oversized answer, if any
}

// File data and zeros through buf_, so that the send faults apply to them.
connection::out connection::send_buffered(long long now) {
  for (;;) {
    // Refilled only once fully sent; after a blocked or yielded return, sending resumes at
    // buf_off_.
    if (buf_off_ == buf_len_) {
      if (file_left_ + zeros_left_ == 0) return out::done;
      if (buf_.empty()) buf_.resize(k_buffered_piece);
      buf_off_ = 0;
      if (file_left_ > 0) {
        buf_len_ = static_cast<size_t>(std::min<uint64_t>(file_left_, buf_.size()));
        ssize_t r = pread(rep_.file, buf_.data(), buf_len_, static_cast<off_t>(file_pos_));
        // The head has already gone out, so a reply whose file data ends early can only be ended
        // by closing.
        if (r <= 0) return out::over;
        buf_len_ = static_cast<size_t>(r);
        file_pos_ += buf_len_;
        file_left_ -= buf_len_;
      } else {
        buf_len_ = static_cast<size_t>(std::min<uint64_t>(zeros_left_, buf_.size()));
        std::memset(buf_.data(), 0, buf_len_);
        zeros_left_ -= buf_len_;
      }
      // Done once per fill: scrambling at send time would undo itself on bytes retried after a
      // partial send.
      if (scramble_)
        for (size_t i = 0; i < buf_len_; ++i) buf_[i] ^= k_scramble;
    }
    if (sent_ >= turn_end_) return out::yield;
    size_t done = 0;
    out r = push(buf_.data() + buf_off_, buf_len_ - buf_off_, file_left_ + zeros_left_ > 0, now, &done);
    buf_off_ += done;
    if (r != out::done || stalled_) return r;
  }
}

// A stalled connection reads and drops what the client sends until it
// leaves (or stays silent for the idle bound).
bool connection::drain_input(long long now) {
  unsigned char sink[4096];
  // Reads until the socket would block, since otherwise no new edge would report later input or
  // the peer leaving.
  while (can_read_) {
    ssize_t n = recv(fd_, sink, sizeof sink, MSG_DONTWAIT);
    if (n > 0) {
      quiet_since_ = now;
    } else if (n == 0) {
      end_ = end::peer;
      return false;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      can_read_ = false;
    } else if (errno != EINTR) {
      return false;
    }
  }
  return true;
}

bool connection::check_time(long long now) {
  if (active_ && !stalled_) {
    if (delay_until_ >= 0) {
      if (now < delay_until_) return true;
      delay_until_ = -1;
      // The send timeout counts from the end of the delay, not from the request.
      progress_at_ = now;
      return run(now);
    }
    if (now - progress_at_ >= (opt_.send_timeout_ms > 0 ? opt_.send_timeout_ms : k_request_ms)) {
      end_ = end::not_reading;
      return false;
    }
    return true;
  }
  // Reached only between replies or when stalled, so a client quietly taking a long reply is not
  // idle.
  if (opt_.idle_timeout_ms > 0 && now - quiet_since_ >= opt_.idle_timeout_ms) {
    end_ = end::idle;
    return false;
  }
  if (!stalled_ && request_since_ >= 0 && in_len_ > 0 && now - request_since_ >= request_ms()) {
    end_ = end::slow_request;
    return false;
  }
  return true;
}

void connection::log_request(bool closed, const std::string &name) {
  // Set even when logging is off, so neither run() nor the destructor tries the same request
  // again.
  logged_ = true;
  if (!opt_.log_requests) return;
  char tail[64];
  std::snprintf(tail, sizeof tail, " %llu %.3f ms%s", sent_ - req_sent_, steady_ms() - req_began_,
                closed ? " (closed)" : "");
  std::string line = peer_;
  line.append(" ").append(action_name(req_action_)).append(" ");
  line.append(name.empty() ? std::string("-") : quoted(name)).append(tail);
  log_.line(line);
}

}  // namespace orva3srv
