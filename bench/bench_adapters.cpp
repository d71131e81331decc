// The host adapters over loopback TCP against a minimal in-process server
// that answers every browse with the same folder, each beside its baseline
// in the same run:
//
//   orva/nubex_list_all         listing a folder of 130,000 entries through
//                               the "orva" backend at the framework's
//                               default page size (256)
//   orva/baseline_browse_validate  one browse of the same folder plus turning
//                               each item into an entry and validating it
//                               (the work a listing cannot avoid)
//   handler/list                the handler's list of a folder of 5,000
//                               items (a subfolder request, then the items)
//   handler/baseline_browse     the same two browse requests alone
//
// After the run a table gives the time per listing and the ratios
// (target: the orva listing <= 2x its baseline).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <yyjson.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "internal.h"
#include "nubex.h"
#include "nubex_backend.h"
#include "nubex_internal.h"
#include "zelko.h"

namespace {

constexpr int kOrvaEntries = 130000;
constexpr int kHandlerEntries = 5000;
constexpr const char *kOrvaFolder = "/big";
constexpr const char *kHandlerFolder = "/h";

std::string be32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; i++) s[i] = static_cast<char>(v >> (24 - 8 * i));
  return s;
}
std::string wire_str(const std::string &s) { return be32(static_cast<uint32_t>(s.size())) + s; }

std::string folder_reply(int n, const char *parent) {
  std::string s = "[";
  char buf[160];
  for (int i = 0; i < n; i++) {
    snprintf(buf, sizeof buf, "%s{\"Name\":\"f%07d.mkv\",\"FullName\":\"%s/f%07d.mkv\"}", i ? "," : "",
             i, parent, i);
    s += buf;
  }
  return wire_str(s + "]");
}

// ---- the server ------------------------------------------------------------

bool read_n(int fd, void *p, size_t n) {
  auto *b = static_cast<unsigned char *>(p);
  while (n) {
    ssize_t r = recv(fd, b, n, 0);
    if (r <= 0) return false;
    b += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}
bool write_all(int fd, const std::string &s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t w = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (w <= 0) return false;
    off += static_cast<size_t>(w);
  }
  return true;
}
bool read_u32(int fd, uint32_t *v) {
  unsigned char b[4];
  if (!read_n(fd, b, 4)) return false;
  *v = be32_get(b);
  return true;
}
bool read_arg(int fd, std::string *arg) {
  uint32_t n = 0;
  if (!read_u32(fd, &n) || n > 4096) return false;
  arg->resize(n);
  return read_n(fd, arg->data(), n);
}

struct Server {
  int listen_fd = -1;
  int port = 0;
  std::string big = folder_reply(kOrvaEntries, kOrvaFolder);
  std::string small = folder_reply(kHandlerEntries, kHandlerFolder);

