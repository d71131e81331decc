// Settings JSON, a folder id and an entry through the four handler
// callbacks, against a scripted server (its greeting kind chosen by the
// first byte, its later replies taken raw from the input). Every callback
// answers a handler code; an answer is whole JSON that fits the buffer, a
// buffer that is too small is emptied, and every other failure leaves the
// buffer untouched.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <yyjson.h>

#include "fuzz_input.h"
#include "fuzz_script.h"
#include "orva3c.h"
#include "zelko.h"

namespace {

constexpr char UNTOUCHED = 0x5a;

void check_answer(int rc, const std::vector<char> &out, int cap) {
  FUZZ_CHECK(rc <= ZELKO_OK && rc >= ZELKO_E_BUFFER);
  if (cap <= 0) return;
  if (rc == ZELKO_OK) {
    const size_t len = strnlen(out.data(), static_cast<size_t>(cap));
    FUZZ_CHECK(len < static_cast<size_t>(cap));
    yyjson_doc *doc = yyjson_read(out.data(), len, 0);
    FUZZ_CHECK(doc != nullptr);
    yyjson_doc_free(doc);
  } else if (rc == ZELKO_E_BUFFER) {
    FUZZ_CHECK(out[0] == 0);
  } else {
    FUZZ_CHECK(out[0] == UNTOUCHED);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_input in(data, size);
  const uint8_t kind = in.byte();
  const int cap = in.byte() * 16;
  const std::string settings = in.text(), folder = in.text(), entry = in.text(), raw = in.text();
  const std::string script = fuzz_wire::str(fuzz_wire::greeting(kind, raw)) + std::string(in.rest());

  orva3c_disconnect();
  orva3c_use_fake();
  orva3c_fake_server_bytes(reinterpret_cast<const unsigned char *>(script.data()), static_cast<int>(script.size()));
  const zelko_handler *h = zelko_get();
  std::vector<char> out(static_cast<size_t>(cap) + 1, UNTOUCHED);
  char *buf = cap ? out.data() : nullptr;

  check_answer(h->validate(nullptr, settings.c_str(), buf, cap), out, cap);
  std::fill(out.begin(), out.end(), UNTOUCHED);
  check_answer(h->list(nullptr, settings.c_str(), folder.empty() ? nullptr : folder.c_str(), buf, cap), out, cap);
  std::fill(out.begin(), out.end(), UNTOUCHED);
  check_answer(h->stream_url(nullptr, settings.c_str(), entry.c_str(), buf, cap), out, cap);
  std::fill(out.begin(), out.end(), UNTOUCHED);
  FUZZ_CHECK(h->download(nullptr, settings.c_str(), entry.c_str(), buf, cap) == ZELKO_E_NOTSUPPORTED);
  if (cap) FUZZ_CHECK(out[0] == UNTOUCHED);

  orva3c_disconnect();
  orva3c_fake_reset();
  return 0;
}
