#pragma once
// The endpoint tests against SIPp on 127.0.0.1: the shared loopback host and
// SIPp runner, and the endpoint and lookups those tests share.
#include <array>
#include <cstdint>

#include "testing/events.hpp"
#include "testing/loopback/endpoint_host.hpp"
#include "testing/peers/sipp.hpp"
#include "testing/peers/sipp_scenario.hpp"
#include "testing/sockets.hpp"
#include "tovrek-core/endpoint/endpoint.hpp"

namespace tovrek::core::testing {

using namespace tovrek::testing;

// The final response the host saw to that request.
inline const endpoint_event::Response* final_response_to(const EndpointHost& host, NonInviteClientHandle request) {
  for (const auto& e : host.events())
    if (const auto* r = e.get<endpoint_event::Response>(); r && r->transaction == request && r->status.code() >= 200)
      return r;
  return nullptr;
}

// An endpoint with a fixed seed and the given T1.
inline Endpoint endpoint(Duration t1 = Duration::from_millis(500)) {
  std::array<uint8_t, 32> e{};
  e[0] = 42;
  EndpointConfig c;
  c.timers.t1 = t1;
  return std::move(*Endpoint::create(c, ByteSpan(e.data(), e.size())));
}

}  // namespace tovrek::core::testing
