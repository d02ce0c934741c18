#pragma once
// What DTLS-SRTP asks of a call: the profiles its suites allow, which end
// starts the handshake by the two a=setup values, what an offer or answer
// states for it, and how the call's stream is protected now.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tovrek-base/result.hpp"
#include "tovrek-core/sdp/srtp_suite.hpp"
#include "tovrek-dtls/endpoint.hpp"
#include "tovrek-dtls/fingerprint.hpp"
#include "tovrek-core/sdp/model.hpp"
#include "tovrek/session/media_error.hpp"
#include "tovrek/session/media_profile.hpp"
#include "tovrek/session/media_tables.hpp"
#include "tovrek/session/stream_encryption.hpp"
#include "tovrek/session/wall_clock.hpp"

namespace tovrek::session {

// The DTLS-SRTP profile numbers of the suites, in their order (none given:
// the build's order); suites without a profile are skipped.
Result<std::vector<uint16_t>, MediaError> dtls_profiles(const std::optional<std::vector<core::SrtpSuite>>& suites);

// This end's handshake role from the value it sent (and whether in an answer)
// and the peer's; none when holdconn leaves the call without a DTLS endpoint.
Result<std::optional<dtls::HandshakeRole>, MediaError> dtls_role_at_creation(const std::optional<std::string>& ours,
                                                                             bool ours_in_answer,
                                                                             const std::optional<std::string>& theirs);

// The fingerprint and a=setup value a description states for DTLS-SRTP.
struct DtlsSetup {
  std::string fingerprint;
  std::string setup;  // "active", "passive", "actpass" or "holdconn"
};

// None for the policies without DTLS. DtlsProfile when no suite of the call
// has a DTLS-SRTP profile, DtlsRole for a peer's a=setup that does not parse,
// DtlsRoleChanged when a re-offer would swap the running handshake's roles,
// DtlsIdentity when no certificate could be made.
Result<std::optional<DtlsSetup>, MediaError> dtls_setup_for_call(MediaTables& tables, const MediaProfile& profile,
                                                                 bool answering,
                                                                 const core::sdp::SessionDescription* remote,
                                                                 bool existing_call, uint32_t call_id, Instant now,
                                                                 const std::optional<ua::WallClock>& wall_clock);

// The setup number (0 active ... 3 holdconn) a re-offer's answer states so
// that the running handshake keeps its client and server.
Result<uint8_t, MediaError> dtls_role_on_reoffer(uint8_t running_role, const std::optional<std::string>& peer_setup);

// The call's stream as the host's "media secured" event reports it; none
// without a media session.
std::optional<std::vector<StreamEncryption>> encryption_report_for_call(MediaTables& tables, uint32_t call_id);

}  // namespace tovrek::session
