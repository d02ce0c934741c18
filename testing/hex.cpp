#include "testing/hex.hpp"

#include <stdexcept>

#include "tovrek-base/hex.hpp"

namespace tovrek::testing {

Bytes hex(std::string_view text) {
  std::string digits;
  for (char c : text)
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') digits.push_back(c);
  auto bytes = hex_decode(digits);
  if (!bytes) throw std::invalid_argument("test vector is not hex: \"" + std::string(text.substr(0, 64)) + "\"");
  return *bytes;
}

std::string hex_of(ByteSpan bytes) { return hex_lower(bytes); }

}  // namespace tovrek::testing
