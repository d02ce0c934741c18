#pragma once
// Test vectors written in hex. A typo in one (an odd digit, a character that
// is no hex digit) is a broken test, never a result: it throws, and the test
// fails on the spot instead of comparing against empty or short bytes.
#include <string>
#include <string_view>

#include "tovrek-base/bytes.hpp"

namespace tovrek::testing {

// The bytes of `text`; white space between the digits is skipped.
Bytes hex(std::string_view text);

// Lower-case hex of any contiguous bytes, for comparing against a vector.
std::string hex_of(ByteSpan bytes);
template <class T>
std::string hex_of(const T& bytes) {
  return hex_of(ByteSpan(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace tovrek::testing
