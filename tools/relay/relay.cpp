// The relay: an accept thread, and one thread per connection that moves
// bytes both ways through a delay line and a pacer.
#include "relay.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace orva3relay {
namespace {

using steady = std::chrono::steady_clock;
using std::chrono::nanoseconds;

constexpr size_t k_read_size = 64 << 10;        // bytes taken from a socket at a time
constexpr size_t k_queue_slack = 256 << 10;     // queue room beyond what the link holds
constexpr size_t k_unpaced_queue = 16u << 20;   // queue bound without a rate

// Owns a descriptor.
struct fd_owner {
  int fd = -1;
  fd_owner() = default;
  explicit fd_owner(int f) : fd(f) {}
  fd_owner(const fd_owner &) = delete;
  fd_owner &operator=(const fd_owner &) = delete;
  ~fd_owner() {
    if (fd >= 0) ::close(fd);
  }
};

void set_nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

void set_nodelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// A chunk in the delay line: deliverable from `due` on.
struct chunk {
  steady::time_point due;
  std::vector<unsigned char> data;
  size_t sent = 0;
};

// The link model of one direction. A chunk read at time t is put on the
// wire when the link is free, takes size / rate to serialise, and arrives
// delay later; the queue holds what is on the link plus a little buffer, and
// reading stops while it is full, so the sender sees the link's pace.
class direction {
 public:
  direction(int from, int to, const options &opt, std::atomic<long long> *forwarded)
      : from_(from), to_(to), delay_(std::chrono::milliseconds(opt.delay_ms)), burst_(opt.burst_bytes),
        forwarded_(forwarded) {
    if (opt.rate_mbit > 0) {
      ns_per_byte_ = 8e3 / opt.rate_mbit;
      const double in_flight = opt.rate_mbit * 1e6 / 8 * opt.delay_ms / 1e3;
      cap_ = k_queue_slack + static_cast<size_t>(in_flight);
    } else {
      cap_ = k_unpaced_queue;
    }
  }

  bool wants_input() const { return !eof_ && queued_ < cap_; }
  bool has_due(steady::time_point now) const { return !q_.empty() && q_.front().due <= now; }
  // When the next chunk falls due, if one waits.
  bool next_due(steady::time_point *t) const {
    if (q_.empty()) return false;
    *t = q_.front().due;
    return true;
  }
  bool finished() const { return shut_; }

  // Reads one piece from the source. False when the connection must end.
  bool pull(steady::time_point now) {
    chunk c;
    c.data.resize(k_read_size);
    ssize_t r = ::recv(from_, c.data.data(), c.data.size(), 0);
    if (r < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    if (r == 0) {
      eof_ = true;
      return true;
    }
    c.data.resize(static_cast<size_t>(r));
    steady::time_point arrive = now;
    // What the burst allowance still covers goes at once.
    const long long free_bytes = std::min<long long>(burst_, r);
    burst_ -= free_bytes;
    if (ns_per_byte_ > 0 && r > free_bytes) {
      link_free_ = std::max(link_free_, now) +
                   nanoseconds(static_cast<long long>(ns_per_byte_ * static_cast<double>(r - free_bytes)));
      arrive = link_free_;
    }
    c.due = arrive + delay_;
    queued_ += c.data.size();
    q_.push_back(std::move(c));
    return true;
  }

  // Sends every chunk that is due, as far as the destination takes it, and
  // passes the end of the stream on once the queue is empty. False when the
  // connection must end.
  bool push(steady::time_point now) {
    while (has_due(now)) {
      chunk &c = q_.front();
      ssize_t w = ::send(to_, c.data.data() + c.sent, c.data.size() - c.sent, MSG_NOSIGNAL);
      if (w < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
      c.sent += static_cast<size_t>(w);
      forwarded_->fetch_add(w);
      if (c.sent < c.data.size()) return true;
      queued_ -= c.data.size();
      q_.pop_front();
    }
    if (eof_ && q_.empty() && !shut_) {
      ::shutdown(to_, SHUT_WR);
      shut_ = true;
    }
    return true;
  }

 private:
  int from_, to_;
  nanoseconds delay_;
  long long burst_;  // bytes the burst allowance still covers
  double ns_per_byte_ = 0;
  size_t cap_ = 0;
  std::atomic<long long> *forwarded_;
  std::deque<chunk> q_;
  size_t queued_ = 0;
  steady::time_point link_free_{};
  bool eof_ = false;
  bool shut_ = false;
};

}  // namespace

struct relay::impl {
  struct conn {
    std::thread thread;
    std::atomic<bool> done{false};
  };

