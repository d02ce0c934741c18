#pragma once
// Test helpers: an endpoint with a fixed seed and bound transports, and
// request templates to build from.
#include <array>
#include <memory>
#include <string>
#include <string_view>

#include "tovrek-core/endpoint/endpoint.hpp"
#include "tovrek-core/message/templates.hpp"
#include "tovrek-core/tests/endpoint/endpoint_access.hpp"

namespace tovrek::core::testing {

// The stack entropy 0x00, 0x01, ..., 0x1f.
inline std::array<uint8_t, 32> seed_bytes() {
  std::array<uint8_t, 32> e{};
  for (size_t i = 0; i < e.size(); ++i) e[i] = static_cast<uint8_t>(i);
  return e;
}

inline SocketAddress address(std::string_view text) { return *SocketAddress::parse(text); }

inline TransportRecord transport(Transport kind, std::string_view local, std::optional<std::string_view> remote = {}) {
  TransportRecord r;
  r.kind = kind;
  r.local = address(local);
  if (remote) r.remote = address(*remote);
  return r;
}

inline constexpr TransportId kUdp = 1, kTls = 2, kTcp = 3, kWss = 4;
inline constexpr std::string_view kPeer = "198.51.100.7:5060";

// UDP 192.0.2.1:5060 as transport 1 and TLS 192.0.2.1:5061 as transport 2;
// with `tcp`, a TCP connection to the peer as transport 3.
inline Endpoint seeded_endpoint(const EndpointConfig& config = {}, bool tcp = false) {
  auto e = seed_bytes();
  Endpoint ep = std::move(*Endpoint::create(config, ByteSpan(e.data(), e.size())));
  inside(ep).insert_transport(kUdp, transport(Transport::Udp, "192.0.2.1:5060"));
  inside(ep).insert_transport(kTls, transport(Transport::Tls, "192.0.2.1:5061"));
  if (tcp) inside(ep).insert_transport(kTcp, transport(Transport::Tcp, "192.0.2.1:40000", kPeer));
  inside(ep).set_now(Instant::from_millis(1000));
  return ep;
}

inline Uri uri(std::string_view text) { return *Uri::parse(text); }

inline RequestTemplate invite_template(TransportId id = kUdp) {
  RequestTemplate t(Method::Tag::Invite, uri("sip:bob@b.example"), id, address(kPeer));
  t.to("<sip:bob@b.example>").from("\"Alice\" <sip:alice@a.example>").contact("<sip:alice@192.0.2.1:5060>");
  return t;
}

inline SharedBytes shared(std::string_view text) { return std::make_shared<const Bytes>(as_bytes(text).begin(), as_bytes(text).end()); }

}  // namespace tovrek::core::testing
