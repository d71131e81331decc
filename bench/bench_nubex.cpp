// The framework's listing, rendering and decoding of 1,000,000 entries,
// each beside its baseline in the same run:
//
//   list/nubex_list_all      nubex_list_all of a test backend that serves
//                            1,000,000 entries at page size 65,536
//   list/baseline_copy       copying the same entries' texts into a plain
//                            array (the copying that cannot be avoided)
//   render/nubex_result_json nubex_result_json of that listing
//   render/baseline_yyjson   yyjson building the equivalent document
//                            directly from plain arrays and writing it
//   render/baseline_write    yyjson writing that prebuilt document (only
//                            the write, for reference)
//   decode/nubex_decode      nubex_decode of the rendered text
//   decode/baseline_yyjson   yyjson reading the same text (strict)
//   decode/baseline_yyjson_copy  the read plus copying each entry's name
//                            and path into a plain array
//
// Each benchmark reports items_per_second (entries); after the run a table
// gives ns per entry and the ratios to the baselines (targets: listing
// <= 0.6x the plain copy, render <= 1.5x, decode <= 1.5x the read and
// <= 1.0x the read plus copy), and the peak heap of nubex_decode of a
// 65 MB listing text as a multiple of the text's size (target <= 2.5),
// beside a yyjson read of the same text.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include "heap_count.h"
#include "ratio_table.h"
#include <yyjson.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "nubex.h"
#include "nubex_internal.h"

namespace {

constexpr int kEntries = 1000000;
constexpr int kPage = 65536;
// Entries of the 65 MB listing text (99 bytes each when rendered).
constexpr int kEntries65 = 660000;
size_t g_serve = kEntries;  // entries the test backend serves

struct Src {
  std::vector<std::string> names, paths;
  std::vector<int64_t> sizes;
  std::string cursor;
};

Src &src() {
  static Src s = [] {
    Src v;
    v.names.reserve(kEntries);
    v.paths.reserve(kEntries);
    char buf[64];
    for (int i = 0; i < kEntries; ++i) {
      snprintf(buf, sizeof buf, "f%07d.bin", i);
      v.names.emplace_back(buf);
      v.paths.emplace_back(std::string("/bench/") + buf);
      v.sizes.push_back(static_cast<int64_t>(i) * 1000);
    }
    return v;
  }();
  return s;
}

// ---- the test backend ------------------------------------------------------

int b_open(void *, const char *) { return 0; }
int b_list(void *ctx, const char *, nubex_page *pg) {
  Src &s = *static_cast<Src *>(ctx);
  size_t i = pg->cursor ? strtoul(pg->cursor, nullptr, 10) : 0;
  size_t n = 0;
  while (i < g_serve && n < pg->cap) {
    nubex_item &it = pg->items[n++];
    it.name = s.names[i].c_str();
    it.path = s.paths[i].c_str();
    it.fields = F_SIZE;
    it.size = s.sizes[i];
    ++i;
  }
  pg->count = n;
  if (i < g_serve) {
    s.cursor = std::to_string(i);
    pg->more = 1;
    pg->next_cursor = s.cursor.c_str();
  }
  return 0;
}
int b_loc(void *, const char *, char *out, size_t) {
  out[0] = 'x';
  out[1] = 0;
  return 0;
}
void b_close(void *) {}

void open_bench_backend() {
  static bool done = false;
  if (done) return;
  done = true;
  nubex_backend b;
  memset(&b, 0, sizeof b);
  b.struct_size = sizeof b;
  b.id = "bench";
  b.capabilities = CAP_LIST;
  b.ctx = &src();
  b.open = b_open;
  b.list = b_list;
  b.locator = b_loc;
  b.close = b_close;
  if (nubex_register(&b) || nubex_open("bench", "{}") || nubex_set_page_size(kPage)) {
    fprintf(stderr, "bench: set-up failed: %s\n", nubex_last_error());
    abort();
  }
}

void per_entry(benchmark::State &st) {
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations()) * kEntries);
}

// ---- listing ---------------------------------------------------------------

void BM_list_nubex(benchmark::State &st) {
  open_bench_backend();
  for (auto _ : st) {
    // Includes releasing the previous listing, as the baseline does.
    if (nubex_list_all("/bench") != 0 || nubex_count() != kEntries) st.SkipWithError("listing failed");
  }
  per_entry(st);
}

struct Plain {
  char *name;
  char *path;
  int64_t size;
};

char *dup(const char *s) {
  size_t n = strlen(s) + 1;
  char *d = static_cast<char *>(malloc(n));
  if (d) memcpy(d, s, n);
  return d;
}

