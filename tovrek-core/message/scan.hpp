#pragma once
// Byte-level helpers shared by the parser, the reply-head reader, the stream
// framer and the header readers. Every position is checked against the
// span's size.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

namespace tovrek::core::scan {

inline constexpr size_t npos = static_cast<size_t>(-1);

// Position of the first `c` in [from, size), or npos.
inline size_t find_byte(std::string_view s, char c, size_t from) {
  if (from >= s.size()) return npos;
  const void* p = std::memchr(s.data() + from, c, s.size() - from);
  return p ? static_cast<size_t>(static_cast<const char*>(p) - s.data()) : npos;
}

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_value_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
// The whitespace dropped between a field name and its colon.
constexpr bool is_ascii_whitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Narrows [start, end) so neither end is space, tab, CR or LF.
inline void trim_value(std::string_view s, size_t& start, size_t& end) {
  while (start < end && is_value_blank(s[start])) ++start;
  while (end > start && is_value_blank(s[end - 1])) --end;
}

inline std::string_view trim_value(std::string_view s) {
  size_t a = 0, b = s.size();
  trim_value(s, a, b);
  return s.substr(a, b - a);
}

// Non-empty, all decimal digits, within 32 bits.
inline std::optional<uint32_t> parse_content_length(std::string_view v) {
  if (v.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
    if (n > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(n);
}

constexpr uint32_t sat32(size_t v) { return v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v); }

}  // namespace tovrek::core::scan
