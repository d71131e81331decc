// The client record: the default instance, the two resets, the error
// record and configuration.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "client_state.h"
#include "exchange.h"
#include "fake_transport.h"
#include "file.h"
#include "items.h"
#include "orva3c_version.h"

namespace {

constinit client s_default;

// Parses a whole decimal number with an optional sign and leading blanks, as
// atoi/strtoul accept it, but into 64 bits with saturation so that no
// overflow or wrap can bring an out-of-range text into range.
long long parse_number(const char *s) {
  while (*s == ' ' || (*s >= '\t' && *s <= '\r')) s++;
  bool neg = false;
  if (*s == '+' || *s == '-') neg = (*s++ == '-');
  long long v = 0;
  while (*s >= '0' && *s <= '9') {
    // Once v reaches 10^15 further digits are consumed but no longer added, so v never exceeds
    // 9999999999999999, which fits 64 bits and is still beyond every range in k_keys.
    if (v < 1000000000000000LL) v = v * 10 + (*s - '0');
    s++;
  }
  return neg ? -v : v;
}

// lo and hi count only when range_msg is set, so the 0, 0 of auto_open limits nothing.
struct config_key {
  std::string_view name;
  long long lo, hi, dflt;
  const char *range_msg;  // null: any value accepted
};

// The position of a row is the index store_key switches on, so both must keep the same order. The
// defaults repeat the initialisers in client.
constexpr config_key k_keys[] = {
    {"timeout_ms", 100, 3600000, 10000, "timeout_ms out of range (100..3600000)"},
    {"max_string", 1024, 67108864, 8388608, "max_string out of range (1024..64MiB)"},
    {"max_read", 1, 33554432, 4194304, "max_read out of range (1..32MiB)"},
    {"auto_open", 0, 0, 1, nullptr},
    {"reconnect", 0, 10, 0, "reconnect out of range (0..10)"},
    {"readahead", 0, 16777216, 0, "readahead out of range (0..16MiB)"},
};

// The default branch takes index 5, readahead; a row added to k_keys without its own case would be
// stored there too.
void store_key(client &c, size_t idx, long long v) {
  switch (idx) {
    case 0: c.timeout_ms = static_cast<int>(v); break;
    case 1: c.max_string = static_cast<unsigned int>(v); break;
    case 2: c.max_read = static_cast<unsigned int>(v); break;
    case 3: c.auto_open = static_cast<int>(v); break;
    case 4: c.reconnect = static_cast<int>(v); break;
    default: c.readahead = static_cast<unsigned int>(v); break;
  }
}

}  // namespace

namespace orva {

client &default_client() { return s_default; }

void release(client &c) {
  cancel_connection(c);
  {
    // The guard's scope closes before fake_reset_all, which therefore runs without the lock.
    client_lock guard(c);
    end_connection(c);
  }
  fake_reset_all(c);
}

}  // namespace orva

void close_file(client &c) {
  c.fsize = 0;
  c.offset = 0;
  c.have_file = 0;
  free(c.open_text);
  // Cleared so that a second close frees null, which does nothing.
  c.open_text = nullptr;
}

void reset_file_state(client &c) {
  close_file(c);
  file_read_drop(c);
  free(c.subtitles);
  c.subtitles = nullptr;
}

// A null fmt empties the message. Longer messages are cut to 1023 characters, and no argument may
// point into c.err, which is being overwritten.
int set_error(client &c, int code, const char *fmt, ...) {
  c.code.store(code, std::memory_order_release);
  if (!fmt) {
    c.err[0] = '\0';
    return code;
  }
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(c.err, sizeof c.err, fmt, ap);
  va_end(ap);
  return code;
}

extern "C" {

ORVA3C_API const char *orva3c_version(void) { return ORVA3C_VERSION_STRING; }

ORVA3C_API int orva3c_last_code(void) { return s_default.code.load(std::memory_order_acquire); }

// The text lives in the record: the caller must not free it, and the next set_error replaces it.
ORVA3C_API const char *orva3c_last_error(void) { return s_default.err; }

// Success returns 0 and leaves the error record as it was.
ORVA3C_API int orva3c_config(const char *key, const char *value) {
  client &c = s_default;
  if (!key) {
    set_error(c, ORVA3C_E_ARG, "key is NULL");
    return -1;
  }
  for (size_t i = 0; i < sizeof k_keys / sizeof k_keys[0]; i++) {
    const config_key &k = k_keys[i];
    if (k.name != key) continue;
    if (!value) {
      store_key(c, i, k.dflt);
      return 0;
    }
    long long v = parse_number(value);
    // Text without digits parses as 0, so "abc" is refused for timeout_ms (0 < 100) but sets
    // reconnect to 0. A refused value leaves the old setting in place.
    if (k.range_msg && (v < k.lo || v > k.hi)) {
      set_error(c, ORVA3C_E_ARG, "%s", k.range_msg);
      return -1;
    }
    if (!k.range_msg) v = atoi(value);
    store_key(c, i, v);
    return 0;
  }
  set_error(c, ORVA3C_E_ARG, "unknown config key %s", key);
  return -1;
}

}  // extern "C"