void BM_list_baseline(benchmark::State &st) {
  Src &s = src();
  std::vector<Plain> v;
  for (auto _ : st) {
    for (Plain &p : v) {
      free(p.name);
      free(p.path);
    }
    v.clear();
    v.shrink_to_fit();
    for (int i = 0; i < kEntries; ++i) v.push_back(Plain{dup(s.names[i].c_str()), dup(s.paths[i].c_str()), s.sizes[i]});
    benchmark::DoNotOptimize(v.data());
  }
  for (Plain &p : v) {
    free(p.name);
    free(p.path);
  }
  per_entry(st);
}

// ---- render ----------------------------------------------------------------

void BM_render_nubex(benchmark::State &st) {
  open_bench_backend();
  if (nubex_count() != kEntries && nubex_list_all("/bench") != 0) st.SkipWithError("listing failed");
  size_t len = 0;
  for (auto _ : st) {
    const char *t = nubex_result_json();
    len = strlen(t);
    benchmark::DoNotOptimize(t);
  }
  st.counters["bytes"] = static_cast<double>(len);
  per_entry(st);
}

yyjson_mut_doc *baseline_doc() {
  Src &s = src();
  yyjson_mut_doc *doc = yyjson_mut_doc_new(nullptr);
  yyjson_mut_val *root = yyjson_mut_obj(doc);
  yyjson_mut_doc_set_root(doc, root);
  yyjson_mut_val *arr = yyjson_mut_arr(doc);
  yyjson_mut_obj_add_str(doc, root, "backend", "bench");
  yyjson_mut_obj_add_str(doc, root, "path", "/bench");
  yyjson_mut_obj_add_uint(doc, root, "count", kEntries);
  yyjson_mut_obj_add_bool(doc, root, "more", false);
  yyjson_mut_obj_add_int(doc, root, "rejected", 0);
  for (int i = 0; i < kEntries; ++i) {
    yyjson_mut_val *o = yyjson_mut_obj(doc);
    yyjson_mut_obj_add_str(doc, o, "name", s.names[i].c_str());
    yyjson_mut_obj_add_str(doc, o, "path", s.paths[i].c_str());
    yyjson_mut_obj_add_bool(doc, o, "folder", false);
    yyjson_mut_obj_add_int(doc, o, "size", s.sizes[i]);
    yyjson_mut_obj_add_int(doc, o, "mtime_ms", -1);
    yyjson_mut_arr_append(arr, o);
  }
  yyjson_mut_obj_add_val(doc, root, "items", arr);
  return doc;
}

void BM_render_baseline(benchmark::State &st) {
  for (auto _ : st) {
    yyjson_mut_doc *doc = baseline_doc();
    size_t len = 0;
    char *t = yyjson_mut_write_opts(doc, 0, nullptr, &len, nullptr);
    benchmark::DoNotOptimize(t);
    free(t);
    yyjson_mut_doc_free(doc);
  }
  per_entry(st);
}

void BM_render_write_only(benchmark::State &st) {
  yyjson_mut_doc *doc = baseline_doc();
  for (auto _ : st) {
    size_t len = 0;
    char *t = yyjson_mut_write_opts(doc, 0, nullptr, &len, nullptr);
    benchmark::DoNotOptimize(t);
    free(t);
  }
  yyjson_mut_doc_free(doc);
  per_entry(st);
}

// ---- decode ----------------------------------------------------------------

const std::string &listing_text() {
  static std::string t = [] {
    open_bench_backend();
    if (nubex_count() != kEntries && nubex_list_all("/bench") != 0) abort();
    return std::string(nubex_result_json());
  }();
  return t;
}

void BM_decode_nubex(benchmark::State &st) {
  const std::string &t = listing_text();
  for (auto _ : st) {
    if (nubex_decode(t.c_str()) != 0 || nubex_count() != kEntries) st.SkipWithError("decode failed");
  }
  per_entry(st);
}

void BM_decode_baseline(benchmark::State &st) {
  const std::string &t = listing_text();
  for (auto _ : st) {
    yyjson_doc *doc = yyjson_read_opts(const_cast<char *>(t.data()), t.size(), 0, nullptr, nullptr);
    if (!doc) st.SkipWithError("read failed");
    benchmark::DoNotOptimize(doc);
    yyjson_doc_free(doc);
  }
  per_entry(st);
}

