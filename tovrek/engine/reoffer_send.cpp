#include "tovrek/engine/reoffer_send.hpp"

#include "tovrek-ua/call/call_commands.hpp"

namespace tovrek::engine {

uint64_t reoffer_version(uint64_t last) { return last == UINT64_MAX ? last : last + 1; }

Result<void, MediaError> send_reoffer(ua::Agent& agent, uint32_t call, core::sdp::SessionDescription& offer,
                                      Instant now) {
  for (auto& m : offer.media) m.reoffer_setup();
  auto sent = agent.call_commands().renegotiate_media(call, offer, now);
  if (!sent) return make_unexpected(MediaError::signalling(ua::to_string(sent.error())));
  return {};
}

}  // namespace tovrek::engine
