// Feeds arbitrary server bytes to a connected client: the handshake
// classification, a browse reply and a file read must never crash or leak,
// whatever the server sends.
#include <cstddef>
#include <cstdint>
#include <string>

#include "connection.h"
#include "orva3c.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  int d, v;
  char plat[128];
  parse_handshake(text.c_str(), &d, &v, plat, sizeof plat);

  orva3c_disconnect();
  orva3c_use_fake();
  orva3c_fake_server_bytes(data, static_cast<int>(size));
  if (orva3c_connect("fuzz", 1, 0) > 0) {
    orva3c_folders();
    for (int i = 0; i < orva3c_item_count(); i++) orva3c_item_json(i);
    if (orva3c_open("{}") == 0) {
      char buf[256];
      orva3c_read_at(0, buf, sizeof buf);
    }
    orva3c_subtitles("{}");
  }
  orva3c_disconnect();
  orva3c_fake_reset();
  return 0;
}
