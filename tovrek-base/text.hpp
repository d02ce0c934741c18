#pragma once
// Checks on text that crosses into the library from outside.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "tovrek-base/bytes.hpp"

namespace tovrek {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_utf8(std::string_view text);
// One character of a UTF-8 walk from text[at] (at below the size): its scalar
// value and byte length, or no value and the length of the maximal ill-formed
// subpart there (at least 1), which a lenient reader turns into one U+FFFD.
struct Utf8Step {
  std::optional<char32_t> scalar;
  size_t length = 1;
};
Utf8Step decode_utf8_step(std::string_view text, size_t at);
// Appends the UTF-8 form of a scalar value (the caller keeps it at or below
// U+10FFFF and out of the surrogates); utf8_length is how many bytes that takes.
void append_utf8(std::string& out, char32_t scalar);
void append_utf8(Bytes& out, char32_t scalar);
constexpr size_t utf8_length(char32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }
// Offset of the first byte below 0x20 or equal to 0x7F.
std::optional<size_t> first_control_byte(std::string_view text);
// ASCII-only case folding and comparison (protocol tokens).
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
constexpr char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }
bool ascii_iequals(std::string_view a, std::string_view b);
std::string ascii_lowercase(std::string_view s);
// The text in double quotes with escapes for quotes, backslashes and control
// characters ("a\"b\n"), as messages quote what they were given.
std::string quoted(std::string_view text);

}  // namespace tovrek
