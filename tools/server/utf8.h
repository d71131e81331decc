// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF),
// for the name rules and for making log lines safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace orva3srv {

// The length of the character that starts at s[i], with its code point in
// *cp; 0 when the bytes there are not one.
size_t utf8_char(std::string_view s, size_t i, uint32_t *cp);
bool utf8_valid(std::string_view s);

}  // namespace orva3srv
