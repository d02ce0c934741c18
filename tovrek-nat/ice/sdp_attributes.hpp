#pragma once
// The ICE vocabulary of SDP (RFC 8839): a=candidate both ways, ice-ufrag,
// ice-pwd, ice-options, ice-pacing, ice-lite and ice-mismatch, and the test of
// a media section's default destination against its candidates.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tovrek-base/net.hpp"
#include "tovrek-base/secret.hpp"
#include "tovrek-base/time.hpp"
#include "tovrek-core/sdp/model.hpp"
#include "tovrek-nat/ice/credentials.hpp"

namespace tovrek::nat {

enum class CandidateType : uint8_t { Host = 0, ServerReflexive = 1, PeerReflexive = 2, Relayed = 3 };

// "host", "srflx", "prflx", "relay".
std::string_view candidate_type_token(CandidateType type);
// Exactly one of the four tokens (case-sensitive, whole text).
std::optional<CandidateType> parse_candidate_type(std::string_view text);
inline std::string to_string(CandidateType type) { return std::string(candidate_type_token(type)); }

// One a=candidate line; the transport is always UDP.
struct SdpCandidate {
  std::string foundation;  // 1 to 32 ice-chars
  uint16_t component = 1;
  uint32_t priority = 0;
  SocketAddress address;
  CandidateType kind = CandidateType::Host;
  std::optional<SocketAddress> related_address;
  bool operator==(const SdpCandidate&) const = default;
};

// What a peer's description says about ICE for one media section.
struct RemoteIceDescription {
  std::string ufrag;  // unchecked
  SecretBytes pwd;    // unchecked
  std::vector<SdpCandidate> candidates;
  std::optional<Duration> pacing;
  bool lite = false;
  bool ice2 = false;
  bool mismatch = false;
};

core::sdp::Attribute write_candidate_line(const SdpCandidate& candidate);
std::optional<SdpCandidate> parse_candidate_line(std::string_view value);

// Appends ice-ufrag, ice-pwd, ice-options:ice2 and one candidate per entry.
void write_ice_credentials(core::sdp::MediaDescription& media, const IceCredentials& credentials,
                           std::span<const SdpCandidate> candidates);
// Appends ice-pacing in whole milliseconds.
void write_ice_pacing(core::sdp::SessionDescription& session, Duration pacing);
void write_ice_lite(core::sdp::SessionDescription& session);

// None when the section has no usable ice-ufrag or ice-pwd.
std::optional<RemoteIceDescription> parse_ice_session_attributes(const core::sdp::SessionDescription& session,
                                                                 const core::sdp::MediaDescription& media);

// True when the default destination is not among the candidates (ice-mismatch).
bool check_default_destination(const core::sdp::SessionDescription& session, const core::sdp::MediaDescription& media,
                               std::span<const SdpCandidate> candidates, bool skip_rtcp);

}  // namespace tovrek::nat
