#pragma once
// A SIP status code (received status lines carry 100 to 699) with the default
// reason phrases of the codes the stack sends or names.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovrek::core {

class StatusCode {
 public:
  constexpr StatusCode() = default;
  constexpr explicit StatusCode(uint16_t code) : code_(code) {}

  constexpr uint16_t code() const { return code_; }
  // The default phrase of a code, or none.
  static std::optional<std::string_view> reason_phrase(uint16_t code);
  std::optional<std::string_view> reason_phrase() const { return reason_phrase(code_); }

  constexpr auto operator<=>(const StatusCode&) const = default;

 private:
  uint16_t code_ = 0;
};

// The code in decimal.
std::string to_string(StatusCode code);
// StatusCode(200).
std::string debug_string(StatusCode code);

}  // namespace tovrek::core
