#pragma once
// Why a header field could not be read. Malformed carries one fixed reason
// sentence (a static text).
#include <cstdint>
#include <string>
#include <string_view>

namespace tovrek::core {

struct HeaderError {
  enum class Kind : uint8_t { Missing, Malformed, UnexpectedRepeat, OutOfRange, NotUtf8 };

  Kind kind = Kind::Missing;
  std::string_view reason;  // Malformed only; always a static sentence

  static HeaderError missing() { return {Kind::Missing, {}}; }
  static HeaderError malformed(std::string_view reason) { return {Kind::Malformed, reason}; }
  static HeaderError unexpected_repeat() { return {Kind::UnexpectedRepeat, {}}; }
  static HeaderError out_of_range() { return {Kind::OutOfRange, {}}; }
  static HeaderError not_utf8() { return {Kind::NotUtf8, {}}; }

  bool operator==(const HeaderError&) const = default;
};

std::string to_string(const HeaderError& error);

}  // namespace tovrek::core
