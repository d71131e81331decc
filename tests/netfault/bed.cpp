// The bed's environment, the fault commands, the served files and the
// client helpers shared by the scenarios.
#include "bed.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>

#include "orva3c.h"

extern char **environ;

namespace netfault {

namespace {

std::string env_or_empty(const char *name) {
  const char *v = std::getenv(name);
  return v ? v : "";
}

bed load_bed() {
  bed b;
  b.server = env_or_empty("NETFAULT_SERVER_ADDR");
  b.port = std::atoi(env_or_empty("NETFAULT_PORT").c_str());
  b.root = env_or_empty("NETFAULT_ROOT");
  return b;
}

}  // namespace

const bed &the_bed() {
  static const bed b = load_bed();
  EXPECT_FALSE(b.server.empty()) << "run this program through tests/netfault/bed.sh";
  return b;
}

bool fault(const std::vector<std::string> &args) {
  const std::string script = env_or_empty("NETFAULT_FAULT");
  if (script.empty()) return false;
  std::vector<std::string> words{"bash", script};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char *> argv;
  for (std::string &w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "bash", nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double ms_between(clock::time_point a, clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

double ms_since(clock::time_point a) { return ms_between(a, clock::now()); }

const std::vector<unsigned char> &served(const std::string &name) {
  static std::mutex m;
  static std::map<std::string, std::vector<unsigned char>> files;
  std::lock_guard<std::mutex> guard(m);
  auto it = files.find(name);
  if (it == files.end()) {
    std::ifstream in(the_bed().root + "/" + name, std::ios::binary);
    EXPECT_TRUE(in.good()) << "cannot read the served file " << name;
    it = files.emplace(name, std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {})).first;
  }
  return it->second;
}

fault_window::fault_window(const std::vector<std::string> &fault_args, int ms) {
  EXPECT_TRUE(fault(fault_args)) << "cannot put the fault in force";
  on_ = clock::now();
  healer_ = std::thread([this, ms] {
    std::this_thread::sleep_until(on_ + std::chrono::milliseconds(ms));
    EXPECT_TRUE(fault({"heal"})) << "cannot heal the link";
    off_ = clock::now();
    healed_flag_.store(true);
  });
}

fault_window::~fault_window() {
  if (healer_.joinable()) healer_.join();
}

clock::time_point fault_window::healed() {
  if (healer_.joinable()) healer_.join();
  return off_;
}

double backoff_total_ms(int reconnect) {
  double total = 0;
  int wait = 100;
  for (int i = 0; i < reconnect; i++) {
    total += wait;
    wait = wait * 2 > 2000 ? 2000 : wait * 2;
  }
  return total;
}

double unreachable_bound_ms(int timeout_ms, int reconnect) {
  return timeout_ms + backoff_total_ms(reconnect) + static_cast<double>(reconnect) * timeout_ms;
}

std::string entry_of(const std::string &name) { return "{\"FullName\":\"" + name + "\"}"; }

void report(const std::string &line) {
  std::printf("netfault: %s\n", line.c_str());
  std::fflush(stdout);
  const std::string path = env_or_empty("NETFAULT_REPORT");
  if (path.empty()) return;
  std::ofstream out(path, std::ios::app);
  out << line << "\n";
}

client_config::client_config(int timeout_ms, int reconnect, int readahead) {
  orva3c_disconnect();
  EXPECT_EQ(0, orva3c_config("timeout_ms", std::to_string(timeout_ms).c_str()));
  EXPECT_EQ(0, orva3c_config("reconnect", std::to_string(reconnect).c_str()));
  EXPECT_EQ(0, orva3c_config("readahead", std::to_string(readahead).c_str()));
}

client_config::~client_config() {
  orva3c_disconnect();
  for (const char *key : {"timeout_ms", "reconnect", "readahead"}) orva3c_config(key, nullptr);
}

bool connect_and_open(const std::string &name, int timeout_ms) {
  const bed &b = the_bed();
  const int d = orva3c_connect(b.server.c_str(), b.port, timeout_ms);
  EXPECT_GT(d, 0) << "connect: " << orva3c_last_error();
  if (d <= 0) return false;
  const int rc = orva3c_open(entry_of(name).c_str());
  EXPECT_EQ(0, rc) << "open: " << orva3c_last_error();
  return rc == 0;
}

sequential_reader::sequential_reader(const std::string &name, int chunk)
    : name_(name), file_(served(name)), buf_(static_cast<size_t>(chunk)) {}

int sequential_reader::step() {
  const int n = orva3c_read_at(pos_, buf_.data(), static_cast<int>(buf_.size()));
  if (n <= 0) return n;
  const long long want = std::min<long long>(static_cast<long long>(buf_.size()), size() - pos_);
  EXPECT_EQ(want, n) << "short read at " << pos_;
  const bool same = n <= size() - pos_ && std::equal(buf_.begin(), buf_.begin() + n, file_.begin() + pos_);
  EXPECT_TRUE(same) << "bytes differ from the file in the read at " << pos_;
  pos_ += n;
  return n;
}

int sequential_reader::to_end() {
  int n = 0;
  while (!done() && (n = step()) > 0) {
  }
  return n;
}

bool start_reading(sequential_reader &r, long long upto, int timeout_ms) {
  if (!connect_and_open(r.name(), timeout_ms)) return false;
  while (r.pos() < upto) {
    const int n = r.step();
    EXPECT_GT(n, 0) << "read at " << r.pos() << ": " << orva3c_last_error();
    if (n <= 0) return false;
  }
  return true;
}

double mb_per_s(long long bytes, double ms) { return ms > 0 ? static_cast<double>(bytes) / 1000.0 / ms : 0; }

}  // namespace netfault
