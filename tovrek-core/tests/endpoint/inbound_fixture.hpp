#pragma once
// Test helper: an endpoint with transports bound through its input entry,
// and readers of what it queued.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "tovrek-core/endpoint/endpoint.hpp"

namespace tovrek::core::testing {

inline SocketAddress sa(std::string_view text) { return *SocketAddress::parse(text); }

inline Instant at_ms(uint64_t ms) { return Instant::from_millis(ms); }

inline Endpoint make_endpoint(const EndpointConfig& config = {}, uint8_t fill = 7) {
  std::array<uint8_t, 32> e{};
  for (size_t i = 0; i < e.size(); ++i) e[i] = static_cast<uint8_t>(fill + i);
  auto ep = Endpoint::create(config, ByteSpan(e.data(), e.size()));
  if (!ep) throw std::runtime_error(to_string(ep.error()));
  return std::move(*ep);
}

inline void bind(Endpoint& ep, TransportId id, Transport kind, std::string_view local,
                 std::optional<std::string_view> remote = {}, Instant now = at_ms(0)) {
  transport_input::Bound b{sa(local), std::nullopt, id, kind};
  if (remote) b.remote = sa(*remote);
  ASSERT_TRUE(ep.receive_message(b, now));
}

inline Result<void, InputError> datagram(Endpoint& ep, TransportId id, std::string_view bytes,
                                         std::string_view source = "192.0.2.9:5080",
                                         std::string_view local = "192.0.2.1:5060", Instant now = at_ms(0)) {
  return ep.receive_message(transport_input::Datagram{sa(source), sa(local), as_bytes(bytes), id}, now);
}

inline Result<void, InputError> stream(Endpoint& ep, TransportId id, std::string_view bytes, Instant now = at_ms(0)) {
  return ep.receive_message(transport_input::StreamBytes{as_bytes(bytes), id}, now);
}

inline std::vector<OutboundMessage> drain(Endpoint& ep) {
  std::vector<OutboundMessage> out;
  while (auto m = ep.poll_transmit()) out.push_back(std::move(*m));
  return out;
}

inline std::vector<EndpointEvent> drain_events(Endpoint& ep) {
  std::vector<EndpointEvent> out;
  while (auto e = ep.poll_event()) out.push_back(std::move(*e));
  return out;
}

inline std::string text(const OutboundMessage& m) { return std::string(as_text(m.view())); }

// The reasons of the stack-wide record, oldest first.
inline std::vector<std::string> stack_reasons(const Endpoint& ep) {
  std::vector<std::string> out;
  for (const auto& d : ep.decisions().stack_record().decisions()) out.emplace_back(reason_text(d.reason));
  return out;
}

}  // namespace tovrek::core::testing
