#include "tovrek/engine/media_start.hpp"

#include <algorithm>
#include <string_view>

#include "tovrek-base/text.hpp"
#include "tovrek-rtp/sdp_attributes.hpp"
#include "tovrek/engine/call_controls.hpp"
#include "tovrek/engine/engine.hpp"
#include "tovrek/session/create.hpp"
#include "tovrek/session/keying.hpp"
#include "tovrek/session/lite_checks.hpp"
#include "tovrek/session/media_flow.hpp"
#include "tovrek/session/sdes_policy.hpp"
#include "tovrek/session/text_params.hpp"

namespace tovrek::engine {

using session::CallEntry;
using session::Direction;
using session::MediaError;
using session::MediaEvent;
using session::MediaSession;
using session::SrtpPolicy;

namespace {

using K = MediaError::Kind;
using core::sdp::MediaDescription;
using core::sdp::SdpErrorKind;
using core::sdp::SessionDescription;
using core::sdp::StreamKeys;

std::string_view trim_fmtp_blanks(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

// One to three digits, at most 255, after an optional "+".
std::optional<uint8_t> format_payload_type(std::string_view v) {
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty() || v.size() > 3) return std::nullopt;
  unsigned value = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 255) return std::nullopt;
  return static_cast<uint8_t>(value);
}

void start_failed(Engine& engine, uint32_t call, MediaError error) {
  engine.media.media_events.push_back({call, MediaEvent{MediaEvent::Failed{std::move(error)}}});
}

// A negotiation error under the call's policy; `mark` when the answer failed the policy.
MediaError negotiation_failure(const core::sdp::SdpError& error, SrtpPolicy policy, bool& mark) {
  const bool crypto = error.kind == SdpErrorKind::CryptoMissing || error.kind == SdpErrorKind::CryptoNotOffered ||
                      error.kind == SdpErrorKind::CryptoKeyReused;
  if (crypto && policy == SrtpPolicy::BestEffort) {
    mark = true;
    return MediaError::of(K::UnusableKeying);
  }
  // A plain answer to an offer that requires SRTP (no crypto at all) fails
  // the policy as surely as one that keyed nothing this end offered.
  const bool unkeyed = error.kind == SdpErrorKind::CryptoNotOffered || error.kind == SdpErrorKind::CryptoMissing;
  if (unkeyed && session::srtp_required(policy)) {
    mark = true;
    return MediaError::of(K::SrtpRequired);
  }
  return MediaError::description(error);
}

bool has_crypto(const MediaDescription& m) {
  return std::any_of(m.attributes.begin(), m.attributes.end(),
                     [](const core::sdp::Attribute& a) { return ascii_iequals(a.name, "crypto"); });
}

// The keying the answer brought, judged by the policy; `mark` as above.
std::optional<MediaError> keying_failure(const CallEntry& entry, const core::sdp::NegotiatedStream& n, bool& mark) {
  const SrtpPolicy policy = entry.profile.srtp_policy;
  const SessionDescription& local = *entry.local_description;
  const SessionDescription& remote = *entry.remote_description;
  if (std::holds_alternative<StreamKeys::Plain>(n.keys.value)) {
    if (session::srtp_required(policy)) {
      mark = true;
      return MediaError::of(K::SrtpRequired);
    }
    if (policy == SrtpPolicy::BestEffort && !local.media.empty() && has_crypto(local.media.front()) &&
        !remote.media.empty() && remote.media.front().port != 0 && has_crypto(remote.media.front())) {
      mark = true;
      return MediaError::of(K::UnusableKeying);
    }
    return std::nullopt;
  }
  if (std::holds_alternative<StreamKeys::Dtls>(n.keys.value)) {
    if (policy == SrtpPolicy::Required) {
      mark = true;
      return MediaError::of(K::SrtpRequired);
    }
    if (std::holds_alternative<core::sdp::RtcpPlan::Separate>(n.rtcp.value)) return MediaError::of(K::DtlsNeedsRtcpMux);
    return std::nullopt;
  }
  if (policy == SrtpPolicy::DtlsRequired) {
    mark = true;
    return MediaError::of(K::SrtpRequired);
  }
  if (!session::sdes_keys_from_crypto(std::get<StreamKeys::Sdes>(n.keys.value).theirs))
    return MediaError::of(K::UnusableKeying);
  return std::nullopt;
}

// Any part annexb=no, names and values trimmed and without case.
bool annexb_allowed(std::optional<std::string_view> fmtp) {
  if (!fmtp) return true;
  std::string_view rest = *fmtp;
  while (!rest.empty()) {
    const auto semi = rest.find(';');
    const std::string_view part = rest.substr(0, semi);
    rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
    const auto eq = part.find('=');
    if (eq == std::string_view::npos) continue;
    if (ascii_iequals(trim_fmtp_blanks(part.substr(0, eq)), "annexb") && ascii_iequals(trim_fmtp_blanks(part.substr(eq + 1)), "no"))
      return false;
  }
  return true;
}

std::optional<rtp::Negotiated> feedback_agreement(const SessionDescription& local, const SessionDescription& remote,
                                                  const core::sdp::NegotiatedStream& n) {
  const MediaDescription* ours = first_active_audio_section(local);
  const MediaDescription* theirs = first_active_audio_section(remote);
  if (!ours || !theirs || !rtp::is_feedback_profile(ours->protocol) || !rtp::is_feedback_profile(theirs->protocol))
    return std::nullopt;
  const rtp::Negotiated a = rtp::negotiate_rtcp_feedback(*ours, n.local_payload_type);
  const rtp::Negotiated b = rtp::negotiate_rtcp_feedback(*theirs, n.codec.payload_type);
  rtp::Negotiated out;
  if (a.trr_interval && b.trr_interval)
    out.trr_interval = std::max(*a.trr_interval, *b.trr_interval);
  else
    out.trr_interval = a.trr_interval ? a.trr_interval : b.trr_interval;
  out.generic_nack = a.generic_nack && b.generic_nack;
  out.reduced_size = rtp::has_rtcp_rsize(*ours) && rtp::has_rtcp_rsize(*theirs);
  return out;
}

std::vector<core::sdp::Rtpmap> far_end_rtpmaps(const SessionDescription& remote) {
  std::vector<core::sdp::Rtpmap> out;
  if (remote.media.empty()) return out;
  const MediaDescription& m = remote.media.front();
  for (const auto& format : m.formats) {
    const auto pt = format_payload_type(format);
    if (!pt) continue;
    if (auto map = m.rtpmap(*pt)) {
      out.push_back(*map);
    } else if (*pt == 0 || *pt == 8 || *pt == 9) {
      static constexpr std::string_view kNames[] = {"PCMU", "PCMA", "G722"};
      out.push_back(core::sdp::Rtpmap{*pt, std::string(kNames[*pt == 0 ? 0 : *pt == 8 ? 1 : 2]), 8000, std::nullopt});
    }
  }
  return out;
}

std::optional<std::string> setup_of(const SessionDescription& d) {
  for (const auto& m : d.media)
    if (m.media == "audio") {
      for (const auto& a : m.attributes)
        if (a.name == "setup" && a.value) return *a.value;
      break;
    }
  for (const auto& a : d.attributes)
    if (a.name == "setup" && a.value) return *a.value;
  return std::nullopt;
}

// The ICE of a running session follows this end's description and the far end's.
void update_ice(Engine& engine, uint32_t call, MediaSession& s, const CallEntry& entry, Instant now) {
  if (!entry.ice) return;
  auto credentials = nat::IceCredentials::parse_local(entry.ice->ufrag, entry.ice->password.text());
  if (!credentials) return;
  if (std::holds_alternative<session::SessionIce::Lite>(s.ice.value)) {
    session::lite_install_credentials(s, *credentials, now);
    session::apply_ice_events(s);
    return;
  }
  auto* full = std::get_if<session::SessionIce::Full>(&s.ice.value);
  if (!full) return;
  const SessionDescription& remote = *entry.remote_description;
  for (const auto& m : remote.media) {
    if (m.port == 0) continue;
    if (auto peer = nat::parse_ice_session_attributes(remote, m)) {
      session::fill_transaction_ids(*full->agent, full->generator);
      if (auto r = full->agent->set_remote_description(full->stream, *peer, now); !r)
        start_failed(engine, call, MediaError::ice(r.error()));
      session::fill_transaction_ids(*full->agent, full->generator);
    }
    break;
  }
  session::apply_ice_events(s);
}

// Which end starts the handshake by the two a=setup values; none: no check.
Result<std::optional<dtls::HandshakeRole>, MediaError> role_by_setup(std::string_view ours,
                                                                     const std::optional<std::string>& theirs) {
  using R = dtls::HandshakeRole;
  const auto lower = [](std::string_view v) { return ascii_lowercase(v); };
  const std::string l = lower(ours);
  const std::string p = theirs ? lower(*theirs) : std::string("absent");
  if (l == "holdconn" || p == "holdconn") return std::optional<R>{};
  if (l != "active" && l != "passive" && l != "actpass") return make_unexpected(MediaError::of(K::DtlsRole));
  if (p != "active" && p != "passive" && p != "actpass" && p != "absent")
    return make_unexpected(MediaError::of(K::DtlsRole));
  if (l == p) return make_unexpected(MediaError::of(K::DtlsRole));
  if (l == "active") return std::optional<R>{R::Client};
  if (l == "passive") return std::optional<R>{R::Server};
  return std::optional<R>{p == "active" ? R::Server : R::Client};
}

Result<bool, MediaError> apply_update(MediaSession& s, const core::sdp::NegotiatedStream& n,
                                      std::vector<session::CodecCandidate> candidates, Instant now) {
  auto keying = session::check_keying_change(s.negotiated.keys, n.keys);
  if (!keying) return make_unexpected(keying.error());
  const bool changed = !(s.negotiated == n);
  if (n.remote_address != s.negotiated.remote_address) {
    s.rtp.set_remote_address(n.remote_address);
    s.rtp.reset_receive();
    s.timers.last_received_at = now;
    if (std::holds_alternative<StreamKeys::Dtls>(n.keys.value)) s.route.destination.reset();
  }
  if (keying->ours) s.rtp.rekey_local(keying->ours->params, std::move(keying->ours->key), false);
  if (keying->theirs) s.rtp.rekey_remote(keying->theirs->params, std::move(keying->theirs->key), false);
  const auto receives = [](Direction d) { return d == Direction::SendRecv || d == Direction::RecvOnly; };
  const bool received = receives(s.negotiated.direction);
  s.negotiated = n;
  s.codec_candidates = std::move(candidates);
  if (!receives(n.direction)) s.timers.stalled = false;
  if (!received && receives(n.direction)) s.timers.last_received_at = now;
  return changed;
}

}  // namespace

