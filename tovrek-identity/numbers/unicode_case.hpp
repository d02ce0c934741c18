#pragma once
// Unicode helpers for URI comparison: full lower-case mapping (one code point
// may become several) and the White_Space property.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tovrek-base/text.hpp"

namespace tovrek::identity {

// Appends the lower-case form of code point cp in UTF-8.
void append_lower(std::string& out, uint32_t cp);
bool is_unicode_white_space(uint32_t cp);

// Decodes the UTF-8 sequence at text[pos]: the code point and its length, or
// nothing when the bytes there are not well-formed UTF-8.
struct DecodedChar {
  uint32_t cp;
  size_t len;
};
std::optional<DecodedChar> decode_utf8_at(std::string_view text, size_t pos);

// The text without leading and trailing White_Space characters.
std::string_view trim_unicode_white_space(std::string_view text);

}  // namespace tovrek::identity
