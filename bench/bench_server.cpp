// The reference server's file reads beside plain loops over the same kind
// of loopback connection: ReadAt of 4 MiB and of 32 KiB from a 64 MiB file,
// against (a) a pread + send loop with one reused buffer and (b) the same
// loop with a fresh zero-filled buffer per request. The ratios are printed
// side by side at the end, from the fastest of the repetitions
// (--benchmark_repetitions=N; 5 by default).
#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_net.h"
#include "orva3_server.h"

namespace {

constexpr size_t k_file = 64u << 20;
constexpr uint32_t k_read_at = 10;

// ---- the served file --------------------------------------------------------

struct served_dir {
  std::string dir, file;
  served_dir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orva3-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    dir = tmpl;
    file = dir + "/data.bin";
    std::string data(k_file, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + (i >> 13));
    std::ofstream(file, std::ios::binary) << data;
  }
  ~served_dir() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

served_dir &files() {
  static served_dir d;
  return d;
}

// ---- socket helpers ---------------------------------------------------------

void put_be(unsigned char *p, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i, v >>= 8) p[i] = static_cast<unsigned char>(v & 0xFF);
}

uint64_t get_be(const unsigned char *p, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
  return v;
}

// A loopback connection, or the run ends: every benchmark here needs one.
int connect_or_abort(int port) {
  int fd = connect_loopback(port);
  if (fd < 0) std::abort();
  return fd;
}

bool send_read_at(int fd, uint32_t count, uint64_t pos) {
  unsigned char req[16];
  put_be(req, k_read_at, 4);
  put_be(req + 4, count, 4);
  put_be(req + 8, pos, 8);
  return send_all(fd, req, sizeof req);
}

// ---- the baselines: a minimal ReadAt loop on its own listener ---------------

enum class buffering { reused, fresh_zeroed };

class plain_server {
 public:
  explicit plain_server(buffering b) : mode_(b) {
    listen_ = listen_loopback(1, &port_);
    if (listen_ < 0) std::abort();
    thread_ = std::thread([this] { serve(); });
  }
  ~plain_server() {
    thread_.join();
    close(listen_);
  }
  int port() const { return port_; }

 private:
  void serve() {
    int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int file = open(files().file.c_str(), O_RDONLY | O_CLOEXEC);
    std::vector<unsigned char> reused(4u << 20);
    unsigned char req[16];
    while (recv_all(fd, req, sizeof req)) {
      size_t count = get_be(req + 4, 4);
      uint64_t pos = get_be(req + 8, 8);
      // The old server's way: a buffer of up to 1 MiB, zero-filled, per request.
      std::vector<unsigned char> fresh;
      if (mode_ == buffering::fresh_zeroed) fresh.assign(std::min<size_t>(count, 1u << 20), 0);
      unsigned char *buf = mode_ == buffering::reused ? reused.data() : fresh.data();
      const size_t piece = mode_ == buffering::reused ? reused.size() : fresh.size();
      bool ok = true;
      while (count > 0 && ok) {
        size_t len = std::min(count, piece);
        ok = pread(file, buf, len, static_cast<off_t>(pos)) == static_cast<ssize_t>(len) &&
             send_all(fd, buf, len);
        pos += len;
        count -= len;
      }
      if (!ok) break;
    }
    close(file);
    close(fd);
  }

  buffering mode_;
  int listen_ = -1, port_ = 0;
  std::thread thread_;
};

// ---- the reference server, opened on the same file --------------------------

int connect_reference(orva3srv::server &srv) {
  int fd = connect_or_abort(srv.port());
  const std::string entry = "{\"FullName\":\"data.bin\"}";
  unsigned char head[8];
  put_be(head, 4, 4);  // OpenFile
  put_be(head + 4, entry.size(), 4);
  unsigned char size_req[4];
  put_be(size_req, 1, 4);  // Size
  unsigned char size[8];
  if (!send_all(fd, head, 8) || !send_all(fd, entry.data(), entry.size()) || !send_all(fd, size_req, 4) ||
      !recv_all(fd, size, 8) || get_be(size, 8) != k_file)
    std::abort();
  return fd;
}

// Reads of st.range(0) bytes at positions spread over the file.
void read_loop(benchmark::State &st, int fd) {
  const auto count = static_cast<uint32_t>(st.range(0));
  std::vector<unsigned char> buf(count);
  uint64_t pos = 0;
  for (auto _ : st) {
    if (!send_read_at(fd, count, pos) || !recv_all(fd, buf.data(), count)) {
      st.SkipWithError("read failed");
      break;
    }
    pos = (pos + count * 7 + 4096) % (k_file - count);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * count);
}

void BM_ReferenceServer(benchmark::State &st) {
  orva3srv::server srv;
  orva3srv::options opt;
  opt.root = files().dir;
  std::string err;
  if (!srv.start(opt, &err)) {
    st.SkipWithError(err.c_str());
    return;
  }
  int fd = connect_reference(srv);
  read_loop(st, fd);
  close(fd);
}

void BM_PreadSendReusedBuffer(benchmark::State &st) {
  plain_server s(buffering::reused);
  int fd = connect_or_abort(s.port());
  read_loop(st, fd);
  close(fd);
}

void BM_PreadSendFreshZeroedBuffer(benchmark::State &st) {
  plain_server s(buffering::fresh_zeroed);
  int fd = connect_or_abort(s.port());
  read_loop(st, fd);
  close(fd);
}

const int64_t k_sizes[] = {4 << 20, 32 << 10};

BENCHMARK(BM_ReferenceServer)->Arg(k_sizes[0])->Arg(k_sizes[1])->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_PreadSendReusedBuffer)->Arg(k_sizes[0])->Arg(k_sizes[1])->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_PreadSendFreshZeroedBuffer)
    ->Arg(k_sizes[0])
    ->Arg(k_sizes[1])
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// Keeps each run's time per read for the table at the end.
class capture : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &r : runs)
      if (!r.error_occurred && r.run_type == Run::RT_Iteration) {
        // The fastest repetition: the least disturbed by other work on the machine.
        auto [it, fresh] = us_.emplace(r.run_name.str(), r.GetAdjustedRealTime());
        if (!fresh) it->second = std::min(it->second, r.GetAdjustedRealTime());
      }
    ConsoleReporter::ReportRuns(runs);
  }
  double us(const std::string &name) const {
    auto it = us_.find(name);
    return it == us_.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, double> us_;
};

}  // namespace

int main(int argc, char **argv) {
  std::vector<char *> args(argv, argv + argc);
  char reps[] = "--benchmark_repetitions=5";
  args.insert(args.begin() + 1, reps);  // a later option on the command line wins
  argc = static_cast<int>(args.size());
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  files();
  capture rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  std::printf("\nper read (us)       server  pread+send  ratio  fresh-zeroed  ratio\n");
  for (int64_t size : k_sizes) {
    std::string arg = "/";
    arg.append(std::to_string(size)).append("/real_time");
    double srv = rep.us("BM_ReferenceServer" + arg), plain = rep.us("BM_PreadSendReusedBuffer" + arg),
           fresh = rep.us("BM_PreadSendFreshZeroedBuffer" + arg);
    std::printf("%-6s %4s   %10.1f  %10.1f  %5.2f  %12.1f  %5.2f\n", size >= (1 << 20) ? "4 MiB" : "32 KiB",
                "", srv, plain, plain > 0 ? srv / plain : 0, fresh, plain > 0 ? fresh / plain : 0);
  }
  std::printf("(ratio: time per read over the pread+send loop with a reused buffer; target <= 1.2)\n");
  benchmark::Shutdown();
  return 0;
}
