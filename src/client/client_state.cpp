// The one client record: lazy initialisation, the two resets, the error
// record and configuration.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "internal.h"
#include "orva3c_version.h"

orva3c_state G_S;
volatile long g_init_done = 0;
std::atomic<unsigned> g_cancels{0};

namespace {

pthread_once_t g_once = PTHREAD_ONCE_INIT;

void state_defaults() {
  memset(&G_S, 0, sizeof G_S);
  G_S.sock = -1;
  G_S.timeout_ms = 10000;
  G_S.max_string = 8388608u;
  G_S.max_read = 4194304u;
  G_S.auto_open = 1;
  plat_mutex_init(&G_S.lock);
  plat_mutex_init(&G_S.line_lock);
  g_init_done = 1;
}

// Parses a whole decimal number with an optional sign and leading blanks, as
// atoi/strtoul accept it, but into 64 bits with saturation so that no
// overflow or wrap can bring an out-of-range text into range.
long long parse_number(const char *s) {
  while (*s == ' ' || (*s >= '\t' && *s <= '\r')) s++;
  bool neg = false;
  if (*s == '+' || *s == '-') neg = (*s++ == '-');
  long long v = 0;
  while (*s >= '0' && *s <= '9') {
    if (v < 1000000000000000LL) v = v * 10 + (*s - '0');
    s++;
  }
  return neg ? -v : v;
}

struct config_key {
  std::string_view name;
  long long lo, hi, dflt;
  const char *range_msg;  // null: any value accepted
};

constexpr config_key k_keys[] = {
    {"timeout_ms", 100, 3600000, 10000, "timeout_ms out of range (100..3600000)"},
    {"max_string", 1024, 67108864, 8388608, "max_string out of range (1024..64MiB)"},
    {"max_read", 1, 33554432, 4194304, "max_read out of range (1..32MiB)"},
    {"auto_open", 0, 0, 1, nullptr},
    {"reconnect", 0, 10, 0, "reconnect out of range (0..10)"},
    {"readahead", 0, 16777216, 0, "readahead out of range (0..16MiB)"},
};

void store_key(size_t idx, long long v) {
  switch (idx) {
    case 0: G_S.timeout_ms = static_cast<int>(v); break;
    case 1: G_S.max_string = static_cast<unsigned int>(v); break;
    case 2: G_S.max_read = static_cast<unsigned int>(v); break;
    case 3: G_S.auto_open = static_cast<int>(v); break;
    case 4: G_S.reconnect = static_cast<int>(v); break;
    default: G_S.readahead = static_cast<unsigned int>(v); break;
  }
}

}  // namespace

void ensure_init() {
  if (g_init_done) return;
  pthread_once(&g_once, state_defaults);
}

void close_file() {
  G_S.fsize = 0;
  G_S.offset = 0;
  G_S.have_file = 0;
  free(G_S.open_text);
  G_S.open_text = nullptr;
}

void reset_file_state() {
  close_file();
  file_read_drop();
  free(G_S.subtitles);
  G_S.subtitles = nullptr;
}

int set_error(int code, const char *fmt, ...) {
  store_int(G_S.code, code);
  if (!fmt) {
    G_S.err[0] = '\0';
    return code;
  }
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(G_S.err, sizeof G_S.err, fmt, ap);
  va_end(ap);
  return code;
}

extern "C" {

ORVA3C_API const char *orva3c_version(void) { return ORVA3C_VERSION_STRING; }

ORVA3C_API int orva3c_last_code(void) {
  ensure_init();
  return load_int(G_S.code);
}

ORVA3C_API const char *orva3c_last_error(void) {
  ensure_init();
  return G_S.err;
}

ORVA3C_API int orva3c_config(const char *key, const char *value) {
  ensure_init();
  if (!key) {
    set_error(ORVA3C_E_ARG, "key is NULL");
    return -1;
  }
  for (size_t i = 0; i < sizeof k_keys / sizeof k_keys[0]; i++) {
    const config_key &k = k_keys[i];
    if (k.name != key) continue;
    if (!value) {
      store_key(i, k.dflt);
      return 0;
    }
    long long v = parse_number(value);
    if (k.range_msg && (v < k.lo || v > k.hi)) {
      set_error(ORVA3C_E_ARG, "%s", k.range_msg);
      return -1;
    }
    if (!k.range_msg) v = atoi(value);
    store_key(i, v);
    return 0;
  }
  set_error(ORVA3C_E_ARG, "unknown config key %s", key);
  return -1;
}

}  // extern "C"
