#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "tovrek-base/bytes.hpp"

namespace tovrek {

std::string hex_lower(ByteSpan bytes);
std::string hex_upper(ByteSpan bytes);
// Upper-case pairs joined by colons, as in certificate fingerprints ("AB:01:...").
std::string hex_colon_upper(ByteSpan bytes);
// Either case; an odd length or a non-hex digit is nullopt.
std::optional<Bytes> hex_decode(std::string_view text);
// Value of one hex digit, or -1.
constexpr int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace tovrek
