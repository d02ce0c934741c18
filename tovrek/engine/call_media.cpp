#include "tovrek/engine/call_media.hpp"

#include <memory>
#include <string>

#include "tovrek-ua/call/call_commands.hpp"
#include "tovrek-ua/call/call_usage.hpp"
#include "tovrek/engine/call_ice.hpp"
#include "tovrek/engine/engine.hpp"
#include "tovrek/engine/event_lines.hpp"
#include "tovrek/engine/media_start.hpp"
#include "tovrek/session/answer_writer.hpp"
#include "tovrek/session/dtls_setup.hpp"
#include "tovrek/session/offer_refusal.hpp"
#include "tovrek/session/offer_writer.hpp"
#include "tovrek/session/sdes_policy.hpp"

namespace tovrek::engine {
namespace {

using K = MediaError::Kind;
using core::sdp::SessionDescription;

MediaError agent_refused(const ua::Error& error) { return MediaError::signalling(ua::to_string(error)); }

bool offers_secure_section(const SessionDescription& offer) {
  for (const auto& m : offer.media)
    if (m.port != 0 && m.is_secure()) return true;
  return false;
}

uint64_t next_version(uint64_t v) { return v == UINT64_MAX ? v : v + 1; }

// What every filed entry takes from the operation; the media address goes
// through the calls' table, which counts the calls on each address.
void take_description(CallEntry& entry, const CallMediaSettings& settings, SessionDescription description,
                      const std::optional<SocketAddress>& mapped, std::optional<IceDescription> ice) {
  entry.profile = settings.profile;
  entry.frame_ms = settings.frame_ms;
  entry.sdes_over_tls_only = settings.sdes_over_tls_only;
  entry.text_address = settings.text_address;
  entry.session_version = description.origin.session_version;
  entry.local_description = std::move(description);
  entry.mapped_address = mapped;
  entry.ice = std::move(ice);
}

void take_dtls(Engine& engine, CallEntry& entry, const std::optional<DtlsSetup>& dtls, bool in_answer) {
  if (!dtls) return;
  entry.setup_sent = dtls->setup;
  entry.setup_in_answer = in_answer;
  if (!entry.dtls_identity) entry.dtls_identity = engine.media.dtls_identity;
}

// An offer that cannot be served is refused before anything is answered.
MediaError refuse_offer(ua::Agent& agent, uint32_t call, MediaError why, Instant now) {
  (void)agent.call_commands().reject(call, core::StatusCode(488), now, refusal_warning(why));
  return why;
}

// The answer (or, for an INVITE without one, the offer) of a received call.
struct AnswerParts {
  SessionDescription description;
  std::optional<DtlsSetup> dtls;
  std::optional<IceDescription> ice;
  bool warn = false;
};

Result<AnswerParts, MediaError> write_answer(Engine& engine, ua::Agent& agent, uint32_t call, const CallEntry& entry,
                                             const CallMediaSettings& settings, const SocketAddress& media_address,
                                             CallAttempt& attempt, bool early, Instant now) {
  const MediaProfile& profile = settings.profile;
  const SessionDescription* offer = entry.remote_description ? &*entry.remote_description : nullptr;
  auto dtls =
      dtls_setup_for_call(engine.media, profile, offer != nullptr, offer, true, call, now, engine.media_wall_clock);
  if (!dtls) return make_unexpected(dtls.error());
  const bool controlling = !early && offer == nullptr;
  // ICE keeping RTCP apart cannot run here: without ICE, unless ICE is required.
  const bool ice_apart = offer && ice_offer_keeps_rtcp_apart(profile, *offer);
  if (ice_apart && profile.ice_policy == IcePolicy::Required)
    return make_unexpected(refuse_offer(agent, call, MediaError::offer_keeps_rtcp_apart(K::IceNeedsRtcpMux), now));
  Result<std::optional<IceDescription>, MediaError> ice = std::optional<IceDescription>{};
  if (!ice_apart)
    ice = ice_prepare(engine.media, true, call, profile.ice_policy, media_address, attempt.mapped, attempt.ice,
                      controlling, now);
  if (!ice) return make_unexpected(ice.error());
  const uint64_t version = next_version(entry.session_version);
  AnswerParts parts;
  if (offer) {
    std::optional<SdesOfferKey> key;
    if (profile.srtp_policy != SrtpPolicy::NotOffered)
      key = sdes_answer_key(engine.media.media_entropy, profile, offer->media, std::nullopt);
    auto answer = build_sdp_answer(profile, *offer, media_address, entry.random.session_id, version,
                                   key ? std::optional<SdesKeyMaterial>(key->key) : std::nullopt, *dtls,
                                   settings.text_address);
    if (!answer) return make_unexpected(answer.error());
    if (auto refusal = refused_answer(*offer, *answer, dtls->has_value()))
      return make_unexpected(refuse_offer(agent, call, std::move(*refusal), now));
    parts.description = std::move(*answer);
  } else {
    std::optional<std::vector<SdesOfferKey>> keys;
    if (profile.srtp_policy != SrtpPolicy::NotOffered) keys = sdes_offer_keys(engine.media.media_entropy, profile);
    parts.description =
        build_sdp(profile, media_address, entry.random.session_id, version, keys, *dtls, settings.text_address);
  }
  add_ice_answer_attributes(parts.description, *ice, offer);
  auto warn = check_sdes_signalling(settings.sdes_over_tls_only, parts.description.media,
                                    agent.call_signalling_secure(call) == 1);
  if (!warn) return make_unexpected(warn.error());
  parts.warn = *warn;
  parts.dtls = std::move(*dtls);
  parts.ice = std::move(*ice);
  return parts;
}

MediaProfile profile_from(const MediaSettings& s, const CallDefaults& d) {
  MediaProfile p;
  p.codecs = s.codecs;
  p.offer_dtmf = s.telephone_event;
  p.offer_rtcp_mux = s.rtcp_mux_asked();
  p.g729_annex_b = s.annex_b;
  p.rtcp_xr = s.media_toggle_a == 1;
  p.srtp_suites = s.srtp_suites;
  p.srtp_policy = d.srtp;
  p.ice_policy = d.ice;
  return p;
}

CallMediaSettings settings_from(const Engine& engine, const MediaSettings& media) {
  CallMediaSettings settings;
  settings.profile = profile_from(media, engine.call_defaults);
  settings.frame_ms = media.frame_ms;
  settings.sdes_over_tls_only = engine.call_defaults.sdes_over_tls_only;
  return settings;
}

}  // namespace

CallAttempt::CallAttempt(MediaTables& tables, CallMediaSettings& settings) : tables_(tables) {
  mapped = settings.mapped_address;
  if (settings.turn) {
    if (!mapped && !settings.turn->client.settings().stream) mapped = settings.turn->client.mapped_address();
    ice.turn = std::move(settings.turn);
    settings.turn.reset();
  }
}

CallAttempt::~CallAttempt() { ice_plan_release(tables_, ice); }

CallMediaSettings default_call_settings(const Engine& engine, std::optional<uint32_t> account) {
  return settings_from(engine, account ? call_codec_list(engine, *account) : engine.media_defaults);
}

void warn_sdes_in_clear(Engine& engine, uint32_t call, Instant now) {
  auto it = engine.media.media_calls.find(call);
  if (it == engine.media.media_calls.end()) return;
  warn_sdes_in_clear(engine.log.get(), it->second.warned, call, now);
}

CallOffer::CallOffer(Engine& engine, const SocketAddress& media_address, CallMediaSettings settings)
    : engine_(engine),
      media_address_(media_address),
      settings_(std::move(settings)),
      attempt_(engine.media, settings_) {}

Result<void, MediaError> CallOffer::write(core::Endpoint& endpoint, bool signalling_secure, Instant now) {
  const MediaProfile& profile = settings_.profile;
  random_ = call_random_values(endpoint);
  std::optional<std::vector<SdesOfferKey>> keys;
  if (profile.srtp_policy != SrtpPolicy::NotOffered) keys = sdes_offer_keys(engine_.media.media_entropy, profile);
  auto dtls = dtls_setup_for_call(engine_.media, profile, false, nullptr, false, 0, now, engine_.media_wall_clock);
  if (!dtls) return make_unexpected(dtls.error());
  auto ice = ice_prepare(engine_.media, false, 0, profile.ice_policy, media_address_, attempt_.mapped, attempt_.ice,
                         true, now);
  if (!ice) return make_unexpected(ice.error());
  description_ = build_sdp(profile, media_address_, random_.session_id, 1, keys, *dtls, settings_.text_address);
  add_ice_answer_attributes(description_, *ice, nullptr);
  auto warn = check_sdes_signalling(settings_.sdes_over_tls_only, description_.media, signalling_secure);
  if (!warn) return make_unexpected(warn.error());
  dtls_ = std::move(*dtls);
  ice_ = std::move(*ice);
  warn_ = *warn;
  return {};
}

void CallOffer::file(uint32_t call, Instant now) {
  ice_plan_install(engine_, call, attempt_.ice, now);
  CallEntry entry = new_call_entry(engine_.call_defaults);
  entry.random = random_;
  entry.media_address = media_address_;  // not filed yet
  take_description(entry, settings_, std::move(description_), attempt_.mapped, std::move(ice_));
  take_dtls(engine_, entry, dtls_, false);
  engine_.media.media_calls.insert_or_assign(call, std::move(entry));
  if (warn_) warn_sdes_in_clear(engine_, call, now);
}

Result<void, MediaError> call_answer_offer(Engine& engine, ua::Agent& agent, uint32_t call,
                                           const SocketAddress& media_address, CallMediaSettings settings, Instant now) {
  CallAttempt attempt(engine.media, settings);
  auto it = engine.media.media_calls.find(call);
  if (it == engine.media.media_calls.end()) return make_unexpected(MediaError::of(K::NoSuchCall));
  CallEntry& entry = it->second;
  if (entry.answered) {
    // The early answer stands; with 100rel it was already agreed.
    const bool with_body = !agent.calls().call_requires_header(call) && entry.local_description;
    auto sent = with_body ? agent.call_commands().answer(call, *entry.local_description, now)
                          : agent.call_commands().answer(call, std::nullopt, now);
    if (!sent) return make_unexpected(agent_refused(sent.error()));
    return {};
  }
  const SessionDescription* offer = entry.remote_description ? &*entry.remote_description : nullptr;
  if (offer && srtp_required(settings.profile.srtp_policy) && !offers_secure_section(*offer)) {
    (void)agent.call_commands().reject(call, core::StatusCode(488), now);
    return make_unexpected(MediaError::of(K::SrtpRequired));
  }
  if (settings.profile.srtp_policy == SrtpPolicy::BestEffort && best_effort_crypto_unusable(settings.profile, offer)) {
    (void)agent.call_commands().reject(call, core::StatusCode(488), now);
    return make_unexpected(MediaError::of(K::UnusableKeying));
  }
  auto parts = write_answer(engine, agent, call, entry, settings, media_address, attempt, false, now);
  if (!parts) return make_unexpected(parts.error());
  if (auto sent = agent.call_commands().answer(call, parts->description, now); !sent)
    return make_unexpected(agent_refused(sent.error()));

  ice_plan_install(engine, call, attempt.ice, now);
  engine.media.media_calls.set_media_address(entry, media_address);
  take_description(entry, settings, std::move(parts->description), attempt.mapped, std::move(parts->ice));
  take_dtls(engine, entry, parts->dtls, offer != nullptr);
  if (parts->warn) warn_sdes_in_clear(engine, call, now);
  return {};
}

Result<void, MediaError> ring_media_offer(Engine& engine, ua::Agent& agent, uint32_t call,
                                          const SocketAddress& media_address, CallMediaSettings settings, Instant now) {
  CallAttempt attempt(engine.media, settings);
  auto it = engine.media.media_calls.find(call);
  if (it == engine.media.media_calls.end()) return make_unexpected(MediaError::of(K::NoSuchCall));
  CallEntry& entry = it->second;
  if (entry.answered || agent.calls().call_has_remote_offer(call)) {
    const uint8_t state = agent.calls().call_state(call);
    const auto named = state == 255 ? ua::CallState::EarlyMedia : static_cast<ua::CallState>(state);
    return make_unexpected(agent_refused(ua::error::WrongState{named}));
  }
  if (!entry.remote_description) return make_unexpected(MediaError::of(K::NoDescription));
  auto parts = write_answer(engine, agent, call, entry, settings, media_address, attempt, true, now);
  if (!parts) return make_unexpected(parts.error());
  if (auto sent = agent.call_commands().ring(call, parts->description, now); !sent)
    return make_unexpected(agent_refused(sent.error()));

  ice_plan_install(engine, call, attempt.ice, now);
  engine.media.media_calls.set_media_address(entry, media_address);
  take_description(entry, settings, std::move(parts->description), attempt.mapped, std::move(parts->ice));
  take_dtls(engine, entry, parts->dtls, true);
  entry.answered = true;
  if (parts->warn) warn_sdes_in_clear(engine, call, now);
  media_session_start(engine, call, now);
  return {};
}

namespace {

// The defaults with the profile the call's entry keeps.
std::optional<CallMediaSettings> entry_settings(const Engine& engine, uint32_t call) {
  const CallEntry* entry = engine.call_entry(call);
  if (!entry) return std::nullopt;
  CallMediaSettings settings = default_call_settings(engine, std::nullopt);
  settings.profile = entry->profile;
  settings.frame_ms = entry->frame_ms;
  return settings;
}

}  // namespace

Result<void, MediaError> call_answer_media_body(Engine& engine, ua::Agent& agent, uint32_t call,
                                                const SocketAddress& media_address, Instant now) {
  auto settings = entry_settings(engine, call);
  if (!settings) return make_unexpected(MediaError::of(K::NoSuchCall));
  return call_answer_offer(engine, agent, call, media_address, std::move(*settings), now);
}

Result<void, MediaError> ring_media_body(Engine& engine, ua::Agent& agent, uint32_t call,
                                         const SocketAddress& media_address, Instant now) {
  auto settings = entry_settings(engine, call);
  if (!settings) return make_unexpected(MediaError::of(K::NoSuchCall));
  return ring_media_offer(engine, agent, call, media_address, std::move(*settings), now);
}

}  // namespace tovrek::engine
