// Arbitrary text to nubex_decode: it never crashes, answers 0, 9 or 10, and
// a decoded listing survives a trip through its own JSON: decoding the
// rendered text again renders the same text (with no rejections, since
// every rendered entry was accepted once already).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_input.h"
#include "nubex.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);
  const int rc = nubex_decode(text.c_str());
  FUZZ_CHECK(rc == 0 || rc == NUBEX_E_INVALID_ARG);
  if (rc != 0) {
    FUZZ_CHECK(nubex_count() == 0);
    return 0;
  }
  const int count = nubex_count();
  const int rejected = nubex_rejected();
  FUZZ_CHECK(count >= 0 && rejected >= 0);
  for (int i = 0; i < count; ++i) FUZZ_CHECK(nubex_validate_item(nubex_item_at(i), nullptr) == 0);

  std::string first = nubex_result_json();
  const std::string mark = "\"rejected\":" + std::to_string(rejected) + ",";
  const size_t at = first.find(mark);
  FUZZ_CHECK(at != std::string::npos);
  first.replace(at, mark.size(), "\"rejected\":0,");

  FUZZ_CHECK(nubex_decode(first.c_str()) == 0);
  FUZZ_CHECK(nubex_count() == count);
  FUZZ_CHECK(nubex_rejected() == 0);
  const std::string second = nubex_result_json();
  if (second != first) {
    fprintf(stderr, "first:  %s\nsecond: %s\n", first.c_str(), second.c_str());
    FUZZ_CHECK(second == first);
  }
  return 0;
}
