#pragma once
// What the call's offer handling reads and writes beside the descriptions:
// whether a message carries SDP, and the 488's Warning.
#include <string>
#include <string_view>

#include "tovrek-core/message/raw_message.hpp"

namespace tovrek::ua {

inline constexpr std::string_view kUnreadableSdpWarning = "399 tovrek \"the session description could not be read\"";

// A 488's Warning value saying why a readable offer cannot be served.
inline std::string refused_offer_warning(std::string_view why) {
  return std::string("399 tovrek \"").append(why).append("\"");
}

// A non-empty body typed application/sdp.
bool carries_sdp(const core::RawMessage& message);

}  // namespace tovrek::ua
