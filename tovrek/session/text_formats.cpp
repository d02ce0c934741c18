/*
 * Filters a text stream's format list by payload type: with t140 98 and usable_red 99, "0 98 99"
 * keeps "98" and "99", without usable_red only "98".
 */
#include "tovrek/session/text_formats.hpp"

#include "tovrek-core/sdp/model.hpp"

namespace tovrek::session {

std::vector<std::string> text_stream_formats(std::span<const std::string> formats, uint8_t t140,
                                             std::optional<uint8_t> usable_red) {
  std::vector<std::string> kept;
  for (const std::string& f : formats) {
    const auto pt = core::sdp::read_payload_type(f);
    if (pt && (*pt == t140 || (usable_red && *pt == *usable_red))) kept.push_back(f);
  }
  return kept;
}

}  // namespace tovrek::session