const MediaDescription* first_active_audio_section(const SessionDescription& d) {
  for (const auto& m : d.media)
    if (m.media == "audio" && m.port != 0) return &m;
  return nullptr;
}

void media_session_start_with(Engine& engine, uint32_t call, const core::sdp::SharedDescription& remote, Instant now) {
  if (remote)
    if (auto it = engine.media.media_calls.find(call); it != engine.media.media_calls.end())
      it->second.remote_description = *remote;
  media_session_start(engine, call, now);
}

void media_session_start(Engine& engine, uint32_t call, Instant now) {
  auto it = engine.media.media_calls.find(call);
  if (it == engine.media.media_calls.end()) return;
  CallEntry& entry = it->second;
  if (!entry.local_description || !entry.remote_description) return;

  auto negotiated = MediaDescription::negotiated(*entry.local_description, *entry.remote_description, 0);
  if (!negotiated) {
    bool mark = false;
    MediaError error = negotiation_failure(negotiated.error(), entry.profile.srtp_policy, mark);
    entry.srtp_refused = entry.srtp_refused || mark;
    return start_failed(engine, call, std::move(error));
  }
  if (!*negotiated) return start_failed(engine, call, MediaError::of(K::StreamRefused));
  const core::sdp::NegotiatedStream& n = **negotiated;
  bool mark = false;
  if (auto failure = keying_failure(entry, n, mark)) {
    entry.srtp_refused = entry.srtp_refused || mark;
    return start_failed(engine, call, std::move(*failure));
  }
  const auto codec = session::codec_from_rtpmap(n.codec.encoding, n.codec.parameters, n.codec.clock_rate);
  if (!codec) return start_failed(engine, call, MediaError::unknown_payload(n.codec.encoding, n.codec.payload_type));

  session::StartExtras extras;
  const auto fmtp_of = [&](const SessionDescription& d, uint8_t pt) -> std::optional<std::string_view> {
    return d.media.empty() ? std::nullopt : d.media.front().fmtp(pt);
  };
  extras.annex_b = entry.profile.g729_annex_b && *codec == session::Codec::G729 &&
                   annexb_allowed(fmtp_of(*entry.local_description, n.local_payload_type)) &&
                   annexb_allowed(fmtp_of(*entry.remote_description, n.codec.payload_type));
  extras.feedback = feedback_agreement(*entry.local_description, *entry.remote_description, n);
  extras.text = session::negotiated_text(*entry.local_description, *entry.remote_description);
  std::vector<session::CodecCandidate> candidates =
      session::codec_candidates(entry.profile.codecs, far_end_rtpmaps(*entry.remote_description), *codec);
  const std::optional<std::string> our_setup = setup_of(*entry.local_description);

  auto found = engine.media.media_sessions.find(call);
  if (found == engine.media.media_sessions.end()) {
    session::media_session_create(engine.media, call, n, std::move(extras), std::move(candidates), now,
                                  engine.media_wall_clock);
    apply_call_controls(engine, call);
    return;
  }
  std::shared_ptr<session::SharedMediaSession> shared = found->second;
  Result<bool, MediaError> outcome = false;
  {
    MediaSession::Guard s = MediaSession::lock(*shared);
    update_ice(engine, call, *s, entry, now);
    if (s->keying.dtls && s->keying.dtls->endpoint && our_setup &&
        std::holds_alternative<StreamKeys::Dtls>(n.keys.value)) {
      auto role = role_by_setup(*our_setup, setup_of(*entry.remote_description));
      if (!role) return start_failed(engine, call, role.error());
      if (*role && **role != s->keying.dtls->endpoint->role())
        return start_failed(engine, call, MediaError::of(K::DtlsRoleChanged));
    }
    if (s->codec.codec() == *codec) {
      outcome = apply_update(*s, n, std::move(candidates), now);
      if (outcome && extras.feedback)
        s->rtcp.set_feedback(s->rtp, *extras.feedback, Instant{} + (now - s->timers.started_at), s->rng.next_unit());
      if (outcome) session::apply_text_update(*s, extras.text, now);
    }
  }
  if (shared->session().codec.codec() != *codec) {
    session::media_session_create(engine.media, call, n, std::move(extras), std::move(candidates), now,
                                  engine.media_wall_clock);
    return;
  }
  if (!outcome) return start_failed(engine, call, outcome.error());
  if (*outcome)
    engine.media.media_events.push_back({call, MediaEvent{MediaEvent::Changed{*codec, n.direction}}});
}

}  // namespace tovrek::engine
