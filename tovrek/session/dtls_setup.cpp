/*
 * Settles the DTLS side of an offer or answer: which SRTP profiles to propose, which a=setup value
 * to send and which end is the handshake client. dtls_setup_for_call produces the fingerprint and
 * setup value for the SDP, and for a call with a running endpoint it keeps to that endpoint's
 * role. Once both values are known, dtls_role_at_creation turns the pair into client, server or no
 * handshake yet. Session state is read under the session's lock.
 */
#include "tovrek/session/dtls_setup.hpp"

#include "tovrek/session/dtls_identity.hpp"

namespace tovrek::session {

using dtls::SetupRole;

// Keeps the order of the given suites and drops those without a profile: AesF8 then AesCm80 gives
// just 1. No list at all gives 8, 7, 1, 2, whereas an empty list, or one with nothing usable, is
// refused with DtlsProfile.
Result<std::vector<uint16_t>, MediaError> dtls_profiles(const std::optional<std::vector<core::SrtpSuite>>& suites) {
  using core::SrtpSuite;
  static const std::vector<SrtpSuite> kDefault{SrtpSuite::AeadAes256Gcm, SrtpSuite::AeadAes128Gcm, SrtpSuite::AesCm80,
                                               SrtpSuite::AesCm32};
  std::vector<uint16_t> profiles;
  for (SrtpSuite suite : suites ? *suites : kDefault) {
    switch (suite) {
      case SrtpSuite::AesCm80:
        profiles.push_back(1);
        break;
      case SrtpSuite::AesCm32:
        profiles.push_back(2);
        break;
      case SrtpSuite::AeadAes128Gcm:
        profiles.push_back(7);
        break;
      case SrtpSuite::AeadAes256Gcm:
        profiles.push_back(8);
        break;
      case SrtpSuite::AesF8:
      case SrtpSuite::Aes256Cm80:
      case SrtpSuite::Aes256Cm32:
        break;  // DTLS-SRTP has no profile for these
    }
  }
  if (profiles.empty()) return make_unexpected(MediaError::of(MediaError::Kind::DtlsProfile));
  return profiles;
}

// The answer settles the roles and the offer must allow it. If this end offered actpass and the
// far end's answer has no setup value, the answer counts as passive: the answerer is the server
// and this end the client.
Result<std::optional<dtls::HandshakeRole>, MediaError> dtls_role_at_creation(const std::optional<std::string>& ours,
                                                                             bool ours_in_answer,
                                                                             const std::optional<std::string>& theirs) {
  const auto refused = make_unexpected(MediaError::of(MediaError::Kind::DtlsRole));
  if (!ours) return refused;
  const auto our_role = dtls::parse_setup_role(*ours);
  if (!our_role) return refused;
  std::optional<SetupRole> their_role;
  if (theirs) {
    their_role = dtls::parse_setup_role(*theirs);
    // A value that is present but unreadable is refused and does not fall back to the default for
    // an absent one.
    if (!their_role) return refused;
  }
  // RFC 4145: an absent value is active in an offer and passive in an answer.
  const SetupRole answer = ours_in_answer ? *our_role : their_role.value_or(SetupRole::Passive);
  const SetupRole offer = ours_in_answer ? their_role.value_or(SetupRole::Active) : *our_role;
  // The switch below reasons about the answerer; this turns its role into ours, which is the
  // opposite one when we made the offer.
  const auto answerer_is = [&](dtls::HandshakeRole role) -> std::optional<dtls::HandshakeRole> {
    if (ours_in_answer) return role;
    return role == dtls::HandshakeRole::Client ? dtls::HandshakeRole::Server : dtls::HandshakeRole::Client;
  };
  switch (answer) {
    case SetupRole::Active:
      if (offer == SetupRole::Passive || offer == SetupRole::ActPass) return answerer_is(dtls::HandshakeRole::Client);
      return refused;
    case SetupRole::Passive:
      if (offer == SetupRole::Active || offer == SetupRole::ActPass) return answerer_is(dtls::HandshakeRole::Server);
      return refused;
    // actpass leaves the choice to the other side, so as an answer it would settle nothing.
    case SetupRole::ActPass:
      return refused;
    // Success without a role: dtls_flow_create then starts no flow. The offer's value makes no
    // difference here.
    case SetupRole::HoldConn:
      return std::optional<dtls::HandshakeRole>{};
  }
  return refused;
}

namespace {

// The peer's a=setup: its first media section's, else the session's; a valueless one is absent.
std::optional<std::string> peer_setup_value(const core::sdp::SessionDescription& remote) {
  if (!remote.media.empty())
    if (const auto* a = remote.media.front().attribute("setup"); a && a->value) return *a->value;
  if (const auto* a = remote.attribute("setup"); a && a->value) return *a->value;
  return std::nullopt;
}

// Every value returned here is one that dtls_role_at_creation accepts against the same peer value.
// For actpass this end picks active and so becomes the client, sending the first handshake
// message.
Result<SetupRole, MediaError> answer_setup_for(const std::optional<std::string>& peer) {
  if (!peer) return SetupRole::Passive;  // the peer is taken to be active
  const auto role = dtls::parse_setup_role(*peer);
  if (!role) return make_unexpected(MediaError::of(MediaError::Kind::DtlsRole));
  switch (*role) {
    case SetupRole::Active: return SetupRole::Passive;
    case SetupRole::Passive:
    case SetupRole::ActPass: return SetupRole::Active;
    case SetupRole::HoldConn: return SetupRole::HoldConn;
  }
  return make_unexpected(MediaError::of(MediaError::Kind::DtlsRole));
}

// The role of the call's running DTLS endpoint, if it has one.
std::optional<uint8_t> running_dtls_role(MediaTables& tables, uint32_t call_id) {
  auto found = tables.media_sessions.find(call_id);
  if (found == tables.media_sessions.end() || !found->second) return std::nullopt;
  auto session = MediaSession::lock(*found->second);
  if (!session->keying.dtls) return std::nullopt;
  // dtls_role_on_reoffer compares this number with SetupRole values, so the two enums must number
  // client like active and server like passive. The lock is let go on return and the caller works
  // on the copied number.
  return static_cast<uint8_t>(session->keying.dtls->endpoint->role());
}

}  // namespace

// A running endpoint cannot swap client and server, so the peer's new value must fit the role
// already held. If this end runs as passive, a peer that says active, actpass or nothing gets
// passive again, while one that says passive gets DtlsRoleChanged.
Result<uint8_t, MediaError> dtls_role_on_reoffer(uint8_t running_role, const std::optional<std::string>& peer_setup) {
  const auto changed = make_unexpected(MediaError::of(MediaError::Kind::DtlsRoleChanged));
  std::optional<SetupRole> peer = SetupRole::Active;  // absent: the peer is active
  if (peer_setup) peer = dtls::parse_setup_role(*peer_setup);
  // An unreadable value is told apart from a role conflict: DtlsRole here, DtlsRoleChanged below.
  if (!peer) return make_unexpected(MediaError::of(MediaError::Kind::DtlsRole));
  switch (*peer) {
    case SetupRole::Active:
      if (running_role != static_cast<uint8_t>(SetupRole::Passive)) return changed;
      return static_cast<uint8_t>(SetupRole::Passive);
    case SetupRole::Passive:
      if (running_role != static_cast<uint8_t>(SetupRole::Active)) return changed;
      return static_cast<uint8_t>(SetupRole::Active);
    case SetupRole::ActPass: return running_role;
    // Passed back as holdconn whatever the running role is.
    case SetupRole::HoldConn: return static_cast<uint8_t>(SetupRole::HoldConn);
  }
  return changed;
}

Result<std::optional<DtlsSetup>, MediaError> dtls_setup_for_call(MediaTables& tables, const MediaProfile& profile,
                                                                 bool answering,
                                                                 const core::sdp::SessionDescription* remote,
                                                                 bool existing_call, uint32_t call_id, Instant now,
                                                                 const std::optional<ua::WallClock>& wall_clock) {
  switch (profile.srtp_policy) {
    case SrtpPolicy::Dtls:
    case SrtpPolicy::DtlsRequired:
    case SrtpPolicy::DtlsOrSdes: break;
    default: return std::optional<DtlsSetup>{};
  }
  // Only the check matters and the list is dropped. It makes an unusable suite list fail before
  // any certificate is made.
  if (auto profiles = dtls_profiles(profile.srtp_suites); !profiles) return make_unexpected(profiles.error());
  const std::optional<std::string> peer = remote ? peer_setup_value(*remote) : std::nullopt;
  // An offer keeps actpass even when the call has a running endpoint, leaving the choice to the
  // answerer. Only an answer has to commit itself.
  SetupRole ours = SetupRole::ActPass;
  if (answering) {
    const std::optional<uint8_t> running = existing_call ? running_dtls_role(tables, call_id) : std::nullopt;
    // The running role comes first: answer_setup_for would answer actpass with active, which would
    // turn a running server into a client.
    if (running) {
      auto kept = dtls_role_on_reoffer(*running, peer);
      if (!kept) return make_unexpected(kept.error());
      ours = static_cast<SetupRole>(*kept);
    } else {
      auto answered = answer_setup_for(peer);
      if (!answered) return make_unexpected(answered.error());
      ours = *answered;
    }
  }
  // Left until the setup value is settled, so a refused negotiation neither makes nor replaces the
  // stack's identity.
  auto identity = dtls_identity_create(tables, existing_call, call_id, now, wall_clock);
  if (!identity) return make_unexpected(identity.error());
  return std::optional<DtlsSetup>{DtlsSetup{(*identity)->fingerprint, dtls::to_string(ours)}};
}

// None when the call has no media session. The report is gathered while the session's lock is
// held.
std::optional<std::vector<StreamEncryption>> encryption_report_for_call(MediaTables& tables, uint32_t call_id) {
  auto found = tables.media_sessions.find(call_id);
  if (found == tables.media_sessions.end() || !found->second) return std::nullopt;
  auto session = MediaSession::lock(*found->second);
  return session->encryption();
}

}  // namespace tovrek::session
