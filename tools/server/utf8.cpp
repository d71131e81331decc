// Strict UTF-8 decoding, one character at a time.
#include "utf8.h"

namespace orva3srv {

// Reads the sequence length from the lead byte, gathers the continuation bytes, then checks the
// value's range; utf8_valid walks a string by the returned lengths. The index i must lie inside s.
size_t utf8_char(std::string_view s, size_t i, uint32_t *cp) {
  auto c = static_cast<unsigned char>(s[i]);
  int more = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : -1;
  if (more < 0 || s.size() - i <= static_cast<size_t>(more)) return 0;
  // For E2 82 AC, more is 2, the mask 0x0F keeps 2, and the loop builds 0x20AC.
  uint32_t v = more == 0 ? c : c & (0x3F >> more);
  for (int k = 1; k <= more; ++k) {
    auto t = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
    if ((t & 0xC0) != 0x80) return 0;
    v = (v << 6) | (t & 0x3F);
  }
  static constexpr uint32_t k_min[] = {0, 0x80, 0x800, 0x10000};
  if (v < k_min[more] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  *cp = v;
  return static_cast<size_t>(more) + 1;
}

bool utf8_valid(std::string_view s) {
  uint32_t cp = 0;
  for (size_t i = 0, n = 0; i < s.size(); i += n)
    if ((n = utf8_char(s, i, &cp)) == 0) return false;
  return true;
}

}  // namespace orva3srv
