// Loading a fake tree whose generator creates a million files and looking
// every generated path up, beside the same paths inserted into and looked
// up in a std::unordered_map<std::string, int>.
//
// Counters: items_per_second (entries loaded / paths looked up) and, for
// the two builds, bytes_per_entry: peak resident memory during the build
// above the resident memory before it, divided by the entry count.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "nubex.h"
#include "nubex_fake_internal.h"

namespace {

constexpr int kEntries = 1000000;
constexpr const char *kTree = R"({"name":"","generate":[{"path":"/big","count":1000000}]})";

const std::vector<std::string> &paths() {
  static const std::vector<std::string> v = [] {
    std::vector<std::string> p;
    p.reserve(kEntries);
    char buf[64];
    for (int i = 0; i < kEntries; ++i) {
      snprintf(buf, sizeof buf, "/big/f%06d.bin", i);
      p.emplace_back(buf);
    }
    return p;
  }();
  return v;
}

// A /proc/self/status value in kB ("VmRSS", "VmHWM"), or -1.
long status_kb(const char *key) {
  FILE *f = fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  long kb = -1;
  size_t n = strlen(key);
  while (fgets(line, sizeof line, f)) {
    if (strncmp(line, key, n) == 0 && line[n] == ':') {
      kb = strtol(line + n + 1, nullptr, 10);
      break;
    }
  }
  fclose(f);
  return kb;
}

// Restarts the peak-RSS mark at the current RSS; false when unsupported.
bool reset_peak() {
  FILE *f = fopen("/proc/self/clear_refs", "w");
  if (!f) return false;
  bool ok = fputs("5", f) >= 0;
  return fclose(f) == 0 && ok;
}

// Runs build() the first time it is called for a benchmark (later runs
// would reuse memory that the allocator kept) and reports its peak memory
// per entry in every run.
template <class F>
void report_memory(benchmark::State &state, double *measured, F build) {
  if (*measured < 0 && reset_peak()) {
    long before = status_kb("VmRSS");
    build();
    long peak = status_kb("VmHWM");
    if (before >= 0 && peak >= before) *measured = static_cast<double>(peak - before) * 1024.0 / kEntries;
  }
  if (*measured >= 0) state.counters["bytes_per_entry"] = *measured;
}

void BM_FakeTreeLoad(benchmark::State &state) {
  static double measured = -1;
  tree_free();
  report_memory(state, &measured, [] { nubex_fake_load_tree(kTree); });
  for (auto _ : state) {
    state.PauseTiming();
    tree_free();
    state.ResumeTiming();
    if (nubex_fake_load_tree(kTree) != 0) state.SkipWithError(nubex_last_error());
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
  tree_free();
}

void BM_FakeTreeLookup(benchmark::State &state) {
  const auto &p = paths();
  nubex_fake_load_tree(kTree);
  long found = 0;
  for (auto _ : state) {
    for (const std::string &s : p) found += find_node(s.c_str()) >= 0;
    benchmark::DoNotOptimize(found);
  }
  if (found != static_cast<long>(state.iterations()) * kEntries) state.SkipWithError("missed a path");
  state.SetItemsProcessed(state.iterations() * kEntries);
  tree_free();
}

using PathMap = std::unordered_map<std::string, int>;

void fill(PathMap &m, const std::vector<std::string> &p) {
  for (int i = 0; i < kEntries; ++i) m.emplace(p[i], i);
}

void BM_UnorderedMapInsert(benchmark::State &state) {
  const auto &p = paths();
  static double measured = -1;
  report_memory(state, &measured, [&] {
    PathMap m;
    fill(m, p);
  });
  for (auto _ : state) {
    auto *m = new PathMap;
    fill(*m, p);
    benchmark::DoNotOptimize(m);
    state.PauseTiming();
    delete m;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}

void BM_UnorderedMapLookup(benchmark::State &state) {
  const auto &p = paths();
  PathMap m;
  fill(m, p);
  long found = 0;
  for (auto _ : state) {
    for (const std::string &s : p) found += m.find(s) != m.end();
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}

BENCHMARK(BM_FakeTreeLoad)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnorderedMapInsert)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FakeTreeLookup)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnorderedMapLookup)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
