// The exported controls of the scripted transport.
#include "internal.h"

extern "C" {

ORVA3C_API int orva3c_use_fake(void) {
  ensure_init();
  return fake_install();
}

ORVA3C_API int orva3c_use_real(void) {
  ensure_init();
  G_IO = nullptr;
  return 0;
}

ORVA3C_API int orva3c_fake_server_bytes(const unsigned char *data, int n) {
  ensure_init();
  if (!data || n < 0) {
    set_error(ORVA3C_E_ARG, "bad fake bytes");
    return ORVA3C_E_ARG;
  }
  if (!G_IO) {
    set_error(ORVA3C_E_STATE, "fake transport not installed");
    return ORVA3C_E_STATE;
  }
  if (n == 0) return 0;
  if (fake_feed(data, static_cast<size_t>(n)) != 0) {
    set_error(ORVA3C_E_NOMEM, "out of memory");
    return ORVA3C_E_NOMEM;
  }
  return 0;
}

ORVA3C_API int orva3c_fake_client_bytes(unsigned char *out, int cap) {
  ensure_init();
  return fake_client_copy(out, cap);
}

ORVA3C_API void orva3c_fake_reset(void) {
  ensure_init();
  fake_reset_all();
}

ORVA3C_API int orva3c_fake_fail_after(int n) {
  ensure_init();
  FAKE_FAIL_AFTER = n;
  return 0;
}

}  // extern "C"
