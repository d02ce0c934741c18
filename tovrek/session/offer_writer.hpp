#pragma once
// The session description of every offer this end makes for a call: codecs
// and their payload numbers, telephone events per clock rate, the keying its
// SRTP policy asks for, RTCP options and real-time text. ICE attributes are
// added afterwards by the call's set-up.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "tovrek-base/net.hpp"
#include "tovrek-base/result.hpp"
#include "tovrek-core/endpoint/endpoint.hpp"
#include "tovrek-core/sdp/model.hpp"
#include "tovrek/session/call_entry.hpp"
#include "tovrek/session/dtls_setup.hpp"
#include "tovrek/session/media_error.hpp"
#include "tovrek/session/media_profile.hpp"
#include "tovrek/session/sdes_policy.hpp"

namespace tovrek::session {

core::sdp::SessionDescription build_sdp(const MediaProfile& profile, const SocketAddress& media_address,
                                        uint64_t session_id, uint64_t session_version,
                                        const std::optional<std::vector<SdesOfferKey>>& sdes_keys,
                                        const std::optional<DtlsSetup>& dtls,
                                        const std::optional<SocketAddress>& text_address);

// The highest o= session id or version: both must fit a signed 64-bit integer.
inline constexpr uint64_t kMaxSessionNumber = uint64_t{INT64_MAX};

// The o= version after the last one, saturating below 2^63.
uint64_t next_session_version(uint64_t last);

// One token of the endpoint's generator: SSRC and first timestamp are the
// session id's halves (its top bit cleared), the first sequence number is
// below 32768.
CallRandomValues call_random_values(core::Endpoint& endpoint);
// The same from a token's text; fields a short token cannot fill stay 0.
CallRandomValues call_random_values_from_token(std::string_view token);

// Whether the description may carry its SDES keys over this signalling: true
// asks the caller to warn that they travel in the clear; KeysWouldTravelInClear
// when the call takes SDES over TLS only.
Result<bool, MediaError> check_sdes_signalling(bool sdes_over_tls_only,
                                               const std::vector<core::sdp::MediaDescription>& media,
                                               bool signalling_secure);

// The a=crypto values of the keys, tagged 1, 2, ... in their order.
std::vector<core::sdp::CryptoFields> sdes_crypto_values(const std::vector<SdesOfferKey>& keys);

}  // namespace tovrek::session
