// Building the byte stream a scripted server sends over the fake transport.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace fuzz_wire {

inline std::string u32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (24 - 8 * i));
  return s;
}

inline std::string u64(uint64_t v) { return u32(static_cast<uint32_t>(v >> 32)) + u32(static_cast<uint32_t>(v)); }

// A length-prefixed string.
inline std::string str(std::string_view s) { return u32(static_cast<uint32_t>(s.size())) + std::string(s); }

// The greeting a server of the chosen kind sends (kind 0: raw, taken as given).
inline std::string greeting(uint8_t kind, std::string_view raw) {
  switch (kind % 4) {
    case 1: return "OK";
    case 2: return "{\"Version\":3,\"Platform\":\"Linux\"}";
    case 3: return "{\"Version\":3,\"Platform\":\"Windows_Desktop\"}";
    default: return std::string(raw);
  }
}

}  // namespace fuzz_wire
