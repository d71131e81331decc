// Random packet loss: a sequential read of a large file with read-ahead on
// stays exact, at any loss; its rate is printed beside the same link's
// without loss.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "bed.h"
#include "orva3c.h"

namespace netfault {
namespace {

constexpr const char *k_file = "media/big.bin";
// Long enough that the kernel's retransmissions always fit in one wait: the
// scenario is about exact bytes, not about giving up.
constexpr int k_timeout_ms = 10000;
constexpr int k_readahead = 8 << 20;

// Reads the whole file once over the link as it is; its rate in MB/s.
double read_all() {
  client_config cfg(k_timeout_ms, 0, k_readahead);
  if (!connect_and_open(k_file, k_timeout_ms)) return 0;
  sequential_reader r(k_file);
  const auto t0 = clock::now();
  const int last = r.to_end();
  const double ms = ms_since(t0);
  EXPECT_TRUE(r.done()) << "read failed at " << r.pos() << " (" << last << "): " << orva3c_last_error();
  return mb_per_s(r.pos(), ms);
}

TEST(Loss, SequentialReadStaysExact) {
  const double clear = read_all();
  char line[160];
  std::snprintf(line, sizeof line, "loss 0 %%: 64 MiB read exact at %.1f MB/s", clear);
  report(line);
  for (const char *percent : {"1", "5"}) {
    ASSERT_TRUE(fault({"loss", percent}));
    const double lossy = read_all();
    ASSERT_TRUE(fault({"heal"}));
    std::snprintf(line, sizeof line, "loss %s %%: 64 MiB read exact at %.1f MB/s (%.0f %% of the link without loss)",
                  percent, lossy, clear > 0 ? 100.0 * lossy / clear : 0.0);
    report(line);
  }
}

}  // namespace
}  // namespace netfault
