// The event loop of one server thread.
#include "worker.h"

#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <time.h>

#include <algorithm>
#include <cstring>
#include <system_error>

namespace orva3srv {
namespace {

long long now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

worker::worker(const options &opt, const root_fs &fs, const server_log &log, std::atomic<int> &open)
    : opt_(opt), fs_(fs), log_(log), open_(open), ep_(epoll_create1(EPOLL_CLOEXEC)),
      wake_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

worker::~worker() { stop(); }

bool worker::start(std::string *err) {
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = nullptr;  // the wake-up descriptor
  if (!ep_ || !wake_ || epoll_ctl(ep_.get(), EPOLL_CTL_ADD, wake_.get(), &ev) != 0) {
    if (err) *err = std::string("no event loop: ") + strerror(errno);
    return false;
  }
  try {
    thread_ = std::thread([this] { loop(); });
  } catch (const std::system_error &e) {
    if (err) *err = std::string("no thread: ") + e.what();
    return false;
  }
  return true;
}

void worker::add(int fd, std::string peer) {
  {
    std::lock_guard<std::mutex> g(mu_);
    incoming_.emplace_back(fd, std::move(peer));
  }
  const uint64_t one = 1;
  if (write(wake_.get(), &one, sizeof one) < 0) {
    // The counter is full: a wake-up is pending anyway.
  }
}

void worker::stop() {
  if (!thread_.joinable()) return;
  stop_.store(true);
  const uint64_t one = 1;
  if (write(wake_.get(), &one, sizeof one) < 0) {
  }
  thread_.join();
}

void worker::take_new(long long now) {
  uint64_t count = 0;
  if (read(wake_.get(), &count, sizeof count) < 0) {
    // Nothing pending.
  }
  std::vector<std::pair<int, std::string>> fresh;
  {
    std::lock_guard<std::mutex> g(mu_);
    fresh.swap(incoming_);
  }
  for (auto &[fd, peer] : fresh) {
    auto c = std::make_unique<connection>(fd, std::move(peer), opt_, fs_, log_, now);
    connection *raw = c.get();
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    ev.data.ptr = raw;
    conns_.emplace(raw, std::move(c));
    if (epoll_ctl(ep_.get(), EPOLL_CTL_ADD, fd, &ev) != 0 || !raw->run(now))
      drop(raw);
    else if (raw->yielded())
      again_.push_back(raw);
  }
}

void worker::drop(connection *c) {
  std::erase(again_, c);
  // Out of the epoll set before the record goes: closing the socket alone
  // leaves it there while another descriptor shares it (a child process
  // between fork and exec holds a copy of every one), and its next event
  // would name a freed record.
  epoll_ctl(ep_.get(), EPOLL_CTL_DEL, c->fd(), nullptr);
  conns_.erase(c);  // closes the socket
  open_.fetch_sub(1);
}

// Until the next tick, or sooner when a delayed reply is due.
long long worker::next_wait(long long now) const {
  long long wait = k_tick_ms;
  if (opt_.fault.delay_ms <= 0) return wait;
  for (const auto &[raw, c] : conns_)
    if (c->delay_until() >= 0) wait = std::min(wait, std::max(0LL, c->delay_until() - now));
  return wait;
}

void worker::loop() {
  // sendfile has no MSG_NOSIGNAL: a peer that leaves mid-reply must end
  // its connection (EPIPE), not the process.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  epoll_event evs[256];
  long long scanned = now_ms();
  while (!stop_.load()) {
    std::vector<connection *> turn;
    turn.swap(again_);
    int n = epoll_wait(ep_.get(), evs, 256, turn.empty() ? static_cast<int>(next_wait(now_ms())) : 0);
    const long long now = now_ms();
    for (int i = 0; i < n; ++i) {
      auto *c = static_cast<connection *>(evs[i].data.ptr);
      if (!c) {
        take_new(now);
        continue;
      }
      c->ready(evs[i].events);
      // A connection that yielded runs once per turn, from here or below.
      if (std::find(turn.begin(), turn.end(), c) != turn.end()) continue;
      if (!c->run(now))
        drop(c);
      else if (c->yielded())
        again_.push_back(c);
    }
    for (connection *c : turn) {
      if (!c->run(now))
        drop(c);
      else if (c->yielded())
        again_.push_back(c);
    }
    bool delays = false;
    if (opt_.fault.delay_ms > 0)
      for (const auto &[raw, c] : conns_) delays = delays || (c->delay_until() >= 0 && c->delay_until() <= now);
    if (now - scanned < k_tick_ms && !delays) continue;
    scanned = now;
    std::vector<connection *> over;
    for (const auto &[raw, c] : conns_)
      if (!c->check_time(now)) over.push_back(raw);
    for (connection *c : over) drop(c);
  }
  open_.fetch_sub(static_cast<int>(conns_.size()));
  conns_.clear();
  std::lock_guard<std::mutex> g(mu_);
  for (auto &[fd, peer] : incoming_) {
    ::close(fd);
    open_.fetch_sub(1);
  }
  incoming_.clear();
}

}  // namespace orva3srv
