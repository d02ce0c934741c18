#pragma once
#include <string>
#include <string_view>

#include "tovrek-base/bytes.hpp"
#include "tovrek-base/hex.hpp"

namespace tovrek::nat::test {

// Hex with any white space between the digits.
inline Bytes hex(std::string_view text) {
  std::string digits;
  for (char c : text)
    if (c != ' ' && c != '\n' && c != '\t') digits.push_back(c);
  return *hex_decode(digits);
}

inline TransactionId tid(uint8_t fill) {
  TransactionId t;
  t.fill(fill);
  return t;
}

}  // namespace tovrek::nat::test