// For reference: the read plus the copying that cannot be avoided, as in
// the listing's baseline (each entry's name and path copied into a plain
// array, the previous copy released first).
void BM_decode_baseline_copy(benchmark::State &st) {
  const std::string &t = listing_text();
  std::vector<Plain> v;
  for (auto _ : st) {
    for (Plain &p : v) {
      free(p.name);
      free(p.path);
    }
    v.clear();
    v.shrink_to_fit();
    yyjson_doc *doc = yyjson_read_opts(const_cast<char *>(t.data()), t.size(), 0, nullptr, nullptr);
    if (!doc) st.SkipWithError("read failed");
    yyjson_val *items = yyjson_obj_get(yyjson_doc_get_root(doc), "items");
    size_t idx, max;
    yyjson_val *e;
    yyjson_arr_foreach(items, idx, max, e) {
      v.push_back(Plain{dup(yyjson_get_str(yyjson_obj_get(e, "name"))), dup(yyjson_get_str(yyjson_obj_get(e, "path"))),
                        yyjson_get_sint(yyjson_obj_get(e, "size"))});
    }
    yyjson_doc_free(doc);
    benchmark::DoNotOptimize(v.data());
  }
  for (Plain &p : v) {
    free(p.name);
    free(p.path);
  }
  per_entry(st);
}

// ---- decode memory ---------------------------------------------------------

// Peak heap of nubex_decode (and of a yyjson read) of a listing text of
// about 65 MB, as multiples of the text's size.
struct Peak {
  double text_mb, nubex_x, yyjson_x;
};

Peak decode_peak() {
  open_bench_backend();
  g_serve = kEntries65;
  if (nubex_list_all("/bench") != 0) abort();
  g_serve = kEntries;
  const std::string text = nubex_result_json();
  nubex_decode("[]");  // the listing's memory is not counted as freed
  heap_count::start();
  const int rc = nubex_decode(text.c_str());
  const long long mine = heap_count::stop();
  if (rc != 0 || nubex_count() != kEntries65) abort();
  nubex_decode("[]");
  heap_count::start();
  yyjson_doc *doc = yyjson_read_opts(const_cast<char *>(text.data()), text.size(), 0, nullptr, nullptr);
  const long long base = heap_count::stop();
  yyjson_doc_free(doc);
  const double n = static_cast<double>(text.size());
  return Peak{n / 1e6, static_cast<double>(mine) / n, static_cast<double>(base) / n};
}

// Same order as the report: each nubex benchmark directly beside its baseline.
BENCHMARK(BM_list_nubex)->Name("list/nubex_list_all")->Unit(benchmark::kMillisecond)->MinTime(1.0)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_list_baseline)->Name("list/baseline_copy")->Unit(benchmark::kMillisecond)->MinTime(1.0)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_render_nubex)->Name("render/nubex_result_json")->Unit(benchmark::kMillisecond)->MinTime(1.0)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_render_baseline)->Name("render/baseline_yyjson")->Unit(benchmark::kMillisecond)->MinTime(1.0)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_render_write_only)->Name("render/baseline_write")->Unit(benchmark::kMillisecond)->MinTime(1.0)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_decode_nubex)->Name("decode/nubex_decode")->Unit(benchmark::kMillisecond)->MinTime(1.0)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_decode_baseline)->Name("decode/baseline_yyjson")->Unit(benchmark::kMillisecond)->MinTime(1.0)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_decode_baseline_copy)->Name("decode/baseline_yyjson_copy")->Unit(benchmark::kMillisecond)->MinTime(1.0)->Repetitions(3)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char **argv) {
  // A warm heap for every benchmark alike: glibc neither returns freed
  // memory to the kernel nor serves large blocks by mmap, so no side pays
  // for the kernel zeroing pages that glibc gave back between iterations
  // (which, with the defaults, depends on the order the benchmarks ran in
  // and on glibc's dynamic thresholds). NUBEX_BENCH_MALLOC=default keeps
  // glibc's defaults.
  const char *m = getenv("NUBEX_BENCH_MALLOC");
  const bool warm = !(m && strcmp(m, "default") == 0);
  if (warm) {
    mallopt(M_MMAP_MAX, 0);
    mallopt(M_TRIM_THRESHOLD, INT_MAX);
  }
  printf("malloc: %s\n", warm ? "warm heap (M_MMAP_MAX 0, M_TRIM_THRESHOLD INT_MAX)" : "glibc defaults");
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  print_ratios(rep,
               {
                   {"listing", "list/nubex_list_all", "list/baseline_copy", 0.6},
                   {"render", "render/nubex_result_json", "render/baseline_yyjson", 1.5},
                   {"render (vs write only)", "render/nubex_result_json", "render/baseline_write", 0.0},
                   {"decode", "decode/nubex_decode", "decode/baseline_yyjson", 1.5},
                   {"decode (vs read + copy)", "decode/nubex_decode", "decode/baseline_yyjson_copy", 1.0},
               },
               1e6 / kEntries, "ns/entry");
  const Peak pk = decode_peak();
  print_figure("decode of 65 MB, peak heap x text", pk.nubex_x, 2.5);
  printf("  (text %.1f MB; a yyjson read of it alone peaks at %.2f x the text)\n", pk.text_mb, pk.yyjson_x);
  benchmark::Shutdown();
  return 0;
}
