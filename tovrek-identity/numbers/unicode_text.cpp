#include "tovrek-identity/numbers/unicode_case.hpp"

namespace tovrek::identity {

bool is_unicode_white_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

std::optional<DecodedChar> decode_utf8_at(std::string_view text, size_t pos) {
  if (pos >= text.size()) return std::nullopt;
  const Utf8Step step = decode_utf8_step(text, pos);
  if (!step.scalar) return std::nullopt;
  return DecodedChar{*step.scalar, step.length};
}

std::string_view trim_unicode_white_space(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    auto c = decode_utf8_at(text, start);
    if (!c || !is_unicode_white_space(c->cp)) break;
    start += c->len;
  }
  size_t end = text.size();
  while (end > start) {
    // Step back over one character: find its lead byte.
    size_t lead = end - 1;
    while (lead > start && (static_cast<unsigned char>(text[lead]) & 0xC0) == 0x80 && end - lead < 4) --lead;
    auto c = decode_utf8_at(text, lead);
    if (!c || lead + c->len != end || !is_unicode_white_space(c->cp)) break;
    end = lead;
  }
  return text.substr(start, end - start);
}

}  // namespace tovrek::identity
