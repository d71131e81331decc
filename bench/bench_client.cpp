// Client throughput: sequential reads of a 64 MiB remote file over loopback
// in both dialect families beside a minimal baseline client, and browsing
// an 8 MiB folder listing beside a minimal split and a yyjson read + write
// of the same reply (a table of ratios is printed after the run).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <yyjson.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench_net.h"
#include "wire.h"
#include "ratio_table.h"

// ---- heap accounting (peak bytes in use) -----------------------------------

extern "C" void *__libc_malloc(size_t);
extern "C" void *__libc_realloc(void *, size_t);
extern "C" void *__libc_calloc(size_t, size_t);
extern "C" void __libc_free(void *);

namespace {
std::atomic<long long> g_in_use{0}, g_peak{0};
void account(long long d) {
  long long now = g_in_use.fetch_add(d) + d;
  long long p = g_peak.load();
  while (now > p && !g_peak.compare_exchange_weak(p, now)) {
  }
}
}  // namespace

extern "C" void *malloc(size_t n) {
  void *p = __libc_malloc(n);
  if (p) account(static_cast<long long>(malloc_usable_size(p)));
  return p;
}
extern "C" void *calloc(size_t a, size_t b) {
  void *p = __libc_calloc(a, b);
  if (p) account(static_cast<long long>(malloc_usable_size(p)));
  return p;
}
extern "C" void *realloc(void *q, size_t n) {
  long long old = q ? static_cast<long long>(malloc_usable_size(q)) : 0;
  void *p = __libc_realloc(q, n);
  if (p) account(static_cast<long long>(malloc_usable_size(p)) - old);
  return p;
}
extern "C" void free(void *p) {
  if (p) account(-static_cast<long long>(malloc_usable_size(p)));
  __libc_free(p);
}

namespace {

constexpr size_t k_file = 64u << 20;

const std::string &file_data() {
  static const std::string d = [] {
    std::string s(k_file, '\0');
    for (size_t i = 0; i < s.size(); i++) s[i] = static_cast<char>(i * 131 + (i >> 13));
    return s;
  }();
  return d;
}

// A server thread serving file_data() to one connection at a time.
class mem_server {
 public:
  explicit mem_server(bool cli) : cli_(cli) {
    lfd_ = listen_loopback(4, &port_);
    if (lfd_ < 0) abort();
    th_ = std::thread([this] { run(); });
  }
  ~mem_server() {
    shutdown(lfd_, SHUT_RDWR);
    close(lfd_);
    th_.join();
  }
  int port() const { return port_; }

