#pragma once
// The session description a call event carries for a received message, for
// tests that queue such events by hand: the body read as the agent reads
// it, so the media side sees what it would see from a real agent.
#include <memory>
#include <utility>

#include "tovrek-core/message/raw_message.hpp"
#include "tovrek-core/sdp/model.hpp"

namespace tovrek::testing {

// None for an empty body or one that does not read under `limits` (by
// default the limits an agent's default configuration carries).
inline core::sdp::SharedDescription received_description(const core::RawMessage& message,
                                                         const core::sdp::SdpLimits& limits = {}) {
  if (message.body_bytes().empty()) return nullptr;
  auto parsed = core::sdp::SessionDescription::parse(message.body_bytes(), limits);
  if (!parsed) return nullptr;
  return std::make_shared<const core::sdp::SessionDescription>(std::move(*parsed));
}

}  // namespace tovrek::testing
