// Byte order of the wire.
#include "wire.h"

void be32_put(unsigned char *p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

void be64_put(unsigned char *p, uint64_t v) {
  be32_put(p, static_cast<uint32_t>(v >> 32));
  be32_put(p + 4, static_cast<uint32_t>(v));
}

uint32_t be32_get(const unsigned char *p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

uint64_t be64_get(const unsigned char *p) {
  return (static_cast<uint64_t>(be32_get(p)) << 32) | be32_get(p + 4);
}
