#pragma once
// The media settings a stack starts every call from: the codec order with
// its frame length, the SRTP suite order and the offer toggles; the formats
// an offer is made of; and what a negotiation made of each codec.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tovrek-base/result.hpp"
#include "tovrek-base/time.hpp"
#include "tovrek-core/sdp/offer_answer.hpp"
#include "tovrek-core/sdp/srtp_suite.hpp"
#include "tovrek/session/codec.hpp"
#include "tovrek/session/media_error.hpp"
#include "tovrek/session/media_session.hpp"

namespace tovrek::session {

using core::SrtpSuite;

struct MediaSettings {
  std::vector<Codec> codecs;  // most preferred first, never empty, no codec twice
  std::optional<std::vector<SrtpSuite>> srtp_suites;
  uint32_t frame_ms = 20;
  bool telephone_event = true;
  // Either asks for RTCP multiplexing.
  bool rtcp_mux = false;
  bool rtcp_mux_required = false;
  bool annex_b = true;  // G.729 Annex B allowed
  // The two further media toggles an account may override (AccountEntry).
  // 1 asks for RTCP XR VoIP metrics reports.
  uint8_t rtcp_xr_toggle = 0;
  // Kept and copied with the settings; nothing in the media reads it.
  uint8_t spare_toggle = 0;

  bool rtcp_mux_asked() const { return rtcp_mux || rtcp_mux_required; }
  bool operator==(const MediaSettings&) const = default;
};

// Opus, G722, PCMU, PCMA at 20 ms, telephone-event offered, Annex B allowed.
MediaSettings default_codec_catalogue();
// AEAD_AES_256_GCM, then AES_CM_128_HMAC_SHA1_80.
const std::vector<SrtpSuite>& default_srtp_suite_order();

// The named codecs become the order (ASCII case ignored), then the frame
// length is checked against it; a refusal leaves `settings` as they were.
Result<MediaSettings, MediaError> parse_codec_names(const MediaSettings& settings,
                                                    const std::vector<std::string_view>& names);
Result<MediaSettings, MediaError> codec_names_with_catalogue(const std::vector<std::string_view>& names);
Result<MediaSettings, MediaError> set_frame_ms(const MediaSettings& settings, uint32_t frame_ms);
Result<MediaSettings, MediaError> set_srtp_suite_order(const MediaSettings& settings,
                                                       const std::vector<SrtpSuite>& suites);
// The configured order, or the default one.
const std::vector<SrtpSuite>& srtp_suite_order(const MediaSettings& settings);

struct MediaFormats {
  std::vector<core::sdp::OfferedFormat> formats;
  bool telephone_event = false;
  bool rtcp_mux = false;
  uint8_t rtcp_xr_toggle = 0;  // 1: RTCP XR VoIP metrics reports are asked for
};

// One format per codec of the order; dynamic payload types from 96 upward.
MediaFormats media_formats(const MediaSettings& settings);
// A codec without parameters, or opus.
core::sdp::OfferedFormat codec_settings_entry(Codec codec, uint8_t payload_type);
std::vector<Codec> codecs_of_formats(const std::vector<core::sdp::OfferedFormat>& formats);
// For each local codec in order: chosen, outranked by the chosen one (the
// far end had it too) or not offered by the far end.
std::vector<CodecCandidate> codec_candidates(const std::vector<Codec>& local,
                                             const std::vector<core::sdp::Rtpmap>& far_end, Codec chosen);

}  // namespace tovrek::session