 private:
  void run() {
    for (;;) {
      int fd = accept(lfd_, nullptr, nullptr);
      if (fd < 0) return;
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      serve(fd);
      close(fd);
    }
  }
  void serve(int fd) {
    const std::string &d = file_data();
    uint64_t seek = 0;
    unsigned char b[16];
    while (recv_all(fd, b, 4)) {
      switch (be32_get(b)) {
        case ACT_HANDSHAKE: {
          const char *g = cli_ ? "OK" : "{\"Version\":3}";
          be32_put(b, static_cast<uint32_t>(strlen(g)));
          send_all(fd, b, 4);
          send_all(fd, g, strlen(g));
          break;
        }
        case ACT_OPEN_FILE: {
          recv_all(fd, b, 4);
          std::string name(be32_get(b), '\0');
          recv_all(fd, name.data(), name.size());
          if (cli_) {
            be64_put(b, d.size());
            send_all(fd, b, 8);
          }
          break;
        }
        case ACT_SIZE:
          be64_put(b, d.size());
          send_all(fd, b, 8);
          break;
        case ACT_READ_AT: {
          recv_all(fd, b, 12);
          uint32_t n = be32_get(b);
          uint64_t pos = be64_get(b + 4);
          send_all(fd, d.data() + pos, n);
          break;
        }
        case ACT_SEEK:
          recv_all(fd, b, 8);
          seek = be64_get(b);
          break;
        case ACT_READ: {
          recv_all(fd, b, 4);
          uint32_t n = be32_get(b);
          be32_put(b, n);
          send_all(fd, b, 4);
          send_all(fd, d.data() + seek, n);
          break;
        }
        default:
          return;
      }
    }
  }
  bool cli_;
  int lfd_ = -1, port_ = 0;
  std::thread th_;
};

void BM_ReadAt(benchmark::State &st) {
  const bool cli = st.range(1) != 0;
  const int chunk = static_cast<int>(st.range(0));
  mem_server srv(cli);
  orva3c_config("max_read", "33554432");
  if (orva3c_connect("127.0.0.1", srv.port(), 10000) < 0 || orva3c_open("{\"FullName\":\"f\"}") != 0) {
    st.SkipWithError(orva3c_last_error());
    return;
  }
  std::vector<char> buf(static_cast<size_t>(chunk));
  for (auto _ : st) {
    long long pos = 0;
    while (pos < static_cast<long long>(k_file)) {
      int n = orva3c_read_at(pos, buf.data(), chunk);
      if (n <= 0) {
        st.SkipWithError(orva3c_last_error());
        break;
      }
      pos += n;
    }
    benchmark::DoNotOptimize(buf.data());
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * static_cast<int64_t>(k_file));
  orva3c_disconnect();
}

// The baseline: one write for the whole request, blocking receive straight
// into the buffer, no readiness waits.
void BM_Baseline(benchmark::State &st) {
  const bool cli = st.range(1) != 0;
  const uint32_t chunk = static_cast<uint32_t>(st.range(0));
  mem_server srv(cli);
  int fd = connect_loopback(srv.port());
  if (fd < 0) {
    st.SkipWithError("connect");
    return;
  }
  unsigned char b[24];
  be32_put(b, ACT_HANDSHAKE);
  send_all(fd, b, 4);
  recv_all(fd, b, 4);
  std::string g(be32_get(b), '\0');
  recv_all(fd, g.data(), g.size());
  std::vector<char> buf(chunk);
  for (auto _ : st) {
    for (uint64_t pos = 0; pos < k_file; pos += chunk) {
      if (cli) {
        be32_put(b, ACT_SEEK);
        be64_put(b + 4, pos);
        be32_put(b + 12, ACT_READ);
        be32_put(b + 16, chunk);
        send_all(fd, b, 20);
        recv_all(fd, b, 4);
      } else {
        be32_put(b, ACT_READ_AT);
        be32_put(b + 4, chunk);
        be64_put(b + 8, pos);
        send_all(fd, b, 16);
      }
      recv_all(fd, buf.data(), chunk);
    }
    benchmark::DoNotOptimize(buf.data());
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * static_cast<int64_t>(k_file));
  close(fd);
}

void stream_args(benchmark::internal::Benchmark *b) {
  for (int cli : {0, 1})
    for (int chunk : {64 << 10, 1 << 20, 4 << 20}) b->Args({chunk, cli});
  b->ArgNames({"chunk", "cli"})->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_ReadAt)->Apply(stream_args);
BENCHMARK(BM_Baseline)->Apply(stream_args);

// ---- listing ---------------------------------------------------------------
//
// A browse of an 8 MiB folder listing, each figure beside its baseline in
// the same run (ratio = library / baseline, lower is better):
//
//   listing/browse          orva3c_open_folder over the scripted transport
//   listing/browse_texts    the same, then every item's text read once
//   listing/minimal_split   the reply received, parsed, and each element
//                           written out as its own compact text into slots
//                           that double (the least a split into item texts
//                           needs)
//   listing/yyjson_rw       one yyjson read and one write of the whole reply
//   listing/worst_case      a browse of 8 MiB of "0,0,0,..." in one array
//
// Peak heap is counted by the allocator hooks above, from the call's start.

const std::string &listing_reply() {
  static const std::string r = [] {
    std::string s = "[";
    char item[512];
    for (int i = 0; s.size() < (8u << 20) - 400; i++) {
      snprintf(item, sizeof item,
               "%s{\"Name\":\"Episode %06d - A fairly long title for a media file.mkv\","
               "\"FullName\":\"D:\\\\Media\\\\Series\\\\Season 01\\\\Episode %06d.mkv\",\"Size\":%d,"
               "\"Date\":\"2026-01-01T00:00:00\",\"Type\":\"Video\"}",
               i ? "," : "", i, i, 1000000 + i);
      s += item;
    }
    return s + "]";
  }();
  return r;
}

const std::string &zeros_reply() {
  static const std::string r = [] {
    std::string s((8u << 20) - 1, ',');
    s[0] = '[';
    for (size_t i = 1; i < s.size(); i += 2) s[i] = '0';
    s.back() = ']';
    return s;
  }();
  return r;
}

// Peak heap of the last measured run of each benchmark, in bytes.
std::map<std::string, long long> g_peaks;

// Starts counting the peak from the heap in use now; returns the base.
long long peak_begin() {
  long long base = g_in_use.load();
  g_peak = base;
  return base;
}

using bench_clock = std::chrono::steady_clock;

// One measured run: its time, the peak heap above what was in use when it
// began, and the item count (library runs).
struct run_result {
  double ms;
  long long peak;
  int items;
};

double ms_since(bench_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(bench_clock::now() - t0).count();
}

// The library: a browse over the scripted transport (connected first; the
// script is the transport's memory, not the listing's), optionally reading
// every item text.
run_result run_browse(const std::string &reply, bool texts) {
  orva3c_config("max_string", "67108864");
  orva3c_disconnect();
  orva3c_use_fake();
  unsigned char len[4];
  be32_put(len, static_cast<uint32_t>(reply.size()));
  orva3c_fake_server_bytes(reinterpret_cast<const unsigned char *>("\0\0\0\2OK"), 6);
  orva3c_fake_server_bytes(len, 4);
  orva3c_fake_server_bytes(reinterpret_cast<const unsigned char *>(reply.data()), static_cast<int>(reply.size()));
  orva3c_connect("h", 1, 0);
  const long long base = peak_begin();
  const auto t0 = bench_clock::now();
  const int n = orva3c_open_folder("Series");
  if (texts)
    for (int i = 0; i < n; i++) benchmark::DoNotOptimize(orva3c_item_json(i));
  const double ms = ms_since(t0);
  return {ms, g_peak.load() - base, n};
}

// The minimal split: the reply received as a heap text, parsed, and each
// element written as its own text into slots that double.
run_result run_minimal_split() {
  const std::string &reply = listing_reply();
  const long long base = peak_begin();
  const auto t0 = bench_clock::now();
  char *text = static_cast<char *>(malloc(reply.size() + 1));
  memcpy(text, reply.data(), reply.size() + 1);
  yyjson_doc *doc = yyjson_read(text, reply.size(), 0);
  char **items = nullptr;
  size_t n = 0, cap = 0;
  size_t idx, max;
  yyjson_val *elem;
  yyjson_arr_foreach(yyjson_doc_get_root(doc), idx, max, elem) {
    if (n == cap) {
      cap = cap ? cap * 2 : 16;
      items = static_cast<char **>(realloc(items, cap * sizeof(char *)));
    }
    items[n++] = yyjson_val_write(elem, 0, nullptr);
  }
  yyjson_doc_free(doc);
  const run_result r{ms_since(t0), g_peak.load() - base, static_cast<int>(n)};
  for (size_t i = 0; i < n; i++) free(items[i]);
  free(items);
  free(text);
  return r;
}

// One yyjson read and one write of the whole reply.
run_result run_yyjson_rw() {
  const std::string &reply = listing_reply();
  const long long base = peak_begin();
  const auto t0 = bench_clock::now();
  yyjson_doc *doc = yyjson_read(reply.data(), reply.size(), 0);
  size_t len = 0;
  char *out = yyjson_write(doc, 0, &len);
  benchmark::DoNotOptimize(out);
  free(out);
  yyjson_doc_free(doc);
  return {ms_since(t0), g_peak.load() - base, 0};
}

// Runs fn as a benchmark timed by its own clock, keeping its peak heap; a
// library run that lists nothing is an error.
template <typename F>
void timed(benchmark::State &st, const char *name, F &&fn, bool library = false) {
  long long peak = 0;
  for (auto _ : st) {
    const run_result r = fn();
    st.SetIterationTime(r.ms / 1e3);
    peak = std::max(peak, r.peak);
    if (library && r.items <= 0) {
      st.SkipWithError(orva3c_last_error());
      break;
    }
  }
  g_peaks[name] = peak;
  orva3c_disconnect();
  orva3c_fake_reset();
}

void BM_Browse(benchmark::State &st) {
  timed(st, "listing/browse", [] { return run_browse(listing_reply(), false); }, true);
}
void BM_BrowseTexts(benchmark::State &st) {
  timed(st, "listing/browse_texts", [] { return run_browse(listing_reply(), true); }, true);
}
void BM_WorstCase(benchmark::State &st) {
  timed(st, "listing/worst_case", [] { return run_browse(zeros_reply(), false); }, true);
}
void BM_MinimalSplit(benchmark::State &st) { timed(st, "listing/minimal_split", run_minimal_split); }
void BM_YyjsonReadWrite(benchmark::State &st) { timed(st, "listing/yyjson_rw", run_yyjson_rw); }

#define LISTING_BENCH(fn, name)                                                                      \
  BENCHMARK(fn)->Name(name)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(0.5)->Repetitions(3) \
      ->ReportAggregatesOnly(true)
LISTING_BENCH(BM_Browse, "listing/browse");
LISTING_BENCH(BM_BrowseTexts, "listing/browse_texts");
LISTING_BENCH(BM_MinimalSplit, "listing/minimal_split");
LISTING_BENCH(BM_YyjsonReadWrite, "listing/yyjson_rw");
LISTING_BENCH(BM_WorstCase, "listing/worst_case");

// The browse and its baselines taking turns, so that all of them see the
// same load on a shared machine: the median time of each over the rounds,
// as a reporter's table.
RatioReporter listing_in_turns(int rounds) {
  std::map<std::string, std::vector<double>> t;
  for (int i = 0; i < rounds; i++) {
    t["listing/browse"].push_back(run_browse(listing_reply(), false).ms);
    t["listing/browse_texts"].push_back(run_browse(listing_reply(), true).ms);
    t["listing/minimal_split"].push_back(run_minimal_split().ms);
    t["listing/yyjson_rw"].push_back(run_yyjson_rw().ms);
  }
  orva3c_disconnect();
  orva3c_fake_reset();
  RatioReporter rep;
  for (auto &[name, v] : t) {
    std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
    rep.ms[name] = v[v.size() / 2];
  }
  return rep;
}

const std::vector<RatioRow> k_listing_rows = {
    {"browse 8 MiB vs minimal split", "listing/browse", "listing/minimal_split", 0.7},
    {"browse 8 MiB vs yyjson read + write", "listing/browse", "listing/yyjson_rw", 1.2},
    {"browse + every text vs minimal split", "listing/browse_texts", "listing/minimal_split", 0},
    {"browse + every text vs yyjson r + w", "listing/browse_texts", "listing/yyjson_rw", 0}};

void print_listing_table(const RatioReporter &rep) {
  print_ratios(rep, k_listing_rows, 1.0, "ms");
  const double reply = static_cast<double>(listing_reply().size());
  if (g_peaks.count("listing/browse")) {
    print_figure("peak heap in the browse, x reply", static_cast<double>(g_peaks["listing/browse"]) / reply, 2.5);
    if (g_peaks.count("listing/minimal_split"))
      printf("%-34s %12s %12s %8.2f\n", "  the minimal split's, x reply", "", "",
             static_cast<double>(g_peaks["listing/minimal_split"]) / reply);
  }
  if (g_peaks.count("listing/browse_texts"))
    printf("%-34s %12s %12s %8.2f\n", "peak, browse + every text, x reply", "", "",
           static_cast<double>(g_peaks["listing/browse_texts"]) / reply);
  if (g_peaks.count("listing/worst_case")) {
    const std::string &z = zeros_reply();
    const double elements = static_cast<double>(z.size() / 2);  // "[0", ",0" ... "]"
    const double worst = static_cast<double>(g_peaks["listing/worst_case"]);
    const double bound = 40 * elements + 2 * static_cast<double>(z.size());
    printf("%-34s %9.1f MB %9.1f MB %8.2f %8s%s   (%.1f B/element beyond 2x reply)\n",
           "worst case 0,0,0,... peak, bound", worst / 1e6, bound / 1e6, worst / bound, "<= 1.0",
           worst > bound ? "  MISSED" : "", (worst - 2 * static_cast<double>(z.size())) / elements);
  }
}

}  // namespace

int main(int argc, char **argv) {
  // Freed blocks stay in the heap for the next run, so that every run
  // measures the work rather than the kernel handing out fresh pages (which
  // otherwise depends on where the previous run's blocks happened to lie);
  // the library and the baselines alike.
  mallopt(M_MMAP_THRESHOLD, 1 << 30);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  if (rep.ms.count("listing/browse") && rep.ms.count("listing/minimal_split")) {
    print_listing_table(rep);
    printf("\nthe same, in turns (median of 15 rounds of each):");
    print_ratios(listing_in_turns(15), k_listing_rows, 1.0, "ms");
  }
  benchmark::Shutdown();
  return 0;
}
