#include "tovrek/engine/reoffer_send.hpp"

#include <memory>
#include <string>

namespace tovrek::engine {

uint64_t reoffer_version(uint64_t last) { return last == UINT64_MAX ? last : last + 1; }

Result<void, MediaError> send_reoffer(ua::Agent& agent, uint32_t call, core::sdp::SessionDescription& offer,
                                      Instant now) {
  for (auto& m : offer.media) m.reoffer_setup();
  const std::string text = offer.to_string();
  auto sent = agent.renegotiate_media(call, std::make_shared<const Bytes>(text.begin(), text.end()), now);
  if (!sent) return make_unexpected(MediaError::signalling(ua::to_string(sent.error())));
  return {};
}

}  // namespace tovrek::engine
