#pragma once
// Walking bytes as UTF-8 for the diagnostic texts: each character is handed
// on as its bytes, and each maximal invalid subpart as one U+FFFD.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tovrek::core {

inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

template <class F>
void for_each_utf8_piece(std::string_view s, F&& f) {
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<uint8_t>(s[i]);
    if (b < 0x80) {
      f(s.substr(i, 1));
      ++i;
      continue;
    }
    size_t need = 0;
    uint8_t lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      f(kReplacementCharacter);
      ++i;
      continue;
    }
    size_t j = i + 1;
    size_t got = 0;
    while (got < need && j < s.size()) {
      auto c = static_cast<uint8_t>(s[j]);
      uint8_t l = got == 0 ? lo : 0x80, h = got == 0 ? hi : 0xBF;
      if (c < l || c > h) break;
      ++j;
      ++got;
    }
    if (got == need)
      f(s.substr(i, j - i));
    else
      f(kReplacementCharacter);
    i = j;
  }
}

}  // namespace tovrek::core
