#include "tovrek-core/header/event.hpp"

#include "tovrek-base/text.hpp"
#include "tovrek-core/message/token.hpp"

namespace tovrek::core {

Result<EventHeader, HeaderError> parse_event(std::string_view value) {
  ParamsSplit split = split_params(value);
  if (split.main.empty()) return make_unexpected(HeaderError::malformed("Event names no package"));
  if (has_non_token_byte(split.main)) return make_unexpected(HeaderError::malformed("Event is not an event-type"));
  return EventHeader{split.main, value, split.params};
}

bool EventHeader::matches(const EventHeader& other) const {
  if (package != other.package) return false;
  auto a = id(), b = other.id();
  if (!a && !b) return true;
  return a && b && a->view() == b->view();
}

Result<SubscriptionStateHeader, HeaderError> SubscriptionStateHeader::parse(std::string_view value) {
  ParamsSplit split = split_params(value);
  if (split.main.empty()) return make_unexpected(HeaderError::malformed("Subscription-State names no state"));
  SubscriptionStateHeader h;
  h.state_text = split.main;
  if (ascii_iequals(split.main, "active")) h.state = State::Active;
  else if (ascii_iequals(split.main, "pending")) h.state = State::Pending;
  else if (ascii_iequals(split.main, "terminated")) h.state = State::Terminated;
  else h.state = State::Other;
  h.value = value;
  h.params_text = split.params;
  return h;
}

namespace {
std::optional<Decimal> decimal_param(std::string_view params, std::string_view name) {
  auto v = Params::find(params, name);
  if (!v) return std::nullopt;
  auto d = parse_delta_seconds(v->view());
  if (!d) return std::nullopt;
  return *d;
}
}  // namespace

std::optional<Decimal> SubscriptionStateHeader::expires() const { return decimal_param(params_text, "expires"); }
std::optional<Decimal> SubscriptionStateHeader::retry_after() const {
  return decimal_param(params_text, "retry-after");
}

}  // namespace tovrek::core
