#pragma once
#include <stdexcept>
#include <string>
#include <string_view>

#include "tovrek-base/bytes.hpp"
#include "tovrek-base/hex.hpp"

namespace tovrek::crypto::testing {

// Test vectors are written in hex; a typo in one is a broken test, not a result.
inline Bytes hx(std::string_view text) {
  std::string compact;
  for (char c : text)
    if (c != ' ' && c != '\n') compact.push_back(c);
  auto bytes = hex_decode(compact);
  if (!bytes) throw std::invalid_argument("bad hex in test vector");
  return *bytes;
}

template <class T>
std::string hex_of(const T& bytes) {
  return hex_lower(ByteSpan(bytes.data(), bytes.size()));
}

}  // namespace tovrek::crypto::testing
