#pragma once
// Number and field reading shared by the session description code: an optional
// "+", then decimal digits only; overflow of the target width refused.
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

namespace tovrek::core::sdp {

template <class T>
std::optional<T> read_unsigned(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  T value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    T digit = static_cast<T>(c - '0');
    if (value > (std::numeric_limits<T>::max() - digit) / 10) return std::nullopt;
    value = static_cast<T>(value * 10 + digit);
  }
  return value;
}

// Space, tab, line feed, form feed and carriage return.
constexpr bool is_field_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// The fields of a value separated by runs of field space; empty fields dropped.
std::vector<std::string_view> split_fields(std::string_view text);

// Calls f(field) for each field, stopping early when f returns false.
template <class F>
void for_each_field(std::string_view text, F&& f) {
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_field_space(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !is_field_space(text[i])) ++i;
    if (i > start && !f(text.substr(start, i - start))) return;
  }
}

}  // namespace tovrek::core::sdp
