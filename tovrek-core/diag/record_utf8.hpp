#pragma once
// Walking bytes as UTF-8 for the diagnostic texts: each character is handed
// on as its bytes, and each maximal invalid subpart as one U+FFFD.
#include <cstddef>
#include <string_view>

#include "tovrek-base/text.hpp"

namespace tovrek::core {

inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

template <class F>
void for_each_utf8_piece(std::string_view s, F&& f) {
  for (size_t i = 0; i < s.size();) {
    const Utf8Step step = decode_utf8_step(s, i);
    f(step.scalar ? s.substr(i, step.length) : kReplacementCharacter);
    i += step.length;
  }
}

}  // namespace tovrek::core
