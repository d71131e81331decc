// The fake backend's tree of a million generated files, each figure beside
// its baseline in the same run:
//
//   load/fake_tree        nubex_fake_load_tree of a generator that creates
//                         1,000,000 files in /big
//   load/yyjson_file      a yyjson read (with the loader's options) of the
//                         file that describes the same tree node by node
//                         ({"name":...} per file, paths computed)
//   load/unordered_map    the same paths inserted into a
//                         std::unordered_map<std::string, int> (reference)
//   lookup/fake_tree      find_node of every generated path
//   lookup/unordered_map  the same lookups in the map
//
// After the run a table gives the ratios and the peak heap per entry of the
// tree's build beside a plain map of the same entries (targets: load
// <= 0.3x the file's read, <= 120 bytes per entry).
#include <benchmark/benchmark.h>
#include <yyjson.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "heap_count.h"
#include "ratio_table.h"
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

// The tree file that describes the generated tree node by node.
const std::string &tree_file() {
  static const std::string t = [] {
    std::string s = R"({"name":"","children":[{"name":"big","children":[)";
    char buf[64];
    for (int i = 0; i < kEntries; ++i) {
      snprintf(buf, sizeof buf, "%s{\"name\":\"f%06d.bin\"}", i ? "," : "", i);
      s += buf;
    }
    return s + "]}]}";
  }();
  return t;
}

void per_entry(benchmark::State &st) { st.SetItemsProcessed(static_cast<int64_t>(st.iterations()) * kEntries); }

void BM_load_fake(benchmark::State &st) {
  for (auto _ : st) {
    // Includes releasing the previous tree, as the map's baseline does.
    if (nubex_fake_load_tree(kTree) != 0) st.SkipWithError(nubex_last_error());
  }
  per_entry(st);
  tree_free();
}

void BM_load_yyjson_file(benchmark::State &st) {
  const std::string &t = tree_file();
  for (auto _ : st) {
    yyjson_doc *doc = yyjson_read_opts(const_cast<char *>(t.data()), t.size(), YYJSON_READ_ALLOW_INVALID_UNICODE,
                                       nullptr, nullptr);
    if (!doc) st.SkipWithError("read failed");
    benchmark::DoNotOptimize(doc);
    yyjson_doc_free(doc);
  }
  per_entry(st);
}

using PathMap = std::unordered_map<std::string, int>;

void fill(PathMap &m, const std::vector<std::string> &p) {
  for (int i = 0; i < kEntries; ++i) m.emplace(p[i], i);
}

void BM_load_map(benchmark::State &st) {
  const auto &p = paths();
  for (auto _ : st) {
    PathMap m;
    fill(m, p);
    benchmark::DoNotOptimize(m);
  }
  per_entry(st);
}

void BM_lookup_fake(benchmark::State &st) {
  const auto &p = paths();
  nubex_fake_load_tree(kTree);
  long found = 0;
  for (auto _ : st) {
    for (const std::string &s : p) found += find_node(s.c_str()) >= 0;
    benchmark::DoNotOptimize(found);
  }
  if (found != static_cast<long>(st.iterations()) * kEntries) st.SkipWithError("missed a path");
  per_entry(st);
  tree_free();
}

void BM_lookup_map(benchmark::State &st) {
  const auto &p = paths();
  PathMap m;
  fill(m, p);
  long found = 0;
  for (auto _ : st) {
    for (const std::string &s : p) found += m.find(s) != m.end();
    benchmark::DoNotOptimize(found);
  }
  per_entry(st);
}

#define BENCH(fn, name) \
  BENCHMARK(fn)->Name(name)->Unit(benchmark::kMillisecond)->MinTime(1.0)->Repetitions(3)->ReportAggregatesOnly(true)
BENCH(BM_load_fake, "load/fake_tree");
BENCH(BM_load_yyjson_file, "load/yyjson_file");
BENCH(BM_load_map, "load/unordered_map");
BENCH(BM_lookup_fake, "lookup/fake_tree");
BENCH(BM_lookup_map, "lookup/unordered_map");

// Peak heap bytes per entry of one build.
template <class F>
double bytes_per_entry(F build) {
  heap_count::start();
  build();
  return static_cast<double>(heap_count::stop()) / kEntries;
}

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);

  const auto &p = paths();
  tree_free();
  const double tree = bytes_per_entry([] { nubex_fake_load_tree(kTree); });
  tree_free();
  const double umap = bytes_per_entry([&] {
    PathMap m;
    fill(m, p);
  });
  const double omap = bytes_per_entry([&] {
    std::map<std::string, int> m;
    for (int i = 0; i < kEntries; ++i) m.emplace(p[i], i);
  });

  print_ratios(rep,
               {
                   {"load vs the file's yyjson read", "load/fake_tree", "load/yyjson_file", 0.3},
                   {"load vs unordered_map inserts", "load/fake_tree", "load/unordered_map", 0.3},
                   {"lookup vs unordered_map", "lookup/fake_tree", "lookup/unordered_map", 0.0},
               },
               1.0, "ms");
  print_figure("tree peak heap, bytes per entry", tree, 120);
  printf("  (plain maps of the same paths: unordered_map %.1f, map %.1f bytes per entry; file %.1f MB)\n", umap,
         omap, static_cast<double>(tree_file().size()) / 1e6);
  benchmark::Shutdown();
  return 0;
}
