// The backend registry, the open backend (open/close) and the error
// taxonomy: code names and the mapping of backends' answers.
#include <yyjson.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "nubex_codes.h"
#include "nubex_internal.h"
#include "nubex_state.h"
#include "orva3c_version.h"

using namespace nubex_impl;

namespace {

// Exact, case-sensitive search over the slots in use; -1 stands for both a null id and an unknown
// one.
int find_index(const char *id) {
  if (!id) return -1;
  for (int i = 0; i < s_reg.count; ++i)
    if (strcmp(s_reg.slot[i].id, id) == 0) return i;
  return -1;
}

// Accepts 1 to 32 characters, with a hyphen allowed anywhere but first: "a-1" passes, "-a" fails
// at n = 0, and a 33rd character is refused when n reaches 32.
bool id_ok(const char *id) {
  if (!id) return false;
  size_t n = 0;
  for (const char *p = id; *p; ++p, ++n) {
    const char c = *p;
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (n >= 32) return false;
    if (!alnum && !(n > 0 && c == '-')) return false;
  }
  return n >= 1;
}

}  // namespace

namespace nubex_impl {

// Slots 0 to count - 1 are in use without gaps, and open is an index into them, or -1 when no
// backend is open.
registry s_reg = {{}, 0, -1};

// Turns a backend's return code into the recorded failure. The caller must read gen0 from
// s_error.gen before calling the backend, or a message the backend records itself can't be
// recognised.
int map_rc(int rc, const char *op, const char *subject, unsigned long gen0) {
  // The unsigned cast lets one comparison refuse negative codes as well, since -1 becomes the
  // largest unsigned value. It also guards the k_code_names index below.
  if (static_cast<unsigned>(rc) >= CODE_COUNT) {
    nubex__fail(NUBEX_E_TRANSPORT, "backend %s returned out-of-taxonomy code %d", op, rc);
    return NUBEX_E_TRANSPORT;
  }
  if (rc == 0) return 0;
  // The generation moved and the code matches, so the backend has already described this failure;
  // its more specific message is kept.
  if (s_error.gen != gen0 && s_error.code == rc) return rc;
  return nubex__fail(rc, "%s '%s': %s", op, subject ? subject : "(null)", k_code_names[rc]);
}

}  // namespace nubex_impl

// ============================================================================
// Internal functions
// ============================================================================

const nubex_backend *nubex__find(const char *id) {
  // The pointer refers into the slot array, so unregistering an entry can leave it showing a
  // different backend or a blank slot.
  const int i = find_index(id);
  return i < 0 ? nullptr : &s_reg.slot[i].b;
}

int nubex__unregister(const char *id) {
  const int i = find_index(id);
  if (i < 0) return NUBEX_E_NO_BACKEND;
  if (s_reg.open == i) {
    nubex_close();
  } else if (s_reg.open > i) {
    // Entries above i move down one place, so the open index follows its backend: with 2 open,
    // removing 1 makes it 1.
    --s_reg.open;
  }
  free(s_reg.slot[i].id);
  for (int j = i; j + 1 < s_reg.count; ++j) s_reg.slot[j] = s_reg.slot[j + 1];
  --s_reg.count;
  // After the shift the last slot still holds the same id pointer as its neighbour; blanking it
  // leaves one owner for that text.
  memset(&s_reg.slot[s_reg.count], 0, sizeof s_reg.slot[s_reg.count]);
  return 0;
}

// Default: no built-in backend is known. src/orva_backend/orva_backend.cpp provides the
// strong definition that registers "orva".
__attribute__((weak)) int nubex__builtin_register(const char *id) {
  (void)id;
  // Being neither 0 nor a known code, -1 lets nubex_open go on to report that there is no such
  // backend.
  return -1;
}

// ============================================================================
// Public functions
// ============================================================================

// ---- registry --------------------------------------------------------------