  options opt;
  sockaddr_in target{};
  int listen_fd = -1;
  int stop_pipe[2] = {-1, -1};  // readable once stopping
  int port = 0;
  std::atomic<long long> accepted{0}, active{0}, up{0}, down{0};
  std::thread acceptor;
  std::mutex mu;
  std::list<conn> conns;  // guarded by mu

  int connect_target();
  void serve(int client);
  void pump(int client, int server);
  void accept_loop();
  void reap_finished();  // mu held
};

// Connects to the target with a bounded wait that a stop cuts short; -1 on
// failure.
int relay::impl::connect_target() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr *>(&target), sizeof target) == 0) return fd;
  if (errno == EINPROGRESS) {
    pollfd p[2] = {{fd, POLLOUT, 0}, {stop_pipe[0], POLLIN, 0}};
    int err = 0;
    socklen_t len = sizeof err;
    if (::poll(p, 2, opt.connect_timeout_ms) > 0 && !p[1].revents && (p[0].revents & POLLOUT) &&
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0)
      return fd;
  }
  ::close(fd);
  return -1;
}

void relay::impl::pump(int client, int server) {
  direction dirs[2] = {direction(client, server, opt, &up), direction(server, client, opt, &down)};
  const int fds[2] = {client, server};
  for (;;) {
    steady::time_point now = steady::now();
    // Poll slot 0 is the stop pipe, 1 the client, 2 the server. Direction
    // i reads fds[i] and writes fds[1 - i].
    pollfd p[3] = {{stop_pipe[0], POLLIN, 0}, {-1, 0, 0}, {-1, 0, 0}};
    bool wake = false;
    steady::time_point wake_at{};
    for (int i = 0; i < 2; ++i) {
      if (dirs[i].wants_input()) p[1 + i].events |= POLLIN;
      if (dirs[i].has_due(now)) p[2 - i].events |= POLLOUT;
      steady::time_point t;
      if (!dirs[i].has_due(now) && dirs[i].next_due(&t) && (!wake || t < wake_at)) {
        wake = true;
        wake_at = t;
      }
    }
    for (int i = 0; i < 2; ++i)
      if (p[1 + i].events) p[1 + i].fd = fds[i];
    timespec ts{};
    if (wake) {
      long long left = std::max<long long>(0, (wake_at - now).count());
      ts.tv_sec = left / 1000000000;
      ts.tv_nsec = left % 1000000000;
    }
    if (::ppoll(p, 3, wake ? &ts : nullptr, nullptr) < 0 && errno != EINTR) return;
    if (p[0].revents) return;
    now = steady::now();
    for (int i = 0; i < 2; ++i) {
      if ((p[1 + i].revents & POLLERR) || (p[2 - i].revents & POLLERR)) return;
      if (dirs[i].wants_input() && (p[1 + i].revents & (POLLIN | POLLHUP)) && !dirs[i].pull(now))
        return;
    }
    for (direction &d : dirs)
      if (!d.push(now)) return;
    if (dirs[0].finished() && dirs[1].finished()) return;
  }
}

void relay::impl::serve(int client_fd) {
  fd_owner client(client_fd);
  fd_owner server(connect_target());
  if (server.fd < 0) return;
  for (int fd : {client.fd, server.fd}) {
    set_nonblocking(fd);
    set_nodelay(fd);
  }
  active.fetch_add(1);
  pump(client.fd, server.fd);
  active.fetch_sub(1);
}