  void serve(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    for (;;) {
      uint32_t action = 0;
      std::string arg;
      if (!read_u32(fd, &action)) break;
      bool ok = true;
      switch (action) {
        case ACT_HANDSHAKE: ok = write_all(fd, wire_str("OK")); break;
        case ACT_SUBFOLDERS: ok = read_arg(fd, &arg) && write_all(fd, wire_str("[]")); break;
        case ACT_OPEN_FOLDER:
          ok = read_arg(fd, &arg) && write_all(fd, arg == kOrvaFolder ? big : small);
          break;
        default: ok = false;
      }
      if (!ok) break;
    }
    close(fd);
  }
  void start() {
    listen_fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listen_fd < 0 || bind(listen_fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        listen(listen_fd, 8) != 0 || getsockname(listen_fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
      perror("bench server");
      abort();
    }
    port = ntohs(a.sin_port);
    std::thread([this] {
      for (;;) {
        int fd = accept(listen_fd, nullptr, nullptr);
        if (fd < 0) return;
        std::thread([this, fd] { serve(fd); }).detach();
      }
    }).detach();
  }
};

Server &server() {
  static Server s = [] {
    Server v;
    v.start();
    return v;
  }();
  return s;
}

std::string settings() { return "{\"Host\":\"127.0.0.1\",\"Port\":" + std::to_string(server().port) + "}"; }

void ensure_connected() {
  if (orva3c_is_connected()) return;
  if (orva3c_connect("127.0.0.1", server().port, 0) < 0) {
    fprintf(stderr, "bench: connect failed: %s\n", orva3c_last_error());
    abort();
  }
}

// ---- orva backend ----------------------------------------------------------

void BM_orva_list(benchmark::State &st) {
  ensure_connected();
  const std::string cfg = "{\"host\":\"127.0.0.1\",\"port\":" + std::to_string(server().port) + "}";
  // Registering by name links the backend's unit from the archive.
  if (!nubex__find("orva")) orva3c_nubex_register_impl();
  if (nubex_open("orva", cfg.c_str()) != 0) st.SkipWithError(nubex_last_error());
  for (auto _ : st) {
    if (nubex_list_all(kOrvaFolder) != 0 || nubex_count() != kOrvaEntries)
      st.SkipWithError(nubex_last_error());
  }
  nubex_close();
}

void BM_orva_baseline(benchmark::State &st) {
  ensure_connected();
  for (auto _ : st) {
    if (orva3c_open_folder(kOrvaFolder) != kOrvaEntries) st.SkipWithError(orva3c_last_error());
    int valid = 0;
    for (int i = 0; i < orva3c_item_count(); i++) {
      const char *text = orva3c_item_json(i);
      yyjson_doc *doc = yyjson_read(text, strlen(text), 0);
      yyjson_val *root = yyjson_doc_get_root(doc);
      nubex_item it{};
      it.struct_size = NUBEX_ITEM_V1_SIZE;
      it.size = -1;
      it.mtime_ms = -1;
      it.name = yyjson_get_str(yyjson_obj_get(root, "Name"));
      it.path = yyjson_get_str(yyjson_obj_get(root, "FullName"));
      const char *why = nullptr;
      valid += nubex__validate(&it, kOrvaFolder, 0, &why);
      yyjson_doc_free(doc);
    }
    if (valid != kOrvaEntries) st.SkipWithError("validation failed");
  }
}

// ---- handler ---------------------------------------------------------------

void BM_handler_list(benchmark::State &st) {
  const std::string s = settings();
  std::vector<char> out(1 << 20);
  for (auto _ : st) {
    if (zelko_get()->list(nullptr, s.c_str(), kHandlerFolder, out.data(), static_cast<int>(out.size())) !=
        ZELKO_OK)
      st.SkipWithError("handler list failed");
  }
}

void BM_handler_baseline(benchmark::State &st) {
  ensure_connected();
  for (auto _ : st) {
    if (orva3c_subfolders(kHandlerFolder) != 0 || orva3c_open_folder(kHandlerFolder) != kHandlerEntries)
      st.SkipWithError(orva3c_last_error());
  }
}

BENCHMARK(BM_orva_list)->Name("orva/nubex_list_all")->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_orva_baseline)->Name("orva/baseline_browse_validate")->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_handler_list)->Name("handler/list")->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_handler_baseline)->Name("handler/baseline_browse")->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(3)->ReportAggregatesOnly(true);

// Collects each benchmark's median time per iteration for the ratio table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> ms;
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &r : runs)
      if (!r.error_occurred && r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        std::string name = r.benchmark_name();
        name = name.substr(0, name.find("/min_time"));
        ms[name] = r.GetAdjustedRealTime();
      }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  server();
  RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  struct Pair {
    const char *what, *mine, *base;
    int entries;
    double target;
  };
  const Pair pairs[] = {
      {"orva listing 130,000", "orva/nubex_list_all", "orva/baseline_browse_validate", kOrvaEntries, 2.0},
      {"handler list 5,000", "handler/list", "handler/baseline_browse", kHandlerEntries, 0.0},
  };
  printf("\n%-22s %12s %12s %10s %8s %8s\n", "ratio", "ms", "base ms", "ns/entry", "ratio", "target");
  for (const Pair &p : pairs) {
    auto a = rep.ms.find(p.mine), b = rep.ms.find(p.base);
    if (a == rep.ms.end() || b == rep.ms.end()) continue;
    const double r = a->second / b->second;
    char target[16] = "-";
    if (p.target > 0) snprintf(target, sizeof target, "<= %.1f", p.target);
    printf("%-22s %12.2f %12.2f %10.1f %8.2f %8s%s\n", p.what, a->second, b->second,
           a->second * 1e6 / p.entries, r, target, p.target > 0 && r > p.target ? "  MISSED" : "");
  }
  benchmark::Shutdown();
  orva3c_disconnect();
  return 0;
}
