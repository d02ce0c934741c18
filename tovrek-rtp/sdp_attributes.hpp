#pragma once
// SDP media-level values that belong to the RTP layer: the RTP profile of an
// m= line, RTCP feedback (RFC 4585 a=rtcp-fb with nack and trr-int, RFC 5506
// a=rtcp-rsize) and the agreement they lead to, the "red" format parameters
// (RFC 2198) and the "cps" parameter of T.140 text (RFC 4103). Nothing here
// fails: what is not understood gives none.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "tovrek-core/sdp/model.hpp"
#include "tovrek-rtp/rtcp/feedback.hpp"

namespace tovrek::rtp {

enum class RtpProfile : uint8_t { Avp, Savp, Avpf, Savpf };

// RTP/AVP, RTP/SAVP, RTP/AVPF, RTP/SAVPF, in any ASCII case.
std::optional<RtpProfile> parse_rtp_profile(std::string_view text);

// Whether an m= line's protocol runs RTP/AVPF feedback: its last "/" part is
// AVPF or SAVPF in any ASCII case (RTP/AVPF, RTP/SAVPF, UDP/TLS/RTP/SAVPF).
bool is_feedback_profile(std::string_view protocol);

// Decimal digits only, 0..127.
std::optional<uint8_t> parse_payload_type(std::string_view text);

struct RtcpFeedback {
  enum class Kind : uint8_t { Nack, TrrInt };
  std::optional<uint8_t> payload_type;  // none: the wildcard "*"
  Kind kind = Kind::Nack;
  uint32_t trr_int_ms = 0;  // TrrInt

  // "rtcp-fb" with "{} nack" or "{} trr-int {}".
  core::sdp::Attribute fmt() const;
  bool operator==(const RtcpFeedback&) const = default;
};

std::optional<RtcpFeedback> parse_rtcp_fb(std::string_view value);

// The generic_nack and trr_interval of the agreement for one payload type;
// the caller adds reduced_size from has_rtcp_rsize.
Negotiated negotiate_rtcp_feedback(const core::sdp::MediaDescription& media, uint8_t payload_type);

bool has_rtcp_rsize(const core::sdp::MediaDescription& media);

// The feedback attributes an answer carries: none for an offer whose protocol
// is no feedback profile; else the understood ones for "*" or the given payload types,
// normalised, in the offer's order; then rtcp-rsize when wanted and offered.
std::vector<core::sdp::Attribute> answer_rtcp_feedback(const core::sdp::MediaDescription& offer,
                                                       std::span<const uint8_t> payload_types,
                                                       bool reduced_size_wanted);

// The redundant generations a "red" fmtp names ("100/100/100" for 100: 2).
std::optional<uint8_t> parse_red_fmtp(std::string_view text, uint8_t payload_type);

// The first non-zero "cps" value of an fmtp.
std::optional<uint32_t> fmtp_cps(std::string_view text);

}  // namespace tovrek::rtp
