#pragma once
// A SIP-over-WebSocket link on a bound transport, and what the WebSocket
// layer answers when it is offered a transport input.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "tovrek-base/result.hpp"
#include "tovrek-core/endpoint/config.hpp"
#include "tovrek-core/endpoint/transport_input.hpp"

namespace tovrek::ua {

// How a link ended; the number is the failure code the transport gets.
enum class LinkEnd : uint8_t { TimedOut = 3, Closed = 4, Failed = 5 };

struct WebSocketLink {
  std::string host;  // the host name the endpoint writes as this transport's sent-by
};

// The failure note of a transport whose link ended: why, for the host.
struct LinkFailure {
  LinkEnd end = LinkEnd::Failed;
  std::string text;
};

// What the endpoint is told when a link ends: a close for Closed, else a
// failure whose reason is the end's number.
core::TransportInput link_end_input(core::TransportId transport, LinkEnd end);

// NotMine: the input is not for a link and goes to the endpoint; otherwise
// the link layer took it, with the result it carries.
struct WebSocketOutcome {
  bool mine = false;
  Result<void, core::InputError> result;

  static WebSocketOutcome not_mine() { return {false, {}}; }
};

}  // namespace tovrek::ua
