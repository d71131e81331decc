// Arbitrary item records through validation, both the public check and a
// listing's: a backend that offers the record as the one entry of a page
// gets it accepted exactly when nubex_validate_item accepts it, and the
// accepted copy reads back the record's meaningful fields.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_input.h"
#include "nubex.h"

namespace {

nubex_item g_offer;  // the record the backend lists

int fz_open(void *, const char *) { return 0; }
int fz_list(void *, const char *, nubex_page *pg) {
  pg->items[0] = g_offer;
  pg->count = 1;
  return 0;
}
int fz_locator(void *, const char *, char *out, size_t cap) {
  snprintf(out, cap, "fz");
  return 0;
}
void fz_close(void *) {}

const nubex_backend g_backend = {NUBEX_BACKEND_V1_SIZE, "fz", CAP_LIST, nullptr, fz_open, fz_list,
                                 nullptr, fz_locator, fz_close};

bool same_text(const char *a, const char *b) { return strcmp(a ? a : "", b ? b : "") == 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_input in(data, size);
  // Which texts are present (null otherwise): bit i for the i-th text below.
  const uint8_t present = in.byte();
  const std::string name = in.text(), path = in.text(), title = in.text(), id = in.text(),
                    locator = in.text(), listed = in.text();
  nubex_item it;
  memset(&it, 0, sizeof it);
  it.struct_size = in.num<uint32_t>();
  it.fields = in.num<uint32_t>();
  it.is_folder = in.num<int32_t>() % 3;
  it.year = in.num<int32_t>();
  it.size = in.num<int64_t>();
  it.mtime_ms = in.num<int64_t>();
  it.name = present & 0x01 ? name.c_str() : nullptr;
  it.path = present & 0x02 ? path.c_str() : nullptr;
  it.title = present & 0x04 ? title.c_str() : nullptr;
  it.backend_id = present & 0x08 ? id.c_str() : nullptr;
  it.locator = present & 0x10 ? locator.c_str() : nullptr;
  const char *listed_path = present & 0x20 ? listed.c_str() : "/";

  const int verdict = nubex_validate_item(&it, listed_path);
  FUZZ_CHECK(verdict == 0 || verdict == NUBEX_E_INVALID_ARG);

  if (nubex_backend_count() == 0 && nubex_register(&g_backend) != 0) abort();
  g_offer = it;
  FUZZ_CHECK(nubex_open("fz", "{}") == 0);
  FUZZ_CHECK(nubex_list(listed_path) == 0);
  FUZZ_CHECK(nubex_rejected() + nubex_count() == 1);
  FUZZ_CHECK((nubex_count() == 1) == (verdict == 0));
  if (verdict == 0) {
    const nubex_item *c = nubex_item_at(0);
    FUZZ_CHECK(c->struct_size == NUBEX_ITEM_V1_SIZE);
    FUZZ_CHECK(c->fields == (it.fields & NUBEX_F_MASK));
    FUZZ_CHECK(c->is_folder == it.is_folder);
    FUZZ_CHECK(strcmp(c->name, it.name) == 0 && strcmp(c->path, it.path) == 0);
    FUZZ_CHECK(nubex_item_size(c) == (it.fields & F_SIZE ? it.size : -1));
    FUZZ_CHECK(nubex_item_mtime_ms(c) == (it.fields & F_MTIME ? it.mtime_ms : -1));
    FUZZ_CHECK(nubex_item_year(c) == (it.fields & F_YEAR ? it.year : 0));
    FUZZ_CHECK(same_text(nubex_item_title(c), it.fields & F_TITLE ? it.title : ""));
    FUZZ_CHECK(same_text(nubex_item_backend_id(c), it.fields & F_ID ? it.backend_id : ""));
    FUZZ_CHECK(same_text(nubex_item_locator(c), it.fields & F_LOCATOR ? it.locator : ""));
  }
  nubex_close();
  return 0;
}
