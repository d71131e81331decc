/*
 * Serves one in-memory file over real loopback sockets, so a client can be tested against replies
 * that come late, in pieces or not at all. An acceptor thread starts one thread per connection;
 * that thread decodes each request, builds the whole reply, and hands it on to be sent as the
 * pacing function asks. Waits on sockets are cut into short slices and pauses wait on a condition
 * variable, so raising the stop flag ends every thread soon. The mutex guards the set of open
 * descriptors and the log of opened files, while the connection list belongs to the acceptor until
 * it is joined.
 */
#include "file_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <random>

#include "loopback_peer.h"

namespace filesrv {

const char *const k_listing = "[{\"Name\":\"a.bin\",\"FullName\":\"/a.bin\"}]";
const char *const k_entry = "{\"Name\":\"a.bin\",\"FullName\":\"/a.bin\"}";

std::string greeting_for(int dialect) {
  switch (dialect) {
    case ORVA3C_DIALECT_CLI: return "OK";
    case ORVA3C_DIALECT_STORE: return "{\"Version\":3,\"Platform\":\"Windows_Desktop\"}";
    // Every dialect value other than CLI and STORE gets this greeting, the core one included.
    default: return "{\"Version\":3,\"Platform\":\"Linux\"}";
  }
}

std::string pattern(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  // The generator's output is fixed by the C++ standard, so a seed gives the same bytes on every
  // platform; each byte is the top eight bits of one 32-bit output.
  for (auto &c : s) c = static_cast<char>(rng() >> 24);
  return s;
}

namespace {

constexpr int k_slice_ms = 50;  // how often a blocked thread looks at the stop flag

// Called first in the acceptor and again in each connection thread, before either does any work
// that a signal could interrupt.
void block_signals() {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
}

// Big-endian: the bytes 00 00 0C F8 give 0x0CF8, which is 3320. n may be at most 8, the width of
// the result.
uint64_t be_get(const unsigned char *p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; i++) v = v << 8 | p[i];
  return v;
}

}  // namespace

// Returns with the listener ready, or with listening() false and no thread started. A fixed port
// that is still taken is tried again every 20 ms for about 3 seconds; port 0 gives up at the first
// failure.
file_server::file_server(options opt) : opt_(std::move(opt)) {
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  for (;;) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(opt_.port));
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && listen(fd, 16) == 0) {
      socklen_t len = sizeof a;
      // With port 0 the kernel chose the number, so it is read back from the socket.
      getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
      listen_fd_ = fd;
      port_ = ntohs(a.sin_port);
      break;
    }
    ::close(fd);
    if (opt_.port == 0 || std::chrono::steady_clock::now() > give_up) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  acceptor_ = std::thread([this] { accept_loop(); });
}

file_server::~file_server() { stop(); }

std::vector<std::string> file_server::open_requests() const {
  std::lock_guard<std::mutex> g(mu_);
  return opens_;
}

// A second call finds nothing left to join or close, so the destructor can follow an explicit
// stop().
void file_server::stop() {
  {
    std::lock_guard<std::mutex> g(mu_);
    stop_ = true;
    // Shutting down, not closing: each descriptor stays owned by its connection thread, which
    // wakes from its poll and closes it.
    for (int fd : fds_) shutdown(fd, SHUT_RDWR);
  }
  cv_.notify_all();
  // The acceptor goes first, because it alone adds to and erases from conns_; after this join the
  // list can be walked without a lock. mu_ is not held here, since the threads need it to finish.
  if (acceptor_.joinable()) acceptor_.join();
  for (auto &c : conns_)
    if (c.t.joinable()) c.t.join();
  conns_.clear();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = -1;
}

void file_server::accept_loop() {
  block_signals();
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (poll(&p, 1, k_slice_ms) <= 0) continue;
    int fd = accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) continue;
    int one = 1;  // a reply's second half goes out when written, not after the client's delayed ACK
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    {
      std::lock_guard<std::mutex> g(mu_);
      // stop() sets the flag under the same mutex. Either it finds this descriptor in fds_ and
      // shuts it down, or the flag is seen here and no thread is started.
      if (stop_) {
        ::close(fd);
        break;
      }
      fds_.insert(fd);
    }
    for (auto it = conns_.begin(); it != conns_.end();) {  // reap the finished ones
      if (it->done) {
        it->t.join();
        it = conns_.erase(it);
      } else {
        ++it;
      }
    }
    int number = accepted_++;
    // The thread keeps a reference to its element, which holds because a std::list never moves its
    // elements when others are added or erased.
    conn_thread &c = conns_.emplace_back();
    c.t = std::thread([this, fd, number, &c] {
      block_signals();
      serve(fd, number);
      {
        std::lock_guard<std::mutex> g(mu_);
        // Removed from the set before the close, so stop() cannot shut down a number the system
        // has meanwhile given to another socket.
        fds_.erase(fd);
      }
      ::close(fd);
      // Set last, so the acceptor's join of a finished thread hardly waits.
      c.done = true;
    });
  }
}

