// netfault_blast ADDR PORT FILE: listens on ADDR:PORT and sends the whole
// FILE to every connection, one at a time, then closes it. The raw rate of
// one TCP stream over the bed's link, which the client's read-ahead is
// compared with.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

int listen_on(const char *addr, int port) {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return -1;
  const int one = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, addr, &a.sin_addr) != 1 || bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
      listen(s, 4) != 0) {
    close(s);
    return -1;
  }
  return s;
}

void send_all(int c, const std::vector<char> &data) {
  size_t off = 0;
  while (off < data.size()) {
    const ssize_t n = send(c, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: netfault_blast ADDR PORT FILE\n");
    return 2;
  }
  std::ifstream in(argv[3], std::ios::binary);
  const std::vector<char> data(std::istreambuf_iterator<char>(in), {});
  const int s = listen_on(argv[1], std::atoi(argv[2]));
  if (s < 0 || data.empty()) {
    std::fprintf(stderr, "netfault_blast: cannot serve %s on %s:%s\n", argv[3], argv[1], argv[2]);
    return 1;
  }
  for (;;) {
    const int c = accept(s, nullptr, nullptr);
    if (c < 0) continue;
    send_all(c, data);
    close(c);
  }
}
