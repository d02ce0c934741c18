#pragma once
// Hex text with spaces allowed, for test vectors.
#include <string>
#include <string_view>

#include "tovrek-base/bytes.hpp"
#include "tovrek-base/hex.hpp"

namespace tovrek::rtp::test {

inline Bytes hex(std::string_view text) {
  std::string digits;
  for (char c : text)
    if (c != ' ' && c != '\n') digits.push_back(c);
  auto bytes = hex_decode(digits);
  return bytes ? *bytes : Bytes{};
}

inline std::string hex_of(ByteSpan bytes) { return hex_lower(bytes); }

}  // namespace tovrek::rtp::test
