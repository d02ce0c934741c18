#pragma once
// What DTLS-SRTP asks of a call at creation: the profiles its suites allow,
// and which end starts the handshake by the two a=setup values.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tovrek-base/result.hpp"
#include "tovrek-core/sdp/srtp_suite.hpp"
#include "tovrek-dtls/endpoint.hpp"
#include "tovrek-dtls/fingerprint.hpp"
#include "tovrek/session/media_error.hpp"

namespace tovrek::engine {

// The DTLS-SRTP profile numbers of the suites, in their order (none given:
// the build's order); suites without a profile are skipped.
Result<std::vector<uint16_t>, MediaError> dtls_profiles(const std::optional<std::vector<core::SrtpSuite>>& suites);

// This end's handshake role from the value it sent (and whether in an answer)
// and the peer's; none when holdconn leaves the call without a DTLS endpoint.
Result<std::optional<dtls::HandshakeRole>, MediaError> dtls_role_at_creation(const std::optional<std::string>& ours,
                                                                             bool ours_in_answer,
                                                                             const std::optional<std::string>& theirs);

}  // namespace tovrek::engine
