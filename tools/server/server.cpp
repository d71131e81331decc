// The reference server's listener, handing connections to its event loops.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "orva3_server.h"
#include "root_fs.h"
#include "server_log.h"
#include "worker.h"

namespace orva3srv {

// Turns options into a running listener: start() opens the root, binds the socket, starts the
// workers and only then the thread that accepts. That thread polls the listening socket, applies
// the connection limit and deals sockets out to the workers in turn. The atomic count of open
// connections is shared: the accepting thread raises it and the workers lower it. stop() undoes
// this in reverse, and listen_fd, which is -1 while nothing runs, tells it whether there is
// anything to undo.
bool parse_dialect(const std::string &text, dialect *out) {
  // The match is exact and case-sensitive; on any other text *out keeps its old value.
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

// Held through a pointer by server, so the references that the workers and the lambdas in start()
// take to its members stay good while threads run.
struct server::impl {
  options opt;
  root_fs fs;
  server_log log;
  int listen_fd = -1;
  int port = 0;
  std::atomic<bool> stop{false};
  std::atomic<long long> accepted{0};
  std::atomic<int> open{0};  // connections handed to the workers and not yet ended
  std::vector<std::unique_ptr<worker>> workers;
  // Used only by the accepting thread once it runs, so it needs no atomic.
  size_t next_worker = 0;
  std::thread acceptor;

  bool start_workers(std::string *err);
  void accept_loop();
  void add_conn(int fd, const std::string &peer);
};

namespace {

void tune_socket(int fd) {
  int one = 1;
  // Without this a small reply could be held back until the client acknowledges earlier data.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// An IPv4 or IPv6 literal and a port; false for anything else.
bool parse_bind(const std::string &text, int port, sockaddr_storage *out, socklen_t *len) {
  *out = {};
  auto *v4 = reinterpret_cast<sockaddr_in *>(out);
  auto *v6 = reinterpret_cast<sockaddr_in6 *>(out);
  // Checked before the casts to 16 bits below, where 65536 would wrap to 0.
  if (port < 0 || port > 65535) return false;
  if (inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    *len = sizeof *v4;
  } else if (inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    *len = sizeof *v6;
  } else {
    return false;
  }
  return true;
}

int port_of(const sockaddr_storage &a) {
  return ntohs(a.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6 &>(a).sin6_port
                                       : reinterpret_cast<const sockaddr_in &>(a).sin_port);
}

// "127.0.0.1:40312", "[::1]:40312"; an IPv4 client of a dual-stack
// listener by its IPv4 address.
std::string peer_name(const sockaddr_storage &a) {
  char ip[INET6_ADDRSTRLEN] = "?";
  std::string out;
  if (a.ss_family == AF_INET6) {
    const auto &v6 = reinterpret_cast<const sockaddr_in6 &>(a);
    if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
      // A mapped address keeps its IPv4 part in the last four of its 16 bytes, hence the offset of
      // 12.
      inet_ntop(AF_INET, v6.sin6_addr.s6_addr + 12, ip, sizeof ip);
      out = ip;
    } else {
      inet_ntop(AF_INET6, &v6.sin6_addr, ip, sizeof ip);
      out.append("[").append(ip).append("]");
    }
  } else {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in &>(a).sin_addr, ip, sizeof ip);
    out = ip;
  }
  return out.append(":").append(std::to_string(port_of(a)));
}

}  // namespace

// One event loop per thread; a thread that cannot be had leaves the
// server with fewer (logged), none at all fails the start.
bool server::impl::start_workers(std::string *err) {
  int want = opt.threads;
  if (want <= 0) {
    cpu_set_t cpus;
    want = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
    // Only the automatic count is limited: 64 usable CPUs give 16 threads, while an explicit
    // opt.threads of 64 is taken as it is.
    want = std::clamp(want, 1, 16);
  }
  int failures = opt.fault.thread_failures;
  std::string why;
  for (int i = 0; i < want; ++i) {
    auto w = std::make_unique<worker>(opt, fs, log, open);
    if (failures > 0) {  // the fault takes the place of a failing thread creation
      --failures;
      why = "no thread: fault";
      continue;
    }
    // A worker that fails to start is destroyed at the end of this pass; why keeps the latest
    // reason for the warning or error below.
    if (w->start(&why)) workers.push_back(std::move(w));
  }
  if (static_cast<int>(workers.size()) < want)
    log.line("warning: started " + std::to_string(workers.size()) + " of " + std::to_string(want) +
             " server threads (" + why + ")");
  if (workers.empty() && err) *err = "cannot serve: " + why;
  return !workers.empty();
}

void server::impl::add_conn(int fd, const std::string &peer) {
  // Only the accepting thread raises the count, so it cannot grow between this check and the
  // increment below; workers can only lower it meanwhile.
  const int now_open = open.load();
  if (now_open >= opt.max_connections) {
    // An orderly close: the client sees the end of the stream, not a reset.
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
    log.line("refused the connection from " + peer + ": " + std::to_string(now_open) +
             " connections open (the limit)");
    return;
  }
  tune_socket(fd);
  // Counted before the hand-over, since the worker may end the connection and subtract it at once.
  open.fetch_add(1);
  // With three workers the sockets go to 0, 1, 2, 0 and so on. The list is never empty here,
  // because start() fails without a worker.
  workers[next_worker++ % workers.size()]->add(fd, peer);
}

void server::impl::accept_loop() {
  while (!stop.load()) {
    pollfd p{listen_fd, POLLIN, 0};
    // The 100 ms timeout bounds how long a stop request goes unnoticed; a timeout or an
    // interrupted poll just checks the flag again.
    if (poll(&p, 1, 100) <= 0) continue;
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    // Non-blocking from birth, as the workers' edge-triggered epoll loops need.
    int fd = accept4(listen_fd, reinterpret_cast<sockaddr *>(&peer), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      // Out of descriptors or similar: back off instead of spinning.
      poll(nullptr, 0, 50);
      continue;
    }
    // Counts connections refused at the limit too.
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
  sockaddr_storage addr{};
  socklen_t len = 0;
  if (!parse_bind(opt.bind, opt.port, &addr, &len)) {
    if (err) *err = "bad address " + opt.bind + " (an IPv4 or IPv6 literal) or port " + std::to_string(opt.port);
    return false;
  }
  s.listen_fd = socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1, zero = 0;
  setsockopt(s.listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // "::" takes IPv4 clients too, where the system allows.
  if (addr.ss_family == AF_INET6) setsockopt(s.listen_fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  if (s.listen_fd < 0 || bind(s.listen_fd, reinterpret_cast<sockaddr *>(&addr), len) != 0 ||
      listen(s.listen_fd, SOMAXCONN) != 0 ||
      getsockname(s.listen_fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
    if (err) *err = "cannot listen on " + opt.bind + " port " + std::to_string(opt.port) + ": " + strerror(errno);
    if (s.listen_fd >= 0) ::close(s.listen_fd);
    s.listen_fd = -1;
    return false;
  }
  // For port 0 the system picks a free port, which getsockname has written into addr, so port()
  // reports the real one.
  s.port = port_of(addr);
  // Cleared before the thread exists; left set by an earlier stop(), it would end accept_loop() at
  // once.
  s.stop.store(false);
  s.next_worker = 0;
  bool ok = s.start_workers(err);
  if (ok) {
    try {
      s.acceptor = std::thread([&s] { s.accept_loop(); });
    } catch (const std::system_error &e) {
      if (err) *err = std::string("cannot serve: no thread: ") + e.what();
      ok = false;
    }
  }
  if (!ok) {
    // Destroying the workers joins the threads that did start. With listen_fd back at -1, a later
    // stop() returns before joining an acceptor that never ran.
    s.workers.clear();
    ::close(s.listen_fd);
    s.listen_fd = -1;
  }
  return ok;
}

void server::stop() {
  impl &s = *p_;
  // Makes a second call harmless, such as the destructor's after an explicit stop().
  if (s.listen_fd < 0) return;
  s.stop.store(true);
  // Must come before the workers are cleared, because add_conn() on that thread still indexes
  // them.
  s.acceptor.join();
  ::close(s.listen_fd);
  s.listen_fd = -1;
  s.workers.clear();  // each closes its connections and joins its thread
}

}  // namespace orva3srv
