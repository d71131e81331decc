// Arbitrary fake tree JSON (the first NUL-separated text), then a short
// sequence of framework calls on it chosen by the bytes that follow: list,
// list next, get, locator, page size and the result JSON. Nothing may
// crash or leak, every call answers a framework code, and whatever the
// framework accepted from the tree passes validation.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "nubex.h"

namespace {

bool is_code(int rc) { return rc >= 0 && rc <= NUBEX_E_OOM; }

// A path to act on: one of the listed entries (by the next byte), else the root.
std::string pick_path(fuzz_input &in) {
  const int n = nubex_count();
  const uint8_t b = in.byte();
  if (n <= 0 || b == 0xff) return "/";
  return nubex_item_path(nubex_item_at(b % n));
}

void check_listing() {
  const int n = nubex_count();
  FUZZ_CHECK(n >= 0);
  for (int i = 0; i < n; ++i) FUZZ_CHECK(nubex_validate_item(nubex_item_at(i), nullptr) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_input in(data, size);
  const std::string tree = in.text();
  nubex_close();
  nubex_fake_set_fault(0, 0);
  if (nubex_fake_register() != 0) abort();
  const int loaded = nubex_fake_load_tree(tree.c_str());
  FUZZ_CHECK(loaded == 0 || loaded == NUBEX_E_BAD_CONFIG || loaded == NUBEX_E_INVALID_ARG);
  if (loaded != 0) return 0;

  const std::string cfg = "{\"page_size\":" + std::to_string(1 + in.byte() % 64) + "}";
  FUZZ_CHECK(nubex_open("fake", cfg.c_str()) == 0);
  FUZZ_CHECK(is_code(nubex_list("/")));
  check_listing();
  for (int step = 0; step < 24 && !in.empty(); ++step) {
    switch (in.byte() % 6) {
      case 0:
        FUZZ_CHECK(is_code(nubex_list(pick_path(in).c_str())));
        check_listing();
        break;
      case 1: {
        const int rc = nubex_list_next();
        FUZZ_CHECK(rc <= 1 && rc >= -NUBEX_E_OOM);
        check_listing();
        break;
      }
      case 2: {
        nubex_item out{};
        out.struct_size = sizeof out;
        const int rc = nubex_get(pick_path(in).c_str(), &out);
        FUZZ_CHECK(is_code(rc));
        if (rc == 0) FUZZ_CHECK(nubex_validate_item(nubex_got(), nullptr) == 0 || nubex_item_name(nubex_got())[0] == 0);
        break;
      }
      case 3: {
        const char *loc = nubex_locator(pick_path(in).c_str());
        FUZZ_CHECK(loc ? loc[0] != 0 : nubex_last_code() > 0 && nubex_last_code() <= NUBEX_E_OOM);
        break;
      }
      case 4:
        FUZZ_CHECK(nubex_set_page_size(1 + in.byte() % 300) == 0);
        break;
      default:
        FUZZ_CHECK(nubex_result_json()[0] == '{');
        break;
    }
  }
  nubex_close();
  return 0;
}