void relay::impl::reap_finished() {
  for (auto it = conns.begin(); it != conns.end();) {
    if (it->done.load()) {
      it->thread.join();
      it = conns.erase(it);
    } else {
      ++it;
    }
  }
}

void relay::impl::accept_loop() {
  for (;;) {
    pollfd p[2] = {{listen_fd, POLLIN, 0}, {stop_pipe[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents) return;
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // Out of descriptors or similar: back off instead of spinning.
      ::poll(nullptr, 0, 50);
      continue;
    }
    accepted.fetch_add(1);
    std::lock_guard<std::mutex> g(mu);
    reap_finished();
    if (static_cast<int>(conns.size()) >= opt.max_connections) {
      ::close(fd);
      continue;
    }
    conn &c = conns.emplace_back();
    c.thread = std::thread([this, &c, fd] {
      serve(fd);
      c.done.store(true);
    });
  }
}

relay::relay() : p_(std::make_unique<impl>()) {}
relay::~relay() { stop(); }

int relay::port() const { return p_->port; }

stats relay::counters() const {
  stats s;
  s.accepted = p_->accepted.load();
  s.active = p_->active.load();
  s.bytes_up = p_->up.load();
  s.bytes_down = p_->down.load();
  return s;
}

namespace {

bool resolve_ipv4(const std::string &host, int port, sockaddr_in *out) {
  out->sin_family = AF_INET;
  out->sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, host.c_str(), &out->sin_addr) == 1) return true;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *res = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return false;
  out->sin_addr = reinterpret_cast<const sockaddr_in *>(res->ai_addr)->sin_addr;
  freeaddrinfo(res);
  return true;
}

}  // namespace

bool relay::start(const options &opt, std::string *err) {
  impl &s = *p_;
  auto failed = [&](const std::string &why) {
    if (err) *err = why;
    return false;
  };
  if (s.listen_fd >= 0) return failed("already started");
  if (opt.listen_port < 0 || opt.listen_port > 65535) return failed("bad listen port");
  if (opt.to_port < 1 || opt.to_port > 65535) return failed("bad target port");
  if (opt.delay_ms < 0 || opt.rate_mbit < 0 || opt.burst_bytes < 0) return failed("bad delay, rate or burst");
  s.opt = opt;
  if (!resolve_ipv4(opt.to_host, opt.to_port, &s.target)) return failed("cannot resolve " + opt.to_host);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(opt.listen_port));
  if (inet_pton(AF_INET, opt.listen_bind.c_str(), &addr.sin_addr) != 1)
    return failed("bad address " + opt.listen_bind);
  if (::pipe2(s.stop_pipe, O_CLOEXEC) != 0) return failed(std::string("pipe: ") + strerror(errno));
  s.listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(s.listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  socklen_t len = sizeof addr;
  if (s.listen_fd < 0 || ::bind(s.listen_fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
      ::listen(s.listen_fd, 16) != 0 ||
      ::getsockname(s.listen_fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
    std::string why = "cannot listen on " + opt.listen_bind + ":" + std::to_string(opt.listen_port) +
                      ": " + strerror(errno);
    if (s.listen_fd >= 0) ::close(s.listen_fd);
    s.listen_fd = -1;
    for (int &fd : s.stop_pipe) {
      ::close(fd);
      fd = -1;
    }
    return failed(why);
  }
  s.port = ntohs(addr.sin_port);
  s.acceptor = std::thread([&s] { s.accept_loop(); });
  return true;
}

void relay::stop() {
  impl &s = *p_;
  if (s.listen_fd < 0) return;
  const unsigned char b = 1;
  while (::write(s.stop_pipe[1], &b, 1) < 0 && errno == EINTR) {
  }
  s.acceptor.join();
  {
    std::lock_guard<std::mutex> g(s.mu);
    for (impl::conn &c : s.conns) c.thread.join();
    s.conns.clear();
  }
  ::close(s.listen_fd);
  s.listen_fd = -1;
  for (int &fd : s.stop_pipe) {
    ::close(fd);
    fd = -1;
  }
}

}  // namespace orva3relay
