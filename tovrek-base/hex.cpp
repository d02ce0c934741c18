#include "tovrek-base/hex.hpp"

namespace tovrek {
namespace {

std::string encode(ByteSpan bytes, const char* digits, char sep) {
  std::string out;
  out.reserve(bytes.size() * (sep ? 3 : 2));
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (sep && i) out.push_back(sep);
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 15]);
  }
  return out;
}

}  // namespace

std::string hex_lower(ByteSpan bytes) { return encode(bytes, "0123456789abcdef", 0); }
std::string hex_upper(ByteSpan bytes) { return encode(bytes, "0123456789ABCDEF", 0); }
std::string hex_colon_upper(ByteSpan bytes) { return encode(bytes, "0123456789ABCDEF", ':'); }

std::optional<Bytes> hex_decode(std::string_view text) {
  if (text.size() % 2) return std::nullopt;
  Bytes out(text.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = hex_digit_value(text[2 * i]);
    int lo = hex_digit_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

}  // namespace tovrek
