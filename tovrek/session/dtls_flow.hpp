#pragma once
// DTLS-SRTP keying of a call: one DtlsFlow wraps a DTLS endpoint with the
// queue the media path sends from, the 123 s give-up and the one keying
// outcome the handshake ends with. A session holds the flow in use (`dtls`)
// and, while the far end renews the handshake, the one that replaces it once
// keyed (`dtls_next`). Everything runs under the session's lock.
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "tovrek-base/bytes.hpp"
#include "tovrek-base/result.hpp"
#include "tovrek-base/time.hpp"
#include "tovrek-core/sdp/negotiate.hpp"
#include "tovrek-crypto/entropy.hpp"
#include "tovrek-dtls/endpoint.hpp"
#include "tovrek-dtls/fingerprint.hpp"
#include "tovrek-rtp/srtp/keys.hpp"
#include "tovrek/session/media_error.hpp"

namespace tovrek::session {

struct MediaSession;

struct DtlsIdentity;  // the certificate and key this end presents

// Keys a handshake gave: this end's write key and salt, the far end's, and
// the suite of the agreed profile. The keys wipe themselves when dropped.
struct FlowKeys {
  rtp::SrtpMasterKey local;
  rtp::SrtpMasterKey remote;
  core::SrtpSuite suite = core::SrtpSuite::AesCm80;
};
using KeyingOutcome = std::variant<FlowKeys, MediaError>;

struct DtlsFlow {
  std::unique_ptr<dtls::DtlsEndpoint> endpoint;
  std::optional<KeyingOutcome> outcome;  // none until decided, and again once taken
  std::deque<Bytes> outgoing;
  Instant give_up_at;
  crypto::Entropy generator;
  std::vector<dtls::Fingerprint> peer_fingerprints;
  std::vector<uint16_t> profiles;
  std::shared_ptr<const DtlsIdentity> identity;
  bool keyed = false;  // an outcome was decided; later events change nothing
  bool deadline_handled = false;

  // The endpoint with the call's identity, the peer's fingerprints and the
  // profiles; a client has its ClientHello queued. DtlsHandshake when it
  // cannot be built.
  static Result<DtlsFlow, MediaError> create(std::shared_ptr<const DtlsIdentity> identity,
                                             std::vector<dtls::Fingerprint> peer_fingerprints, dtls::HandshakeRole side,
                                             std::vector<uint16_t> profiles, crypto::Entropy generator, Instant now);

  bool handshake_done() const { return endpoint->state() == dtls::EndpointState::Connected; }
};

inline constexpr Duration kDtlsGiveUp = Duration::from_secs(123);

// The SRTP suite of a DTLS-SRTP protection profile; none outside 1, 2, 7 and 8.
std::optional<core::SrtpSuite> suite_of_profile(uint16_t profile);

// The call's flow from the far end's keying and the two a=setup values: none
// when the call is not keyed by DTLS or holdconn defers it.
Result<std::optional<DtlsFlow>, MediaError> dtls_flow_create(std::shared_ptr<const DtlsIdentity> identity,
                                                             const core::sdp::StreamKeys& far_end,
                                                             const std::optional<std::string>& setup_sent,
                                                             bool setup_in_answer, std::vector<uint16_t> profiles,
                                                             crypto::Entropy& session_generator, Instant now);

// Moves the endpoint's datagrams to `outgoing` and its events into the outcome.
void dtls_flow_step(DtlsFlow& flow);
// One endpoint event, as dtls_flow_step takes it.
void dtls_flow_take_event(DtlsFlow& flow, dtls::DtlsEvent event);
// The flow's timers: retransmission, then the give-up.
void dtls_flow_start(DtlsFlow& flow, Instant now);
// A close_notify for the call's end, queued.
void dtls_flow_close(DtlsFlow& flow);

// Takes a decided outcome: a renewal's keys re-key the running stream, the
// first keys install it; Secured or Failed goes on the session's events.
void install_srtp(MediaSession& session);

// The session's DTLS timer step: the flow in use, the renewal, then the keys.
void dtls_session_tick(MediaSession& session, Instant now);
// The call's end: each flow says close_notify.
void dtls_session_close(MediaSession& session);

}  // namespace tovrek::session
