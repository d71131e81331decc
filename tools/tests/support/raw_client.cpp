// Blocking socket client with receive timeouts.
#include "raw_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace orva3test {

raw_client::raw_client(int port, int timeout_ms, const char *address) {
  sockaddr_storage a{};
  socklen_t len = 0;
  auto *v4 = reinterpret_cast<sockaddr_in *>(&a);
  auto *v6 = reinterpret_cast<sockaddr_in6 *>(&a);
  if (inet_pton(AF_INET, address, &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof *v4;
  } else if (inet_pton(AF_INET6, address, &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof *v6;
  } else {
    return;
  }
  fd_ = socket(a.ss_family, SOCK_STREAM, 0);
  timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int one = 1;  // a request sent in pieces is not held back waiting for acknowledgements
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (connect(fd_, reinterpret_cast<sockaddr *>(&a), len) != 0) {
    close(fd_);
    fd_ = -1;
  }
}

raw_client::~raw_client() {
  if (fd_ >= 0) close(fd_);
}

bool raw_client::send_bytes(const void *p, size_t n) {
  const auto *b = static_cast<const unsigned char *>(p);
  while (n > 0) {
    // One send may take only part of the data, hence the loop. MSG_NOSIGNAL makes a closed peer
    // show up as a false result instead of a SIGPIPE that would end the test process.
    ssize_t r = send(fd_, b, n, MSG_NOSIGNAL);
    if (r <= 0) return false;
    b += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool raw_client::send_u32(uint32_t v) {
  uint32_t be = htonl(v);
  return send_bytes(&be, 4);
}

bool raw_client::send_u64(uint64_t v) {
  // High half first keeps all eight bytes in network order; recv_u64 reads them back the same way.
  return send_u32(static_cast<uint32_t>(v >> 32)) && send_u32(static_cast<uint32_t>(v));
}

bool raw_client::send_string(const std::string &s) {
  return send_u32(static_cast<uint32_t>(s.size())) && send_bytes(s.data(), s.size());
}

bool raw_client::recv_bytes(void *p, size_t n) {
  auto *b = static_cast<unsigned char *>(p);
  while (n > 0) {
    ssize_t r = recv(fd_, b, n, 0);
    // 0 means the peer closed and -1 an error or timeout; bytes already received stay in p.
    if (r <= 0) return false;
    b += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool raw_client::recv_u32(uint32_t *v) {
  uint32_t be = 0;
  if (!recv_bytes(&be, 4)) return false;
  *v = ntohl(be);
  return true;
}

bool raw_client::recv_u64(uint64_t *v) {
  uint32_t hi = 0, lo = 0;
  if (!recv_u32(&hi) || !recv_u32(&lo)) return false;
  *v = (uint64_t{hi} << 32) | lo;
  return true;
}

bool raw_client::recv_string(std::string *s, uint32_t max) {
  uint32_t n = 0;
  // The length is checked before the buffer is sized, so a wild prefix cannot cause a huge
  // allocation. The refused body stays unread in the stream.
  if (!recv_u32(&n) || n > max) return false;
  s->assign(n, '\0');
  return n == 0 || recv_bytes(s->data(), n);
}

std::string raw_client::handshake() {
  std::string g;
  if (!send_u32(3320) || !recv_string(&g)) return "";
  return g;
}

bool raw_client::closed_by_peer() {
  unsigned char b;
  // Only an orderly close gives 0. A timeout gives -1, and waiting data gives 1 and loses that
  // byte.
  return recv(fd_, &b, 1, 0) == 0;
}

}  // namespace orva3test
