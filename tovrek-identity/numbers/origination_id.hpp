#pragma once
// The SHAKEN origination identifier (RFC 8588 section 5): 16 octets in UUID
// layout, written as lower-case 8-4-4-4-12 hexadecimal groups.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovrek::identity {

struct OriginationId {
  std::array<uint8_t, 16> octets{};
  bool operator==(const OriginationId&) const = default;
};

// Exactly 36 characters: '-' at positions 8, 13, 18 and 23, hexadecimal
// digits of either case elsewhere. No version or variant check.
std::optional<OriginationId> parse_origid(std::string_view text);

std::string to_string(const OriginationId& id);

}  // namespace tovrek::identity
