// Single-item lookups (get) and locators through the open backend, and path
// joins.
#include <cstdint>
#include <cstring>

#include "nubex_internal.h"
#include "nubex_state.h"

using namespace nubex_impl;

namespace {

// Answers questions about a single path. nubex_get has the open backend stat it, validates the
// answer and keeps a deep copy in s_got, which nubex_got hands out; nubex_locator and
// nubex_path_join answer from static buffers that their next successful call overwrites. The
// pointers returned here stay owned by this code and must not be freed by the caller.
char s_locator[NUBEX_LOCATOR_CAP];  // nubex_locator's answer
char s_join[NUBEX_MAX_PATH + 1];    // nubex_path_join's answer

}  // namespace

namespace nubex_impl {

got_record s_got;

void got_clear() {
  if (s_got.held) item_free(&s_got.item);
  s_got.held = 0;
}

}  // namespace nubex_impl

// ============================================================================
// Public functions
// ============================================================================

int nubex_get(const char *path, nubex_item *out) {
  // Runs before the checks, so a failed call leaves nothing for nubex_got, and the previous item's
  // texts are freed even then.
  got_clear();
  result_select(RES_GOT);
  cancel_reset();
  if (s_reg.open < 0) return nubex__fail(NUBEX_E_NOT_OPEN, "no open backend");
  if (!path) return nubex__fail(NUBEX_E_INVALID_ARG, "path is NULL");
  // Taken by value because a registration during the callback may move the slots.
  const nubex_backend b = s_reg.slot[s_reg.open].b;
  if (!(b.capabilities & CAP_STAT) || !b.stat)
    return nubex__fail(NUBEX_E_UNSUPPORTED, "backend '%s' cannot stat", s_reg.slot[s_reg.open].id);
  nubex_item it;
  item_init(&it);
  const unsigned long gen0 = s_error.gen;
  int rc = b.stat(b.ctx, path, &it);
  rc = map_rc(rc, "stat", path, gen0);
  if (rc) return rc;
  const char *why = nullptr;
  // Stat mode accepts an empty name, which a root folder may carry.
  if (!nubex__validate(&it, nullptr, 1, &why))
    return nubex__fail(NUBEX_E_TRANSPORT, "stat returned an invalid item: %s", why ? why : "?");
  // If a text can't be copied, item_copy frees the earlier ones and zeroes the record, which
  // matches held still being 0.
  rc = item_copy(&s_got.item, &it);
  if (rc) return nubex__fail(rc, "out of memory");
  s_got.held = 1;
  if (out) {
    size_t n = out->struct_size;
    // A smaller struct gets only its leading n bytes; 0 or an oversized value means the V1 size.
    // The texts still belong to s_got, so out goes stale at the next nubex_get.
    if (n == 0 || n > NUBEX_ITEM_V1_SIZE) n = NUBEX_ITEM_V1_SIZE;
    memcpy(static_cast<void *>(out), &s_got.item, n);
    out->struct_size = static_cast<uint32_t>(n);
  }
  nubex__clear_error();
  return 0;
}

const nubex_item *nubex_got(void) { return s_got.held ? &s_got.item : nullptr; }

const char *nubex_locator(const char *path) {
  s_locator[0] = '\0';
  if (s_reg.open < 0) {
    nubex__fail(NUBEX_E_NOT_OPEN, "no open backend");
    return nullptr;
  }
  if (!path) {
    nubex__fail(NUBEX_E_INVALID_ARG, "path is NULL");
    return nullptr;
  }
  const nubex_backend b = s_reg.slot[s_reg.open].b;
  const unsigned long gen0 = s_error.gen;
  int rc = b.locator(b.ctx, path, s_locator, sizeof s_locator);
  // Ends the text even if the backend filled the whole buffer without a NUL.
  s_locator[sizeof s_locator - 1] = '\0';
  rc = map_rc(rc, "locator", path, gen0);
  if (rc) {
    s_locator[0] = '\0';
    return nullptr;
  }
  if (!s_locator[0] || !nubex__utf8_valid(s_locator)) {
    nubex__fail(NUBEX_E_TRANSPORT, "backend returned an empty or non-UTF-8 locator");
    s_locator[0] = '\0';
    return nullptr;
  }
  nubex__clear_error();
  return s_locator;
}

const char *nubex_path_join(const char *parent, const char *name) {
  if (!parent || !name) {
    nubex__fail(NUBEX_E_INVALID_ARG, "join: NULL argument");
    return nullptr;
  }
  if (!name[0] || strcmp(name, ".") == 0 || strcmp(name, "..") == 0 || strchr(name, '/')) {
    nubex__fail(NUBEX_E_INVALID_ARG, "join: name must be one segment, not '.', '..' or empty");
    return nullptr;
  }
  if (!nubex__utf8_valid(name) || !nubex__utf8_valid(parent)) {
    nubex__fail(NUBEX_E_INVALID_ARG, "join: not valid UTF-8");
    return nullptr;
  }
  // Dropping trailing slashes makes "/a//" and "b" give "/a/b", while "/" or an empty parent gives
  // "/b".
  size_t pl = strlen(parent);
  while (pl > 0 && parent[pl - 1] == '/') --pl;
  const size_t nl = strlen(name);
  if (pl + 1 + nl > NUBEX_MAX_PATH) {
    nubex__fail(NUBEX_E_INVALID_ARG, "join: result longer than %d", NUBEX_MAX_PATH);
    return nullptr;
  }
  memcpy(s_join, parent, pl);
  s_join[pl] = '/';
  memcpy(s_join + pl + 1, name, nl);
  s_join[pl + 1 + nl] = '\0';
  return s_join;
}
