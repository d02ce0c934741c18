#pragma once
// The RFC 3261 token set, which field names, methods, schemes and event
// packages are checked against.
#include <string_view>

namespace tovrek::core {

constexpr bool is_token_byte(char ch) {
  auto c = static_cast<unsigned char>(ch);
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '.': case '!': case '%': case '*': case '_': case '+': case '`': case '\'': case '~':
      return true;
    default:
      return false;
  }
}

// True when a byte of the text lies outside the token set.
constexpr bool has_non_token_byte(std::string_view text) {
  for (char c : text)
    if (!is_token_byte(c)) return true;
  return false;
}

}  // namespace tovrek::core
