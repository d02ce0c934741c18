#pragma once
// Event (package and id) and Subscription-State (state and parameters).
#include <cstdint>
#include <optional>
#include <string_view>

#include "tovrek-base/result.hpp"
#include "tovrek-core/header/text.hpp"
#include "tovrek-core/message/header_error.hpp"

namespace tovrek::core {

struct EventHeader {
  std::string_view package;
  std::string_view value;
  std::string_view params_text;

  // The unquoted id parameter: empty without a value, none when absent.
  std::optional<CowText> id() const { return Params::find(params_text, "id"); }
  // Same package byte for byte, and either no ids or equal ids.
  bool matches(const EventHeader& other) const;
};

Result<EventHeader, HeaderError> parse_event(std::string_view value);

struct SubscriptionStateHeader {
  enum class State : uint8_t { Active, Pending, Terminated, Other };
  State state = State::Active;
  std::string_view state_text;  // as written
  std::string_view value;
  std::string_view params_text;

  static Result<SubscriptionStateHeader, HeaderError> parse(std::string_view value);
  // None when absent, empty or not all digits.
  std::optional<Decimal> expires() const;
  std::optional<Decimal> retry_after() const;
  std::optional<CowText> reason() const { return Params::find(params_text, "reason"); }
};

}  // namespace tovrek::core