int nubex_register(const nubex_backend *b) {
  if (!b) return nubex__fail(NUBEX_E_INVALID_ARG, "register: NULL backend");
  // Checked before any other field is read, because a smaller struct might not contain them.
  if (b->struct_size < NUBEX_BACKEND_V1_SIZE)
    return nubex__fail(NUBEX_E_INVALID_ARG, "register: struct_size %u < v1 size %u",
                       static_cast<unsigned>(b->struct_size), NUBEX_BACKEND_V1_SIZE);
  if (!id_ok(b->id))
    return nubex__fail(NUBEX_E_INVALID_ARG, "register: id must match [a-z0-9][a-z0-9-]{0,31}");
  if (!b->open || !b->list || !b->locator || !b->close)
    return nubex__fail(NUBEX_E_INVALID_ARG, "register '%s': open/list/locator/close required", b->id);
  if (b->capabilities & ~NUBEX_CAP_MASK)
    return nubex__fail(NUBEX_E_INVALID_ARG, "register '%s': unknown capability bits 0x%x", b->id,
                       static_cast<unsigned>(b->capabilities & ~NUBEX_CAP_MASK));
  if ((b->capabilities & CAP_STAT) && !b->stat)
    return nubex__fail(NUBEX_E_INVALID_ARG, "register '%s': CAP_STAT without stat()", b->id);
  if (find_index(b->id) >= 0)
    return nubex__fail(NUBEX_E_INVALID_ARG, "register: id '%s' already registered", b->id);
  if (s_reg.count >= NUBEX_MAX_BACKENDS)
    return nubex__fail(NUBEX_E_OOM, "register: registry full (%d)", NUBEX_MAX_BACKENDS);
  reg_entry &e = s_reg.slot[s_reg.count];
  memset(&e, 0, sizeof e);
  // Copies just the v1 part, so a caller's larger struct can't overrun the slot; struct_size is
  // then set to match what was kept.
  memcpy(&e.b, b, NUBEX_BACKEND_V1_SIZE);
  e.b.struct_size = NUBEX_BACKEND_V1_SIZE;
  e.id = nubex__strdup(b->id);
  if (!e.id) {
    memset(&e, 0, sizeof e);
    return nubex__fail(NUBEX_E_OOM, "out of memory");
  }
  // The stored backend points at the registry's own copy of the id, so the caller's string need
  // not outlive the call.
  e.b.id = e.id;
  // Keeps the rule that a stored stat pointer implies CAP_STAT.
  if (!(e.b.capabilities & CAP_STAT)) e.b.stat = nullptr;
  // The slot counts only from here on, so every earlier failure leaves the registry's entries as
  // they were.
  ++s_reg.count;
  nubex__clear_error();
  return 0;
}

void nubex_reset(void) {
  // Closing comes first because it calls the open backend through its slot, which is wiped below.
  nubex_close();
  for (int i = 0; i < s_reg.count; ++i) free(s_reg.slot[i].id);
  memset(s_reg.slot, 0, sizeof s_reg.slot);
  s_reg.count = 0;
  listing_default_page_size();
  result_reset();
  nubex__clear_error();
}

int nubex_backend_count(void) { return s_reg.count; }

const char *nubex_backend_id(int i) { return i >= 0 && i < s_reg.count ? s_reg.slot[i].id : ""; }

int nubex_backend_caps(int i) {
  return i >= 0 && i < s_reg.count ? static_cast<int>(s_reg.slot[i].b.capabilities) : -1;
}

// ---- open backend and errors -----------------------------------------------

const char *nubex_strerror(int code) {
  // Negating INT_MIN would overflow. Other negative codes are accepted because nubex_list_next
  // returns failures negated.
  if (code == INT_MIN) return "unknown";
  const int m = code < 0 ? -code : code;
  return m >= CODE_COUNT ? "unknown" : k_code_names[m];
}

const char *nubex_version(void) { return ORVA3C_VERSION_STRING; }

int nubex_open(const char *backend_id, const char *config_json) {
  const char *cfg = config_json ? config_json : "{}";
  nubex_close();
  cancel_reset();
  int idx = find_index(backend_id);
  if (idx < 0 && backend_id) {
    // A built-in backend registered on demand (see nubex_internal.h).
    const unsigned long gen0 = s_error.gen;
    const int rc = nubex__builtin_register(backend_id);
    if (rc >= 1 && rc < CODE_COUNT) {
      if (s_error.gen == gen0 || s_error.code != rc)
        nubex__fail(rc, "register '%s': %s", backend_id, k_code_names[rc]);
      return rc;
    }
    if (rc == 0) idx = find_index(backend_id);
  }
  if (idx < 0)
    return nubex__fail(NUBEX_E_NO_BACKEND, "no backend '%s'", backend_id ? backend_id : "(null)");
  bool oom = false;
  const json_doc doc(mem_json_read(cfg, strlen(cfg), 0, &oom));
  const bool is_obj = yyjson_is_obj(doc.root());
  if (oom) return nubex__fail(NUBEX_E_OOM, "out of memory");
  if (!is_obj) return nubex__fail(NUBEX_E_BAD_CONFIG, "config must be a JSON object");
  const nubex_backend b = s_reg.slot[idx].b;
  const unsigned long gen0 = s_error.gen;
  int rc = b.open(b.ctx, cfg);
  rc = map_rc(rc, "open", backend_id, gen0);
  if (rc) return rc;
  // The callback may have changed the registry; find the slot again.
  idx = find_index(backend_id);
  if (idx < 0) {
    if (b.close) b.close(b.ctx);
    return nubex__fail(NUBEX_E_NO_BACKEND, "no backend '%s'", backend_id);
  }
  s_reg.open = idx;
  nubex__clear_error();
  return 0;
}

void nubex_close(void) {
  if (s_reg.open >= 0) {
    const nubex_backend b = s_reg.slot[s_reg.open].b;
    // Marked closed before the callback runs, so a nested nubex_close won't call the backend's
    // close a second time.
    s_reg.open = -1;
    b.close(b.ctx);
  }
  listing_clear();
  got_clear();
  result_select(RES_LISTING);
}
