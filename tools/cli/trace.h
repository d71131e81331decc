// -v: each library call with its result and how long it took.
#pragma once

#include <chrono>
#include <string>

#include "cli.h"

namespace orva3cli {

// "orva3: [12.3 ms] CALL = RESULT" on stderr.
void trace_call(const std::string &call, long long result, double ms);

// Runs f (a library call described by `call`), traced with -v; returns its
// result. `call` is built only when tracing.
template <class Describe, class F>
auto traced(Describe &&call, F &&f) {
  const auto t0 = std::chrono::steady_clock::now();
  auto r = f();
  if (verbose())
    trace_call(call(), static_cast<long long>(r),
               std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  return r;
}

}  // namespace orva3cli
