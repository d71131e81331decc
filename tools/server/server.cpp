// Listener and connection threads of the reference server.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <list>
#include <mutex>
#include <thread>

#include "orva3_server.h"
#include "root_fs.h"
#include "server_log.h"
#include "session.h"

namespace orva3srv {

// Accepts TCP connections and gives each its own thread. After start has opened the root and bound
// the socket, the acceptor thread passes new sockets to add_conn, whose threads run a session on
// the shared options, root, log and stop flag. A thread that ends only marks itself done; joining
// it and closing its socket is left to the next add_conn or to stop. The connection list is used
// under mu. Dialect names are converted here too, and an unknown one leaves the output untouched.
bool parse_dialect(const std::string &text, dialect *out) {
  if (text == "core") *out = dialect::core;
  else if (text == "cli") *out = dialect::cli;
  else if (text == "store") *out = dialect::store;
  else return false;
  return true;
}

const char *dialect_name(dialect d) {
  switch (d) {
    case dialect::cli: return "cli";
    case dialect::store: return "store";
    default: return "core";
  }
}

struct server::impl {
  // Each thread holds a reference to its conn, so these live in a std::list, whose elements stay
  // in place when others are added or erased.
  struct conn {
    int fd;
    std::thread thread;
    std::atomic<bool> done{false};
  };

  options opt;
  root_fs fs;
  server_log log;
  int listen_fd = -1;
  // The port really bound, read back from the socket.
  int port = 0;
  std::atomic<bool> stop{false};
  std::atomic<long long> accepted{0};
  std::thread acceptor;
  std::mutex mu;
  std::list<conn> conns;  // guarded by mu

  void accept_loop();
  void add_conn(int fd, const std::string &peer);
  void reap_finished();  // mu held
};

namespace {

void tune_socket(int fd) {
  int one = 1;
  // Small replies go out at once instead of waiting to be merged with later data.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // A client that stops reading for this long loses its connection.
  timeval tv{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  // Receives wake up every tick to look at the stop flag and the idle bound.
  timeval tick{0, conn_io::k_tick_ms * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
}

}  // namespace

// The done flag is the last thing a thread sets, so join returns almost at once. The socket is
// closed after the join, so its number cannot be reused while the thread still holds it.
void server::impl::reap_finished() {
  for (auto it = conns.begin(); it != conns.end();) {
    if (it->done.load()) {
      it->thread.join();
      ::close(it->fd);
      it = conns.erase(it);
    } else {
      ++it;
    }
  }
}

static std::string peer_name(const sockaddr_in &a) {
  // The "?" remains if the address cannot be converted.
  char ip[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
}

void server::impl::add_conn(int fd, const std::string &peer) {
  std::lock_guard<std::mutex> g(mu);
  // Finished connections are removed before the count, so they do not use up the limit.
  reap_finished();
  if (static_cast<int>(conns.size()) >= opt.max_connections) {
    // An orderly close: the client sees the end of the stream, not a reset.
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
    log.line("refused the connection from " + peer + ": " + std::to_string(conns.size()) +
             " connections open (the limit)");
    return;
  }
  tune_socket(fd);
  conn &c = conns.emplace_back();
  c.fd = fd;
  // The reference to c stays valid because its element is erased only after the thread is joined.
  // peer is copied, as the caller's string is a temporary.
  c.thread = std::thread([this, &c, peer] {
    // sendfile has no MSG_NOSIGNAL: a peer that leaves mid-reply must end
    // this connection (EPIPE), not the process.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    // The mask applies to this thread alone; other threads keep their own SIGPIPE handling.
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    {
      // The inner block destroys the session, and so closes its open file, before the connection
      // is marked done.
      session s(c.fd, peer, opt, fs, log, stop);
      s.run();
    }
    ::shutdown(c.fd, SHUT_RDWR);
    c.done.store(true);
  });
}

void server::impl::accept_loop() {
  while (!stop.load()) {
    pollfd p{listen_fd, POLLIN, 0};
    // The 100 ms limit bounds how long stop waits for this thread when no client connects.
    if (poll(&p, 1, 100) <= 0) continue;
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int fd = accept4(listen_fd, reinterpret_cast<sockaddr *>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      // Out of descriptors or similar: back off instead of spinning.
      poll(nullptr, 0, 50);
      continue;
    }
    // Refused connections are counted too, as the limit is checked later in add_conn.
    accepted.fetch_add(1);
    add_conn(fd, peer_name(peer));
  }
}

server::server() : p_(std::make_unique<impl>()) {}
server::~server() { stop(); }

int server::port() const { return p_->port; }
long long server::accepted() const { return p_->accepted.load(); }

bool server::start(const options &opt, std::string *err) {
  impl &s = *p_;
  s.opt = opt;
  s.log.set_sink(opt.log);
  if (!s.fs.open(opt.root, err, [&s](const std::string &w) { s.log.line("warning: " + w); }))
    return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(opt.port));
  // The cast above wraps a port outside 0 to 65535, so the original value is tested before the
  // address is used.
  if (opt.port < 0 || opt.port > 65535 || inet_pton(AF_INET, opt.bind.c_str(), &addr.sin_addr) != 1) {
    if (err) *err = "bad address " + opt.bind + ":" + std::to_string(opt.port);
    return false;
  }
  s.listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  // Lets a restarted server bind while old connections on the port are still in TIME_WAIT.
  setsockopt(s.listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  socklen_t len = sizeof addr;
  if (s.listen_fd < 0 || bind(s.listen_fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
      listen(s.listen_fd, 16) != 0 ||
      getsockname(s.listen_fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
    if (err) *err = "cannot listen on " + opt.bind + ":" + std::to_string(opt.port) + ": " + strerror(errno);
    if (s.listen_fd >= 0) ::close(s.listen_fd);
    s.listen_fd = -1;
    return false;
  }
  // With port 0 the system picks a free one, and getsockname has just reported which.
  s.port = ntohs(addr.sin_port);
  s.stop.store(false);
  s.acceptor = std::thread([&s] { s.accept_loop(); });
  return true;
}

void server::stop() {
  impl &s = *p_;
  // A server that never started, or has already stopped, has no listener, so a second call does
  // nothing.
  if (s.listen_fd < 0) return;
  s.stop.store(true);
  // Once the acceptor has ended, nothing can add a connection behind the loops below.
  s.acceptor.join();
  ::close(s.listen_fd);
  s.listen_fd = -1;
  std::lock_guard<std::mutex> g(s.mu);
  // Shutting down all sockets first wakes threads blocked on them, so they finish in parallel.
  // Each descriptor is closed only after its join.
  for (impl::conn &c : s.conns) ::shutdown(c.fd, SHUT_RDWR);
  for (impl::conn &c : s.conns) {
    c.thread.join();
    ::close(c.fd);
  }
  s.conns.clear();
}

}  // namespace orva3srv