bool file_server::pause(int ms) {
  std::unique_lock<std::mutex> g(mu_);
  // True when the full time has passed; false as soon as stop() raises the flag, which the
  // predicate also checks before the first wait.
  return !cv_.wait_for(g, std::chrono::milliseconds(ms), [this] { return stop_.load(); });
}

bool file_server::read_exact(int fd, void *p, size_t n) {
  auto *b = static_cast<unsigned char *>(p);
  size_t got = 0;
  while (got < n) {
    if (stop_) return false;
    pollfd q{fd, POLLIN, 0};
    if (poll(&q, 1, k_slice_ms) <= 0) continue;
    ssize_t r = recv(fd, b + got, n - got, 0);
    // End of stream and real errors both fail the read, and bytes already received are then
    // dropped by the callers.
    if (r == 0 || (r < 0 && errno != EINTR)) return false;
    if (r > 0) got += static_cast<size_t>(r);
  }
  return true;
}

bool file_server::write_all(int fd, const char *p, size_t n) {
  size_t off = 0;
  while (off < n) {
    if (stop_) return false;
    pollfd q{fd, POLLOUT, 0};
    if (poll(&q, 1, k_slice_ms) <= 0) continue;
    // Without MSG_DONTWAIT a large reply could block inside send once the socket buffer fills, and
    // the stop flag would go unseen.
    ssize_t r = send(fd, p + off, n - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (r <= 0) return false;
    off += static_cast<size_t>(r);
  }
  return true;
}

// False means the connection is over, and serve then returns. The plan is chosen in the order
// stall, dribble, split, whole; a delay comes before whichever of the last three applies.
bool file_server::answer(int fd, int32_t action, int number, const std::string &reply) {
  reply_plan plan = opt_.pace ? opt_.pace(action, number) : reply_plan{};
  if (plan.stall) {  // hold the connection until the client lets go
    char sink[4096];
    while (read_exact(fd, sink, 1)) {
    }
    return false;
  }
  if (plan.delay_ms > 0 && !pause(plan.delay_ms)) return false;
  if (plan.dribble_ms > 0) {
    for (char c : reply)
      if (!write_all(fd, &c, 1) || !pause(plan.dribble_ms)) return false;
    return true;
  }
  if (plan.split_delay_ms >= 0) {
    // A 5-byte reply goes out as 2 bytes, then 3. A split delay of 0 still makes two writes.
    size_t half = reply.size() / 2;
    return write_all(fd, reply.data(), half) && pause(plan.split_delay_ms) &&
           write_all(fd, reply.data() + half, reply.size() - half);
  }
  return write_all(fd, reply.data(), reply.size());
}

void file_server::serve(int fd, int number) {
  using namespace wirebytes;
  const bool cli = opt_.dialect == ORVA3C_DIALECT_CLI;
  const std::string &file = opt_.content;
  uint64_t seek = 0;
  auto read_string = [&](std::string *out) {
    unsigned char len[4];
    if (!read_exact(fd, len, 4)) return false;
    out->assign(be_get(len, 4), '\0');
    return out->empty() || read_exact(fd, out->data(), out->size());
  };
  auto range = [&](uint64_t pos, uint64_t count) {
    // A range starting at or past the end is empty, and one running over the end is cut: 10 bytes
    // from position 95 of a 100-byte file give 5.
    if (pos >= file.size()) return std::string();
    return file.substr(pos, count);
  };
  for (;;) {
    unsigned char a[4];
    if (!read_exact(fd, a, 4)) return;
    int32_t act = static_cast<int32_t>(be_get(a, 4));
    std::string arg, reply;
    unsigned char num[12];
    switch (act) {
      case 3320: reply = str(greeting_for(opt_.dialect)); break;
      case 3: case 5: reply = str(k_listing); break;  // Files, Folders
      case 6: case 9:                                // OpenFolder, Subfolders
        if (!read_string(&arg)) return;
        reply = str(k_listing);
        break;
      case 4:  // OpenFile
        if (!read_string(&arg)) return;
        {
          std::lock_guard<std::mutex> g(mu_);
          opens_.push_back(arg);
        }
        // Only the CLI dialect answers an open, with the file size; in the others the client gets
        // nothing back until its next request.
        if (!cli) continue;
        reply = u64(file.size());
        break;
      case 1: reply = u64(file.size()); break;  // Size
      case 7:                                   // Seek
        if (!read_exact(fd, num, 8)) return;
        seek = be_get(num, 8);
        continue;
      case 2:  // Read
        if (!read_exact(fd, num, 4)) return;
        arg = range(seek, be_get(num, 4));
        reply = u32(static_cast<uint32_t>(arg.size())) + arg;
        break;
      case 10:  // ReadAt
        if (!read_exact(fd, num, 12)) return;
        // The request carries a 4-byte count, then an 8-byte position. Unlike Read, the reply has
        // no length in front, so a range cut at the end of the file simply arrives short.
        reply = range(be_get(num + 4, 8), be_get(num, 4));
        break;
      case 8:  // Subtitle
        if (!read_string(&arg)) return;
        reply = str("[]");
        break;
      default: return;  // Close, or anything this server does not speak
    }
    if (!answer(fd, act, number, reply)) return;
  }
}

}  // namespace filesrv
