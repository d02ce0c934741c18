// RTP-layer SDP values from a far end's description: every reader answers a
// value or none, and an rtcp-fb value that reads writes back to one that
// reads the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tovrek-rtp/sdp_attributes.hpp"

using namespace tovrek;
using namespace tovrek::rtp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)parse_rtp_profile(text);
  (void)parse_payload_type(text);
  (void)fmtp_cps(text);
  (void)parse_red_fmtp(text, size > 0 ? data[0] : 0);
  if (auto fb = parse_rtcp_fb(text)) {
    const core::sdp::Attribute a = fb->fmt();
    if (!a.value || parse_rtcp_fb(*a.value) != fb) std::abort();
  }
  return 0;
}
