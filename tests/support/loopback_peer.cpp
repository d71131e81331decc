/*
 * Gives tests a TCP server on the loopback interface whose behaviour is a function they supply.
 * The loopback_peer constructor binds and listens before it starts its thread, so a client may
 * connect as soon as the constructor returns. The thread accepts one connection at a time, lends
 * it to the session as a peer_conn and closes it afterwards. stop_ is how the destructor ends that
 * loop, and the listening socket must stay open until the thread has been joined.
 */
#include "loopback_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace wirebytes {
std::string u32(uint32_t v) {
  std::string s(4, '\0');
  // The highest byte goes first: 3320 is 0x0CF8 and becomes 00 00 0C F8.
  for (int i = 0; i < 4; i++) s[i] = static_cast<char>(v >> (24 - 8 * i));
  return s;
}
std::string u64(uint64_t v) { return u32(static_cast<uint32_t>(v >> 32)) + u32(static_cast<uint32_t>(v)); }
std::string action(int32_t code) { return u32(static_cast<uint32_t>(code)); }
std::string str(std::string_view s) { return u32(static_cast<uint32_t>(s.size())) + std::string(s); }
}  // namespace wirebytes

namespace {
constexpr int k_read_limit_ms = 5000;

bool wait_readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, ms) > 0;
}
}  // namespace

std::string peer_conn::read(size_t n) {
  std::string out;
  while (out.size() < n) {
    // The limit covers each wait, not the whole read, so a client that keeps sending slowly starts
    // it afresh.
    if (!wait_readable(fd_, k_read_limit_ms)) break;
    char buf[65536];
    // Asking for no more than is missing leaves later bytes in the socket for the next read.
    size_t want = n - out.size() < sizeof buf ? n - out.size() : sizeof buf;
    ssize_t r = recv(fd_, buf, want, 0);
    if (r <= 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  return out;
}

std::string peer_conn::read_all(int idle_ms) {
  std::string out;
  for (;;) {
    if (!wait_readable(fd_, idle_ms)) break;
    char buf[65536];
    ssize_t r = recv(fd_, buf, sizeof buf, 0);
    if (r <= 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  return out;
}

bool peer_conn::write(std::string_view bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; SIGPIPE would
    // otherwise end the test program.
    ssize_t r = send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (r <= 0) return false;
    off += static_cast<size_t>(r);
  }
  return true;
}

bool peer_conn::handshake(std::string_view greeting) {
  if (read(4) != wirebytes::action(3320)) return false;
  return write(wirebytes::str(greeting));
}

bool peer_conn::wait_closed(int max_ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(max_ms);
  for (;;) {
    // The time left is worked out anew on each pass, so arriving data cannot push the deadline
    // back.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !wait_readable(fd_, static_cast<int>(left.count()))) return false;
    char buf[4096];
    ssize_t r = recv(fd_, buf, sizeof buf, 0);
    // A reset connection counts as closed too; only an interrupted or empty receive goes round
    // again.
    if (r == 0 || (r < 0 && errno != EINTR && errno != EAGAIN)) return true;
  }
}

void peer_conn::close() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second close do nothing, which matters because run() closes after a session that may
  // have closed already.
  fd_ = -1;
}

loopback_peer::loopback_peer(session fn, int connections, int family) {
  listen_fd_ = socket(family, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage a{};
  socklen_t len = 0;
  if (family == AF_INET6) {
    auto *a6 = reinterpret_cast<sockaddr_in6 *>(&a);
    a6->sin6_family = AF_INET6;
    a6->sin6_addr = in6addr_loopback;
    len = sizeof *a6;
  } else {
    auto *a4 = reinterpret_cast<sockaddr_in *>(&a);
    a4->sin_family = AF_INET;
    a4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *a4;
  }
  if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr *>(&a), len) != 0 || listen(listen_fd_, 8) != 0)
    return;  // not listening: port() stays 0
  // The bind asked for port 0, so the port the system picked has to be read back.
  getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&a), &len);
  port_ = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&a)->sin6_port
                                   : reinterpret_cast<sockaddr_in *>(&a)->sin_port);
  thread_ = std::thread([this, fn, connections] { run(fn, connections); });
}

void loopback_peer::run(session fn, int connections) {
  for (int i = 0; i < connections && !stop_; i++) {
    int fd = -1;
    while (!stop_) {
      // The short wait lets the loop notice stop_ within about 50 ms when no client comes.
      if (!wait_readable(listen_fd_, 50)) continue;
      fd = accept(listen_fd_, nullptr, nullptr);
      if (fd >= 0) break;
    }
    if (fd < 0) break;
    peer_conn c(fd);
    fn(c);
    c.close();
  }
}

// Does not set stop_, so it waits until the requested number of connections has been served. It
// returns at once when the thread never started or was joined before.
void loopback_peer::join() {
  if (thread_.joinable()) thread_.join();
}

loopback_peer::~loopback_peer() {
  // stop_ is looked at only between connections, so a session under way runs to its end before
  // join() returns.
  stop_ = true;
  join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

held_port::held_port(int port) {
  fd_ = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  // A stopped server's port may still have connections in TIME_WAIT.
  setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return;
  socklen_t len = sizeof a;
  getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
  port_ = ntohs(a.sin_port);
}

held_port::~held_port() {
  if (fd_ >= 0) ::close(fd_);
}

int closed_loopback_port() {
  static held_port held;
  return held.port();
}
