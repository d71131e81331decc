// The exported controls of the scripted transport, on the default record.
#include "client_state.h"
#include "fake_transport.h"

extern "C" {

ORVA3C_API int orva3c_use_fake(void) { return fake_install(orva::default_client()); }

ORVA3C_API int orva3c_use_real(void) {
  orva::default_client().io = nullptr;
  return 0;
}

ORVA3C_API int orva3c_fake_server_bytes(const unsigned char *data, int n) {
  client &c = orva::default_client();
  if (!data || n < 0) return set_error(c, ORVA3C_E_ARG, "bad fake bytes");
  if (!c.io) return set_error(c, ORVA3C_E_STATE, "fake transport not installed");
  if (n == 0) return 0;
  if (fake_feed(c, data, static_cast<size_t>(n)) != 0) return set_error(c, ORVA3C_E_NOMEM, "out of memory");
  return 0;
}

ORVA3C_API int orva3c_fake_client_bytes(unsigned char *out, int cap) {
  return fake_client_copy(orva::default_client(), out, cap);
}

ORVA3C_API void orva3c_fake_reset(void) { fake_reset_all(orva::default_client()); }

ORVA3C_API int orva3c_fake_fail_after(int n) {
  fake_fail_after(orva::default_client(), n);
  return 0;
}

}  // extern "C"
