// A household at once: N readers, each reading a different large file from
// start to end in 32 KiB pieces, (a) through the library with read-ahead
// from the reference server and (b) through libavformat's http client from
// nginx (a master and workers, sendfile on), both servers started here on
// 127.0.0.1 over the same files and pinned to the same CPUs, the readers to
// the others. Printed side by side for N = 1, 8, 32, 64, 256 (or the N of
// `--readers N`; `--readahead BYTES` changes the library's): throughput,
// server CPU per GB moved, and server memory per connection (resident, at
// its peak during the run, over what it held after the first row; socket
// buffers live in the kernel and are not counted). `--quick` runs a short smoke version.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "household_nginx.h"
#include "orva3_server.h"
#include "orva3c.h"
#include "proc_stats.h"

namespace {

constexpr int k_piece = 32 << 10;  // what a player asks for at a time
const char *g_readahead = "4194304";  // the library's read-ahead, bytes (--readahead)

struct plan {
  std::vector<int> readers;
  int repeats;         // each row measured this often, sides interleaved; the least disturbed figures kept
  uint64_t file_size;  // each file
  int files;
  uint64_t total;      // bytes moved per measurement (each reader its share, wrapping round its file)
};

const plan k_full{{1, 8, 32, 64, 256}, 3, 16u << 20, 256, 4ull << 30};
const plan k_quick{{1, 8}, 1, 8u << 20, 8, 256u << 20};

std::string file_name(int i) {
  char n[32];
  std::snprintf(n, sizeof n, "f%03d.bin", i);
  return n;
}

// ---- the served files ---------------------------------------------------------

struct scratch_dir {
  std::string path;
  explicit scratch_dir(const char *tag) {
    std::string tmpl = (std::filesystem::temp_directory_path() / (std::string("orva3-") + tag + "-XXXXXX")).string();
    if (!mkdtemp(tmpl.data())) std::abort();
    path = tmpl;
    chmod(path.c_str(), 0755);  // nginx's workers run as another user
  }
  ~scratch_dir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

void write_files(const std::string &dir, const plan &p) {
  std::vector<unsigned char> block(1 << 20);
  for (int f = 0; f < p.files; ++f) {
    int fd = open((dir + "/" + file_name(f)).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) std::abort();
    for (uint64_t off = 0; off < p.file_size; off += block.size()) {
      for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<unsigned char>((off + i) * 131 + f);
      if (write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) std::abort();
    }
    close(fd);
  }
}

// ---- CPUs ---------------------------------------------------------------------

// The first half of the CPUs for the servers, the rest for the readers.
struct cpu_split {
  cpu_set_t server, readers;
  int server_count = 0;
  cpu_split() {
    CPU_ZERO(&server);
    CPU_ZERO(&readers);
    cpu_set_t all;
    sched_getaffinity(0, sizeof all, &all);
    const int n = CPU_COUNT(&all);
    for (int c = 0, seen = 0; c < CPU_SETSIZE; ++c) {
      if (!CPU_ISSET(c, &all)) continue;
      if (seen++ < std::max(1, n / 2)) {
        CPU_SET(c, &server);
        ++server_count;
      } else {
        CPU_SET(c, &readers);
      }
    }
    if (CPU_COUNT(&readers) == 0) readers = server;
  }
};

// ---- the reference server, in a process of its own ------------------------------

class reference_server {
 public:
  reference_server(const std::string &root, const cpu_set_t &cpus) {
    int port_pipe[2], stop_pipe[2];
    if (pipe2(port_pipe, O_CLOEXEC) != 0 || pipe2(stop_pipe, O_CLOEXEC) != 0) std::abort();
    pid_ = fork();
    if (pid_ == 0) {
      sched_setaffinity(0, sizeof cpus, &cpus);
      close(port_pipe[0]);
      close(stop_pipe[1]);
      orva3srv::options opt;
      opt.root = root;
      opt.max_connections = 4096;
      orva3srv::server s;
      std::string err;
      int port = s.start(opt, &err) ? s.port() : 0;
      if (write(port_pipe[1], &port, sizeof port) != sizeof port) _exit(1);
      char c;
      while (read(stop_pipe[0], &c, 1) < 0) {
      }
      s.stop();
      _exit(0);
    }
    close(port_pipe[1]);
    close(stop_pipe[0]);
    stop_ = stop_pipe[1];
    if (read(port_pipe[0], &port_, sizeof port_) != sizeof port_) port_ = 0;
    close(port_pipe[0]);
  }
  ~reference_server() {
    close(stop_);
    waitpid(pid_, nullptr, 0);
  }
  reference_server(const reference_server &) = delete;
  reference_server &operator=(const reference_server &) = delete;
  int port() const { return port_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0, stop_ = -1;
};

// ---- the readers, one process each ----------------------------------------------

enum class side { orva, http };

// The start line: a reader says it is connected, then waits for the start
// (the parent closing the pipe). A reader that fails first still says so,
// that the parent does not wait for it.
struct start_gate {
  int ready, go;
  bool said = false;
  bool pass() {
    char c = 1;
    said = true;
    return write(ready, &c, 1) == 1 && read(go, &c, 1) >= 0;
  }
  ~start_gate() {
    char c = 0;
    if (!said && write(ready, &c, 1) != 1) _exit(1);
  }
};

// Reads `bytes` from the file sequentially, starting again at 0 at its end.
// Returns the bytes read, or 0 on a failure.
uint64_t read_orva(int port, const std::string &name, uint64_t size, uint64_t bytes, start_gate &gate) {
  orva3c_config("readahead", g_readahead);
  if (orva3c_connect("127.0.0.1", port, 10000) <= 0) return 0;
  if (orva3c_open(("{\"FullName\":\"" + name + "\"}").c_str()) != 0) return 0;
  if (!gate.pass()) return 0;
  std::vector<unsigned char> buf(k_piece);
  uint64_t done = 0, pos = 0;
  while (done < bytes) {
    if (pos >= size) pos = 0;
    int n = orva3c_read_at(static_cast<long long>(pos), buf.data(), k_piece);
    if (n <= 0) return 0;
    pos += static_cast<uint64_t>(n);
    done += static_cast<uint64_t>(n);
  }
  orva3c_disconnect();
  return done;
}

uint64_t read_http(int port, const std::string &name, uint64_t size, uint64_t bytes, start_gate &gate) {
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/" + name;
  AVIOContext *io = nullptr;
  if (avio_open2(&io, url.c_str(), AVIO_FLAG_READ, nullptr, nullptr) < 0) return 0;
  if (!gate.pass()) return 0;
  std::vector<unsigned char> buf(k_piece);
  uint64_t done = 0, pos = 0;
  while (done < bytes) {
    if (pos >= size) {
      if (avio_seek(io, 0, SEEK_SET) < 0) break;
      pos = 0;
    }
    int n = avio_read(io, buf.data(), k_piece);
    if (n <= 0) break;
    pos += static_cast<uint64_t>(n);
    done += static_cast<uint64_t>(n);
  }
  avio_closep(&io);
  return done >= bytes ? done : 0;
}

struct result {
  double seconds = 0, bytes = 0, cpu = 0, rss_per_conn = 0;
  double reader_cpu = 0;  // the readers' own CPU seconds
  bool ok = false;
  double mb_s() const { return seconds > 0 ? bytes / seconds / 1e6 : 0; }
  double cpu_per_gb() const { return bytes > 0 ? cpu / (bytes / 1e9) : 0; }
  double reader_cpu_per_gb() const { return bytes > 0 ? reader_cpu / (bytes / 1e9) : 0; }
  // Keeps, of two runs, the higher throughput, the lower CPU per GB and
  // the lower memory: each the figure least disturbed by other work.
  void keep_best(const result &o) {
    if (!o.ok) return;
    if (!ok) {
      *this = o;
      return;
    }
    if (o.mb_s() > mb_s()) seconds = o.seconds * bytes / o.bytes;
    if (o.cpu_per_gb() < cpu_per_gb()) cpu = o.cpu_per_gb() * bytes / 1e9;
    if (o.reader_cpu_per_gb() < reader_cpu_per_gb()) reader_cpu = o.reader_cpu_per_gb() * bytes / 1e9;
    rss_per_conn = std::min(rss_per_conn, o.rss_per_conn);
  }
};

double children_cpu() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  auto sec = [](const timeval &t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return sec(u.ru_utime) + sec(u.ru_stime);
}

double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// rss0: the server's resident memory to count growth from (<= 0: its
// memory before this run).
result measure(side s, int port, pid_t server, double rss0, int readers, const plan &p, const cpu_set_t &cpus) {
  const std::vector<pid_t> family = process_family(server);
  const double cpu0 = family_cpu(family), readers0 = children_cpu();
  if (rss0 <= 0) rss0 = family_rss(family);
  const uint64_t each = std::max<uint64_t>(p.total / static_cast<uint64_t>(readers), k_piece);
  int ready[2], go[2], out[2];
  if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(go, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) std::abort();
  std::vector<pid_t> kids;
  for (int r = 0; r < readers; ++r) {
    pid_t k = fork();
    if (k == 0) {
      sched_setaffinity(0, sizeof cpus, &cpus);
      close(go[1]);
      const std::string name = file_name(r % p.files);
      uint64_t got = 0;
      {
        start_gate gate{ready[1], go[0]};
        got = s == side::orva ? read_orva(port, name, p.file_size, each, gate)
                              : read_http(port, name, p.file_size, each, gate);
      }
      _exit(write(out[1], &got, sizeof got) == sizeof got ? 0 : 1);
    }
    kids.push_back(k);
  }
  close(ready[1]);
  close(out[1]);
  close(go[0]);
  result res;
  int up = 0;
  for (char c; up < readers && read(ready[0], &c, 1) == 1;) ++up;
  double peak = family_rss(family);
  const double t0 = now_s();
  close(go[1]);  // every reader starts at once
  size_t left = kids.size();
  while (left > 0) {
    pid_t w = waitpid(-1, nullptr, WNOHANG);
    if (w > 0) {
      --left;
      continue;
    }
    peak = std::max(peak, family_rss(family));
    usleep(5000);
  }
  res.seconds = now_s() - t0;
  res.cpu = family_cpu(family) - cpu0;
  res.reader_cpu = children_cpu() - readers0;
  uint64_t sum = 0, got = 0;
  int failed = 0;
  while (read(out[0], &got, sizeof got) == sizeof got) {
    sum += got;
    failed += got == 0;
  }
  close(ready[0]);
  close(out[0]);
  res.bytes = static_cast<double>(sum);
  res.rss_per_conn = std::max(0.0, peak - rss0) / readers;
  res.ok = up == readers && failed == 0;
  return res;
}

void print_row(int n, const result &o, const result &h) {
  const double tr = h.mb_s() > 0 ? o.mb_s() / h.mb_s() : 0;
  const double cr = h.cpu_per_gb() > 0 ? o.cpu_per_gb() / h.cpu_per_gb() : 0;
  std::printf("%7d  %9.0f %9.0f %6.2f%s  %8.3f %8.3f %6.2f%s  %9.1f %9.1f  %8.3f %8.3f%s\n", n, o.mb_s(), h.mb_s(),
              tr, tr < 0.995 ? "!" : " ", o.cpu_per_gb(), h.cpu_per_gb(), cr, cr > 1.005 ? "!" : " ",
              o.rss_per_conn / 1024, h.rss_per_conn / 1024, o.reader_cpu_per_gb(), h.reader_cpu_per_gb(),
              o.ok && h.ok ? "" : "  (a reader failed)");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char **argv) {
  bool quick = false;
  int only = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) {
      quick = true;
    } else if (std::strcmp(argv[i], "--readers") == 0 && i + 1 < argc && std::atoi(argv[i + 1]) > 0) {
      only = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--readahead") == 0 && i + 1 < argc) {
      g_readahead = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--quick] [--readers N] [--readahead BYTES]\n", argv[0]);
      return 2;
    }
  }
  signal(SIGPIPE, SIG_IGN);
  plan p = quick ? k_quick : k_full;
  if (only > 0) p.readers = {only};
  p.files = std::max(p.files, std::min(only, 1024));
  const cpu_split cpus;
  scratch_dir files("household"), scratch("household-nginx");
  write_files(files.path, p);
  // Nothing in this process starts a thread before the forks below.
  reference_server ref(files.path, cpus.server);
  sched_setaffinity(0, sizeof cpus.server, &cpus.server);  // inherited by nginx
  nginx_server web(files.path, scratch.path, cpus.server_count);
  sched_setaffinity(0, sizeof cpus.readers, &cpus.readers);
  if (ref.port() <= 0 || !web.ok()) {
    std::fprintf(stderr, "bench_household: %s did not start\n", ref.port() <= 0 ? "the reference server" : "nginx");
    return 1;
  }
  avformat_network_init();
  // Memory is counted from the servers as the first row leaves them: warm
  // (nginx's workers set up on their first connections), so that a row's
  // growth is what its connections take.
  double ref_rss = 0, web_rss = 0;
  std::printf("%d files of %llu MiB, %.0f MiB moved per run, best of %d runs, %d server CPUs (nginx: %d workers),\n"
              "pieces of 32 KiB, library read-ahead %s bytes\n\n",
              p.files, static_cast<unsigned long long>(p.file_size >> 20), static_cast<double>(p.total) / (1 << 20), p.repeats,
              cpus.server_count, cpus.server_count, g_readahead);
  std::printf("%7s  %9s %9s %7s  %8s %8s %7s  %9s %9s  %8s %8s\n", "readers", "MB/s srv", "nginx", "ratio",
              "CPU s/GB", "nginx", "ratio", "KiB/conn", "nginx", "rdr s/GB", "http");
  for (int n : p.readers) {
    result o, h;
    bool all_ok = true;
    for (int r = 0; r < p.repeats; ++r) {
      result a = measure(side::orva, ref.port(), ref.pid(), ref_rss, n, p, cpus.readers);
      result b = measure(side::http, web.port(), web.pid(), web_rss, n, p, cpus.readers);
      all_ok = all_ok && a.ok && b.ok;
      o.keep_best(a);
      h.keep_best(b);
    }
    o.ok = o.ok && all_ok;
    print_row(n, o, h);
    if (ref_rss <= 0) {
      ref_rss = family_rss(process_family(ref.pid()));
      web_rss = family_rss(process_family(web.pid()));
    }
  }
  std::printf("\n(throughput ratio: the reference server over nginx, target >= 1.0; CPU per GB ratio: target\n"
              "<= 1.0; a '!' marks a missed target. KiB/conn: the server's peak resident growth per reader,\n"
              "counted from the end of the first row (from its start for the first row).\n"
              "rdr s/GB: the readers' own CPU per GB, the library's beside libavformat's http client.)\n");
  return 0;
}
