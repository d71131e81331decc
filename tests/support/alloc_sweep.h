// The allocation-failure sweep: an operation is run once with the
// allocator seam counting its allocations, then once for every allocation
// k with k refused, both alone and together with every later one. Each
// run must end in success or in the operation's out-of-memory answer,
// leak nothing (checked after every run under LeakSanitizer), and leave
// the library usable: the same operation then succeeds with the hook off.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

#include "alloc.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ORVA_SWEEP_LSAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define ORVA_SWEEP_LSAN 1
#endif
#ifdef ORVA_SWEEP_LSAN
#include <sanitizer/lsan_interface.h>
#endif

// One operation under the sweep.
struct sweep_case {
  // Brings the library to the state the operation starts from (with the
  // hook off); may be empty.
  std::function<void()> setup;
  // The operation; its answer is judged by ok and oom.
  std::function<int()> run;
  // True for the answer of a complete success.
  std::function<bool(int)> ok;
  // True for the out-of-memory answer (with its record, when it has one).
  std::function<bool(int)> oom;
  // Releases what setup and run left (with the hook off); may be empty.
  std::function<void()> teardown;
  // The operation may allocate nothing at all (then only its answer is
  // checked).
  bool may_not_allocate = false;
};

// Runs the sweep; returns the number of allocations the operation makes.
inline long alloc_sweep(const char *what, const sweep_case &c) {
  auto once = [&](long fail_at, bool and_after, long *seen) {
    if (c.setup) c.setup();
    mem_test_arm(fail_at, and_after);
    const int rc = c.run();
    mem_test_disarm();
    if (seen) *seen = mem_test_seen();
    return rc;
  };
  auto finish = [&](long k, bool and_after) {
    if (c.teardown) c.teardown();
#ifdef ORVA_SWEEP_LSAN
    EXPECT_EQ(0, __lsan_do_recoverable_leak_check())
        << what << ": leak after failing allocation " << k << (and_after ? " and later" : " alone");
#else
    (void)k;
    (void)and_after;
#endif
  };

  long count = 0;
  const int first = once(-1, false, &count);
  EXPECT_TRUE(c.ok(first)) << what << ": answers " << first << " with the hook counting";
  finish(-1, false);
  if (!c.may_not_allocate) {
    EXPECT_GT(count, 0) << what << ": allocates nothing through the seam";
  }
  printf("%s: %ld allocations, each failed alone and with all later ones\n", what, count);

  for (long k = 0; k < count; ++k) {
    for (const bool and_after : {false, true}) {
      const int rc = once(k, and_after, nullptr);
      EXPECT_TRUE(c.ok(rc) || c.oom(rc))
          << what << ": failing allocation " << k << (and_after ? " and later" : " alone") << " of "
          << count << " answers " << rc;
      if (c.teardown) c.teardown();
      if (c.setup) c.setup();
      const int again = c.run();
      EXPECT_TRUE(c.ok(again)) << what << ": after failing allocation " << k
                               << (and_after ? " and later" : " alone") << " the same call answers "
                               << again;
      finish(k, and_after);
      if (::testing::Test::HasFailure()) return count;
    }
  }
  return count;
}
