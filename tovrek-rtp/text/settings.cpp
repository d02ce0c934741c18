/*
 * Builds the text settings for a call and checks them before a stream uses them, reporting the
 * first rule broken.
 */
#include "tovrek-rtp/text/settings.hpp"

namespace tovrek::rtp {

TextSettings TextSettings::for_call(bool cps_given, uint32_t cps, bool redundancy, uint8_t red_payload_type,
                                    uint8_t t140_payload_type) {
  TextSettings s;
  // An explicit 0 is kept rather than replaced by the default, so check() can refuse it.
  s.cps = cps_given ? cps : kDefaultTextCps;
  s.redundancy = redundancy;
  s.red_payload_type = red_payload_type;
  s.t140_payload_type = t140_payload_type;
  return s;
}

Result<void, TextSettingsError> TextSettings::check() const {
  using K = TextSettingsError::Kind;
  if (t140_payload_type >= 128) return make_unexpected(TextSettingsError{K::T140PayloadType, t140_payload_type});
  const uint64_t interval_ms = interval.as_millis();
  if (interval_ms < 100) return make_unexpected(TextSettingsError{K::Interval, interval_ms});
  // The red type and the reach matter just with redundancy on; otherwise they are ignored.
  if (redundancy) {
    if (red_payload_type >= 128) return make_unexpected(TextSettingsError{K::RedPayloadType, red_payload_type});
    if (red_payload_type == t140_payload_type)
      return make_unexpected(TextSettingsError{K::SamePayloadTypes, red_payload_type});
    // Saturates: a reach this long is refused either way.
    const uint64_t reach = interval_ms > UINT64_MAX / 256 ? UINT64_MAX : interval_ms * generations;
    // The offset field has 14 bits: 8191 ms x 2 = 16382 passes, 8192 x 2 = 16384 does not.
    if (reach > 16383) return make_unexpected(TextSettingsError{K::RedundancyReach, reach});
  }
  if (cps_limit && cps == 0) return make_unexpected(TextSettingsError{K::ZeroCps, 0});
  return {};
}

}  // namespace tovrek::rtp
