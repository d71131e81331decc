// The ratio table the framework's benchmarks print after their run: each
// benchmark's median time beside its baseline's, with the target.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

// Collects the median time per iteration of each benchmark (in its unit).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> ms;
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &r : runs)
      if (!r.error_occurred && r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        std::string name = r.benchmark_name();
        ms[name.substr(0, name.find("/min_time"))] = r.GetAdjustedRealTime();
      }
    ConsoleReporter::ReportRuns(runs);
  }
};

// One row: a benchmark, its baseline and the target ratio (0: none).
struct RatioRow {
  const char *what, *mine, *base;
  double target;
};

// Prints the rows whose benchmarks ran, each time multiplied by scale
// (e.g. to ns per entry), under the column heading unit.
inline void print_ratios(const RatioReporter &rep, const std::vector<RatioRow> &rows, double scale,
                         const char *unit) {
  std::printf("\n%-34s %12s %12s %8s %8s\n", "ratio", unit, "baseline", "ratio", "target");
  for (const RatioRow &p : rows) {
    auto a = rep.ms.find(p.mine), b = rep.ms.find(p.base);
    if (a == rep.ms.end() || b == rep.ms.end()) continue;
    const double r = a->second / b->second;
    char target[16] = "-";
    if (p.target > 0) std::snprintf(target, sizeof target, "<= %.1f", p.target);
    std::printf("%-34s %12.1f %12.1f %8.2f %8s%s\n", p.what, a->second * scale, b->second * scale, r, target,
                p.target > 0 && r > p.target ? "  MISSED" : "");
  }
}

// A figure without a timed baseline (e.g. a memory figure) and its target.
inline void print_figure(const char *what, double value, double target) {
  char t[16];
  std::snprintf(t, sizeof t, "<= %.1f", target);
  std::printf("%-34s %12s %12s %8.2f %8s%s\n", what, "", "", value, t, value > target ? "  MISSED" : "");
}
