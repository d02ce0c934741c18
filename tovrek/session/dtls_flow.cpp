/*
 * Runs the DTLS handshake that keys a call's SRTP, from settling this end's role to putting the
 * keys on the RTP stream. dtls_flow_create checks what the far end sent and hands over to
 * DtlsFlow::create; after that dtls_flow_step drains the endpoint into the outgoing queue and the
 * flow's single outcome. dtls_session_tick drives the timers and finishes with install_srtp, which
 * takes a decided outcome once and acts on it. A renewal runs in a second flow that replaces the
 * first only when it has keys.
 */
#include "tovrek/session/dtls_flow.hpp"

#include "tovrek/session/dtls_identity.hpp"
#include "tovrek/session/dtls_setup.hpp"
#include "tovrek/session/media_session.hpp"

namespace tovrek::session {
namespace {

using K = MediaError::Kind;

MediaError flow_error(K kind) { return MediaError::of(kind); }

// An undecided flow decides; a decided one ignores what follows.
void decide(DtlsFlow& flow, KeyingOutcome outcome) {
  // `keyed` stays true after install_srtp has taken the outcome, so a ClosedEvent that arrives
  // later cannot put a second outcome in the emptied slot.
  if (flow.keyed) return;
  flow.keyed = true;
  flow.outcome = std::move(outcome);
}

rtp::SrtpMasterKey joined(const SecretBytes& key, const SecretBytes& salt) {
  return rtp::SrtpMasterKey::make(key.span(), salt.span());
}

rtp::SrtpParams params_of(core::SrtpSuite suite) {
  rtp::SrtpParams params;
  params.suite = suite;
  return params;
}

}  // namespace

// The inverse of the switch in dtls_profiles. Both must change together: a profile offered there
// but unknown here would finish its handshake and then end in DtlsProfile.
std::optional<core::SrtpSuite> suite_of_profile(uint16_t profile) {
  switch (profile) {
    case 1: return core::SrtpSuite::AesCm80;
    case 2: return core::SrtpSuite::AesCm32;
    case 7: return core::SrtpSuite::AeadAes128Gcm;
    case 8: return core::SrtpSuite::AeadAes256Gcm;
    default: return std::nullopt;
  }
}

Result<DtlsFlow, MediaError> DtlsFlow::create(std::shared_ptr<const DtlsIdentity> identity,
                                              std::vector<dtls::Fingerprint> peer_fingerprints,
                                              dtls::HandshakeRole side, std::vector<uint16_t> profiles,
                                              crypto::Entropy generator, Instant now) {
  const auto give_up = now.checked_add(kDtlsGiveUp);
  if (!identity || !give_up) return make_unexpected(flow_error(K::DtlsHandshake));
  dtls::DtlsConfig config =
      dtls::DtlsConfig::make(side, identity->certificate, identity->key, peer_fingerprints);
  // With the usual DTLS doubling the waits are 1, 2, 4, 8, 16 and 32 s, then 64 capped to 60,
  // which add up to the 123 s of kDtlsGiveUp. Change these three values and that constant
  // together.
  config.initial_timeout = Duration::from_secs(1);
  config.max_timeout = Duration::from_secs(60);
  config.max_retransmissions = 6;
  config.srtp_profiles = profiles;
  auto endpoint = dtls::DtlsEndpoint::create(std::move(config), generator);
  if (!endpoint) return make_unexpected(flow_error(K::DtlsHandshake));
  // The client speaks first; a server has nothing to send until the peer's ClientHello comes in.
  if (side == dtls::HandshakeRole::Client)
    if (!(*endpoint)->start(now)) return make_unexpected(flow_error(K::DtlsHandshake));
  // Filled by position, so the order must follow the fields of DtlsFlow. The two lists are moved
  // only here, after the config has been built from them.
  DtlsFlow flow{std::move(*endpoint), std::nullopt, {},    *give_up,      std::move(generator),
                std::move(peer_fingerprints), std::move(profiles), std::move(identity), false, false};
  // Drained at once, so a client's first datagram can be sent without waiting for a timer tick.
  dtls_flow_step(flow);
  return flow;
}

Result<std::optional<DtlsFlow>, MediaError> dtls_flow_create(std::shared_ptr<const DtlsIdentity> identity,
                                                             const core::sdp::StreamKeys& far_end,
                                                             const std::optional<std::string>& setup_sent,
                                                             bool setup_in_answer, std::vector<uint16_t> profiles,
                                                             crypto::Entropy& session_generator, Instant now) {
  const auto* keys = std::get_if<core::sdp::StreamKeys::Dtls>(&far_end.value);
  if (!keys) return std::optional<DtlsFlow>{};
  auto role = dtls_role_at_creation(setup_sent, setup_in_answer, keys->setup);
  if (!role) return make_unexpected(role.error());
  if (!*role) return std::optional<DtlsFlow>{};  // holdconn
  std::vector<dtls::Fingerprint> fingerprints;
  // Values that do not parse are skipped, and one usable fingerprint is enough. Two values of
  // which one is malformed leave a list of one; only an empty list is refused.
  for (const std::string& value : keys->fingerprints)
    if (auto fingerprint = dtls::parse_fingerprint_attribute(value)) fingerprints.push_back(std::move(*fingerprint));
  if (fingerprints.empty()) return make_unexpected(flow_error(K::DtlsFingerprint));
  if (!identity) return make_unexpected(flow_error(K::DtlsIdentity));
  // The flow gets a generator of its own, seeded by one draw from the session's, so its later
  // draws do not advance the session's generator. The seed is wiped because anyone holding it
  // could repeat those draws.
  std::array<uint8_t, 32> seed = session_generator.draw();
  crypto::Entropy generator(seed);
  secure_wipe(seed.data(), seed.size());
  auto flow = DtlsFlow::create(std::move(identity), std::move(fingerprints), **role, std::move(profiles),
                               std::move(generator), now);
  if (!flow) return make_unexpected(flow.error());
  return std::optional<DtlsFlow>(std::move(*flow));
}

void dtls_flow_take_event(DtlsFlow& flow, dtls::DtlsEvent event) {
  if (auto* keyed = std::get_if<dtls::KeyedEvent>(&event)) {
    // Left before the keys are joined, so a flow already decided makes no further copies of them.
    if (flow.keyed) return;
    const dtls::SrtpKeyingMaterial& m = keyed->material;
    const auto suite = suite_of_profile(m.profile);
    if (!suite) return decide(flow, flow_error(K::DtlsProfile));
    rtp::SrtpMasterKey client = joined(m.client_write_key, m.client_write_salt);
    rtp::SrtpMasterKey server = joined(m.server_write_key, m.server_write_salt);
    // Each side encrypts with its own write key. As client, local is the client pair and remote
    // the server pair; as server they swap. Crossed over, neither direction would authenticate.
    const bool we_are_client = keyed->role == dtls::HandshakeRole::Client;
    decide(flow, FlowKeys{we_are_client ? std::move(client) : std::move(server),
                          we_are_client ? std::move(server) : std::move(client), *suite});
  } else if (std::holds_alternative<dtls::FailedEvent>(event)) {
    decide(flow, flow_error(K::DtlsHandshake));
  } else if (std::holds_alternative<dtls::ClosedEvent>(event)) {
    decide(flow, flow_error(K::DtlsClosed));
  }
}

void dtls_flow_step(DtlsFlow& flow) {
  while (auto datagram = flow.endpoint->poll_transmit()) flow.outgoing.push_back(std::move(*datagram));
  while (auto event = flow.endpoint->poll_event()) dtls_flow_take_event(flow, std::move(*event));
}

void dtls_flow_start(DtlsFlow& flow, Instant now) {
  flow.endpoint->handle_timeout(now);
  // Checked after the endpoint's own timers have run. A Connected endpoint is spared even if its
  // keyed event has not been drained yet; dtls_flow_step below picks that up.
  if (!flow.deadline_handled && now >= flow.give_up_at && !flow.handshake_done()) {
    flow.deadline_handled = true;
    decide(flow, flow_error(K::DtlsHandshake));
  }
  dtls_flow_step(flow);
}

void dtls_flow_close(DtlsFlow& flow) {
  // The closing datagram only reaches `outgoing`, so the queue still has to be sent after this
  // returns.
  flow.endpoint->close();
  dtls_flow_step(flow);
}

void install_srtp(MediaSession& s) {
  if (!s.keying.dtls) return;
  // While a renewal exists it is the only flow looked at; an outcome waiting in `dtls` is left
  // there until a later call.
  if (s.keying.dtls_next) {
    if (!s.keying.dtls_next->outcome) return;
    KeyingOutcome outcome = std::move(*s.keying.dtls_next->outcome);
    // Emptied so that the next tick does not take the same outcome again. The keys now live in the
    // local variant and go when it leaves scope.
    s.keying.dtls_next->outcome.reset();
    auto* keys = std::get_if<FlowKeys>(&outcome);
    if (!keys) {
      // A failed renewal leaves the running keys as they are.
      s.keying.dtls_next.reset();
      return;
    }
    // A stream without SRTP to re-key only wipes the keys (they go with `outcome`).
    const bool running = std::holds_alternative<rtp::SrtpSession>(s.rtp.srtp());
    if (running) {
      s.rtp.rekey_local(params_of(keys->suite), std::move(keys->local), false);
      s.rtp.rekey_remote(params_of(keys->suite), std::move(keys->remote), false);
    }
    // `keys` points into the local `outcome`, not into the flow, so it stays valid across this
    // move. The reset matters because a moved-from std::optional still tests as set and would look
    // like another renewal.
    s.keying.dtls = std::move(s.keying.dtls_next);
    s.keying.dtls_next.reset();
    if (!running) return;
    s.keying.negotiated_suite = keys->suite;
    s.events.push(MediaEvent{MediaEvent::Secured{keys->suite, s.keying.dtls_peer}});
    return;
  }
  if (!s.keying.dtls->outcome) return;
  KeyingOutcome outcome = std::move(*s.keying.dtls->outcome);
  s.keying.dtls->outcome.reset();
  // A failure of the first handshake is reported, unlike that of a renewal, because the stream has
  // no earlier keys from DTLS to go on with.
  if (auto* error = std::get_if<MediaError>(&outcome)) {
    s.events.push(MediaEvent{MediaEvent::Failed{std::move(*error)}});
    return;
  }
  auto& keys = std::get<FlowKeys>(outcome);
  rtp::SrtpSession session(params_of(keys.suite), std::move(keys.local), params_of(keys.suite),
                           std::move(keys.remote));
  // A stream that was not waiting (plain, or keyed already) drops the session and its keys.
  if (!s.rtp.install_srtp(std::move(session))) return;
  // Reached only when the stream took the session, so the recorded suite and the Secured event
  // describe keys really in use.
  s.keying.negotiated_suite = keys.suite;
  s.events.push(MediaEvent{MediaEvent::Secured{keys.suite, s.keying.dtls_peer}});
}

void dtls_session_tick(MediaSession& s, Instant now) {
  if (s.keying.dtls) dtls_flow_start(*s.keying.dtls, now);
  if (s.keying.dtls_next) dtls_flow_start(*s.keying.dtls_next, now);
  dtls_sources_tick(s, now);
  // Last, so that an outcome decided by the timers above is acted on in the same tick.
  install_srtp(s);
}

void dtls_session_close(MediaSession& s) {
  // install_srtp is not run here, so an outcome decided while closing stays in its flow and puts
  // no event on the session.
  if (s.keying.dtls) dtls_flow_close(*s.keying.dtls);
  if (s.keying.dtls_next) dtls_flow_close(*s.keying.dtls_next);
}

}  // namespace tovrek::session
