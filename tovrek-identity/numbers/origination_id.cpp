#include "tovrek-identity/numbers/origination_id.hpp"

#include "tovrek-base/hex.hpp"

namespace tovrek::identity {
namespace {

bool is_hyphen_position(size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

}  // namespace

std::optional<OriginationId> parse_origid(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  OriginationId id;
  size_t nibble = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (is_hyphen_position(i)) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    const int v = hex_digit_value(text[i]);
    if (v < 0) return std::nullopt;
    id.octets[nibble / 2] = static_cast<uint8_t>(id.octets[nibble / 2] | (nibble % 2 == 0 ? v << 4 : v));
    ++nibble;
  }
  return id;
}

std::string to_string(const OriginationId& id) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < id.octets.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[id.octets[i] >> 4];
    out += kHex[id.octets[i] & 15];
  }
  return out;
}

}  // namespace tovrek::identity
