#pragma once
// This end's answer to a far end's offer: which streams are taken, which
// offered formats stay (in the offerer's order), how the stream is keyed,
// which RTCP and text options are echoed, and where this end receives.
#include <cstdint>
#include <optional>
#include <vector>

#include "tovrek-base/net.hpp"
#include "tovrek-base/result.hpp"
#include "tovrek-core/sdp/crypto.hpp"
#include "tovrek-core/sdp/model.hpp"
#include "tovrek/session/codec.hpp"
#include "tovrek/session/dtls_setup.hpp"
#include "tovrek/session/media_error.hpp"
#include "tovrek/session/media_profile.hpp"

namespace tovrek::session {

// A stream that cannot be keyed or shares no codec is refused with port 0,
// not reported; Description wraps what the SDP model refuses.
Result<core::sdp::SessionDescription, MediaError> build_sdp_answer(
    const MediaProfile& profile, const core::sdp::SessionDescription& offer, const SocketAddress& media_address,
    uint64_t session_id, uint64_t session_version, const std::optional<core::sdp::SdesKeyMaterial>& answer_key,
    const std::optional<DtlsSetup>& dtls, const std::optional<SocketAddress>& text_address);

// The answer's a=crypto value: the far end's tag and suite with this end's
// key; none when the key's lengths do not suit the suite.
std::optional<core::sdp::CryptoFields> sdes_answer_crypto_value(const core::sdp::CryptoAttribute& remote,
                                                                const core::sdp::SdesKeyMaterial& key);

// The next codec the section's formats list from `position` on, which then
// stands after it; telephone events, CN and unknown formats are passed over.
std::optional<Codec> next_listed_codec(const core::sdp::MediaDescription& media, size_t& position);

}  // namespace tovrek::session
