// a=candidate values and ICE attributes from a peer's description: what reads
// writes back to a line that reads to the same candidate.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tovrek-nat/ice/sdp_attributes.hpp"

using namespace tovrek;
using namespace tovrek::nat;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view value(reinterpret_cast<const char*>(data), size);
  auto c = parse_candidate_line(value);
  if (c) {
    auto line = write_candidate_line(*c);
    auto again = parse_candidate_line(*line.value);
    if (!again || !(*again == *c)) std::abort();
  }
  // The same bytes as a whole description.
  auto s = core::sdp::SdpLimits::default_parse(value);
  if (s) {
    for (const auto& m : s->media) {
      auto d = parse_ice_session_attributes(*s, m);
      (void)check_default_destination(*s, m, d ? std::span<const SdpCandidate>(d->candidates)
                                                : std::span<const SdpCandidate>(), size % 2 == 0);
    }
  }
  return 0;
}
