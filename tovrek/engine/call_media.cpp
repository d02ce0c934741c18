/*
 * Writes the SDP of a call's offer or answer in one step and commits it to the call's entry in
 * another. write() and its variants keep their results in the object; file() installs the ICE
 * plan, then moves those results into `engine.media.media_calls`. file() must therefore follow a
 * successful write, and run once. CallAnswer also keeps a pointer to the entry from one step to
 * the other, so the entry must stay in place between them. CallAttempt holds the TURN client
 * meanwhile, and its destructor releases what was not used.
 */
#include "tovrek/engine/call_media.hpp"

#include <memory>
#include <string>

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

using session::CallEntry;
using session::CallMediaSettings;
using session::IceDescription;
using session::MediaError;
using session::MediaProfile;
using session::SdesOfferKey;
using session::SrtpPolicy;

namespace {

using K = MediaError::Kind;
using core::sdp::SessionDescription;

// A section with port 0 is switched off and does not count: a secure one at port 0 beside a plain
// one at port 5004 gives false.
bool offers_secure_section(const SessionDescription& offer) {
  for (const auto& m : offer.media)
    if (m.port != 0 && m.is_secure()) return true;
  return false;
}

// What every filed entry takes from the operation; the media address goes
// through the calls' table, which counts the calls on each address.
void take_description(CallEntry& entry, const CallMediaSettings& settings, SessionDescription description,
                      const std::optional<SocketAddress>& mapped, std::optional<IceDescription> ice) {
  entry.profile = settings.profile;
  entry.frame_ms = settings.frame_ms;
  entry.sdes_over_tls_only = settings.sdes_over_tls_only;
  entry.text_address = settings.text_address;
  // Read before the description is moved away on the next line. The next answer's version is
  // worked out from this number.
  entry.session_version = description.origin.session_version;
  entry.local_description = std::move(description);
  entry.mapped_address = mapped;
  entry.ice = std::move(ice);
}

// Without DTLS the entry's earlier values stay. An identity the entry already has is kept too, so
// a later change of the stack's identity does not reach this call.
void take_dtls(Engine& engine, CallEntry& entry, const std::optional<session::DtlsSetup>& dtls, bool in_answer) {
  if (!dtls) return;
  entry.setup_sent = dtls->setup;
  entry.setup_in_answer = in_answer;
  if (!entry.dtls_identity) entry.dtls_identity = engine.media.dtls_identity;
}

// Codecs and RTCP options come from the media settings, the SRTP and ICE policies from the call
// defaults. RTCP XR is on for a toggle of exactly 1; other values leave it off.
MediaProfile profile_from(const session::MediaSettings& s, const CallDefaults& d) {
  MediaProfile p;
  p.codecs = s.codecs;
  p.offer_dtmf = s.telephone_event;
  p.offer_rtcp_mux = s.rtcp_mux_asked();
  p.g729_annex_b = s.annex_b;
  p.rtcp_xr = s.rtcp_xr_toggle == 1;
  p.srtp_suites = s.srtp_suites;
  p.srtp_policy = d.srtp;
  p.ice_policy = d.ice;
  return p;
}

// The text address, mapped address and TURN client are not set here and stay as constructed.
CallMediaSettings settings_from(const Engine& engine, const session::MediaSettings& media) {
  CallMediaSettings settings;
  settings.profile = profile_from(media, engine.call_defaults);
  settings.frame_ms = media.frame_ms;
  settings.sdes_over_tls_only = engine.call_defaults.sdes_over_tls_only;
  return settings;
}

}  // namespace

CallAttempt::CallAttempt(session::MediaTables& tables, CallMediaSettings& settings) : tables_(tables) {
  mapped = settings.mapped_address;
  if (settings.turn) {
    // An address given in the settings wins. A stream client's mapped address belongs to its TCP
    // connection, not to the media socket, so it is not used. This must be read before the client
    // is moved out below.
    if (!mapped && !settings.turn->client.settings().stream) mapped = settings.turn->client.mapped_address();
    ice.turn = std::move(settings.turn);
    // The moved-from optional would still look filled, so it is cleared to show that the settings
    // carry no client now.
    settings.turn.reset();
  }
}

// Runs after a successful file() as well. The plan is gone by then, but a client that ice_prepare
// never saw, as when ICE was skipped or an early answer stands, is still here and goes to the
// relay returns.
CallAttempt::~CallAttempt() { ice_plan_release(tables_, ice); }

// The account changes the media settings alone; the policies are the engine's in both cases.
CallMediaSettings default_call_settings(const Engine& engine, std::optional<uint32_t> account) {
  return settings_from(engine, account ? call_codec_list(engine, *account) : engine.media_defaults);
}

// The mark of a warning already given lives in the call's entry, so a call without an entry gets
// no line.
void warn_sdes_in_clear(Engine& engine, uint32_t call, Instant now) {
  auto it = engine.media.media_calls.find(call);
  if (it == engine.media.media_calls.end()) return;
  warn_sdes_in_clear(engine.log.get(), it->second.warned, call, now);
}

// `settings_` is declared before `attempt_` and so is built first, which the attempt needs: its
// constructor takes the TURN client out of `settings_`. Swapping the two members would read
// settings not yet constructed. CallAnswer depends on the same order.
CallOffer::CallOffer(Engine& engine, const SocketAddress& media_address, CallMediaSettings settings)
    : engine_(engine),
      media_address_(media_address),
      settings_(std::move(settings)),
      attempt_(engine.media, settings_) {}

Result<void, MediaError> CallOffer::write(core::Endpoint& endpoint, bool signalling_secure, Instant now) {
  const MediaProfile& profile = settings_.profile;
  // Kept for the entry, because later descriptions of the call repeat this session id.
  random_ = session::call_random_values(endpoint);
  std::optional<std::vector<SdesOfferKey>> keys;
  if (profile.srtp_policy != SrtpPolicy::NotOffered)
    keys = session::sdes_offer_keys(engine_.media.media_entropy, profile);
  auto dtls =
      session::dtls_setup_for_call(engine_.media, profile, false, nullptr, false, 0, now, engine_.media_wall_clock);
  if (!dtls) return make_unexpected(dtls.error());
  // No call exists yet, hence `false` and 0. The end that sends the offer takes the controlling
  // role, hence `true`.
  auto ice = ice_prepare(engine_.media, false, 0, profile.ice_policy, media_address_, attempt_.mapped, attempt_.ice,
                         true, now);
  if (!ice) return make_unexpected(ice.error());
  description_ =
      session::build_sdp(profile, media_address_, random_.session_id, 1, keys, *dtls, settings_.text_address);
  add_ice_answer_attributes(description_, *ice, nullptr);
  // Checks the finished sections, so it judges what the description really carries. An error ends
  // the offer; a true value asks for the warning that file() gives.
  auto warn = session::check_sdes_signalling(settings_.sdes_over_tls_only, description_.media, signalling_secure);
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
  // Comes after the entry is in the table, since the warning looks the call up there.
  if (warn_) warn_sdes_in_clear(engine_, call, now);
}

CallAnswer::CallAnswer(Engine& engine, uint32_t call, const SocketAddress& media_address, CallMediaSettings settings)
    : engine_(engine),
      call_(call),
      media_address_(media_address),
      settings_(std::move(settings)),
      attempt_(engine.media, settings_) {}

// Refusals that depend on the SRTP policy are settled before write() draws keys or builds an ICE
// agent. `Standing` leaves `written_` empty, so file() must not follow it.
Result<CallAnswer::Final, CallAnswer::Refusal> CallAnswer::write_final(const CallFacts& facts, Instant now) {
  auto it = engine_.media.media_calls.find(call_);
  if (it == engine_.media.media_calls.end()) return make_unexpected(Refusal{MediaError::of(K::NoSuchCall)});
  entry_ = &it->second;
  if (entry_->answered) {
    // The early answer stands; with 100rel it was already agreed.
    const bool with_body = !facts.requires_header(call_) && entry_->local_description;
    // Points into the entry, not at `written_`, so it is valid only while the entry keeps that
    // description.
    description_ = with_body ? &*entry_->local_description : nullptr;
    return Final::Standing;
  }
  const SessionDescription* offer = entry_->remote_description ? &*entry_->remote_description : nullptr;
  // Without an offer there is nothing to refuse: this end then makes its own offer in the answer.
  if (offer && session::srtp_required(settings_.profile.srtp_policy) && !offers_secure_section(*offer))
    return make_unexpected(Refusal{MediaError::of(K::SrtpRequired), true});
  if (settings_.profile.srtp_policy == SrtpPolicy::BestEffort && best_effort_crypto_unusable(settings_.profile, offer))
    return make_unexpected(Refusal{MediaError::of(K::UnusableKeying), true});
  if (auto written = write(facts, now); !written) return make_unexpected(std::move(written.error()));
  return Final::New;
}

Result<void, CallAnswer::Refusal> CallAnswer::write_early(const CallFacts& facts, Instant now) {
  auto it = engine_.media.media_calls.find(call_);
  if (it == engine_.media.media_calls.end()) return make_unexpected(Refusal{MediaError::of(K::NoSuchCall)});
  entry_ = &it->second;
  if (entry_->answered || facts.has_remote_offer(call_)) {
    const uint8_t state = facts.state(call_);
    // 255 stands for a missing call and is no CallState, so the error names EarlyMedia instead of
    // casting it.
    const auto named = state == 255 ? ua::CallState::EarlyMedia : static_cast<ua::CallState>(state);
    return make_unexpected(Refusal{agent_refused(ua::error::WrongState{named})});
  }
  // Unlike the final answer, an early one needs an offer to answer.
  if (!entry_->remote_description) return make_unexpected(Refusal{MediaError::of(K::NoDescription)});
  early_ = true;
  return write(facts, now);
}

// Shared by the early and the final answer. It reads the entry without changing it, and sets
// `description_` last, so a failure leaves description() null.
Result<void, CallAnswer::Refusal> CallAnswer::write(const CallFacts& facts, Instant now) {
  const CallEntry& entry = *entry_;
  const MediaProfile& profile = settings_.profile;
  const SessionDescription* offer = entry.remote_description ? &*entry.remote_description : nullptr;
  // Remembered for file(), which records whether the DTLS setup role went out in an answer or in
  // an offer.
  answers_offer_ = offer != nullptr;
  auto dtls = session::dtls_setup_for_call(engine_.media, profile, offer != nullptr, offer, true, call_, now,
                                           engine_.media_wall_clock);
  if (!dtls) return make_unexpected(Refusal{dtls.error()});
  // True only for a final answer to an INVITE without an offer, where this end's description is
  // itself the offer.
  const bool controlling = !early_ && offer == nullptr;
  // ICE keeping RTCP apart cannot run here: without ICE, unless ICE is required.
  const bool ice_apart = offer && session::ice_offer_keeps_rtcp_apart(profile, *offer);
  if (ice_apart && profile.ice_policy == session::IcePolicy::Required)
    return make_unexpected(refused_offer(MediaError::offer_keeps_rtcp_apart(K::IceNeedsRtcpMux)));
  // Starts as a success without a description. If ICE is skipped, no ICE attributes are added
  // below and the TURN client stays in `attempt_` until the destructor returns it.
  Result<std::optional<IceDescription>, MediaError> ice = std::optional<IceDescription>{};
  if (!ice_apart)
    ice = ice_prepare(engine_.media, true, call_, profile.ice_policy, media_address_, attempt_.mapped, attempt_.ice,
                      controlling, now);
  if (!ice) return make_unexpected(Refusal{ice.error()});
  // Counts on from the version in the entry, which moves only in file(), so an answer that is
  // dropped uses up no version.
  const uint64_t version = session::next_session_version(entry.session_version);
  if (offer) {
    std::optional<SdesOfferKey> key;
    if (profile.srtp_policy != SrtpPolicy::NotOffered)
      key = session::sdes_answer_key(engine_.media.media_entropy, profile, offer->media, std::nullopt);
    auto answer = session::build_sdp_answer(profile, *offer, media_address_, entry.random.session_id, version,
                                            key ? std::optional<session::SdesKeyMaterial>(key->key) : std::nullopt,
                                            *dtls, settings_.text_address);
    if (!answer) return make_unexpected(Refusal{answer.error()});
    // Judges the answer as built, before it is stored, and unlike the errors around it has the
    // offer rejected with a warning text.
    if (auto refusal = session::refused_answer(*offer, *answer, dtls->has_value()))
      return make_unexpected(refused_offer(std::move(*refusal)));
    written_ = std::move(*answer);
  } else {
    std::optional<std::vector<SdesOfferKey>> keys;
    if (profile.srtp_policy != SrtpPolicy::NotOffered)
      keys = session::sdes_offer_keys(engine_.media.media_entropy, profile);
    written_ = session::build_sdp(profile, media_address_, entry.random.session_id, version, keys, *dtls,
                                  settings_.text_address);
  }
  add_ice_answer_attributes(written_, *ice, offer);
  // Only 1 counts as encrypted. The 2 given when no transport tells is treated like signalling in
  // clear.
  auto warn =
      session::check_sdes_signalling(settings_.sdes_over_tls_only, written_.media, facts.signalling_secure(call_) == 1);
  if (!warn) return make_unexpected(Refusal{warn.error()});
  warn_ = *warn;
  dtls_ = std::move(*dtls);
  ice_ = std::move(*ice);
  // Points at this object's own member, which file() moves away; description() has to be read
  // before that.
  description_ = &written_;
  return {};
}

// The warning text is made first, because `why` is moved into the result.
CallAnswer::Refusal CallAnswer::refused_offer(MediaError why) {
  std::string warning = session::refusal_warning(why);
  return Refusal{std::move(why), true, std::move(warning)};
}

void CallAnswer::file(Instant now) {
  CallEntry& entry = *entry_;
  ice_plan_install(engine_, call_, attempt_.ice, now);
  // The entry is already in the table, so its address changes through the table and the count of
  // calls on each address stays right.
  engine_.media.media_calls.set_media_address(call_, media_address_);
  take_description(entry, settings_, std::move(written_), attempt_.mapped, std::move(ice_));
  take_dtls(engine_, entry, dtls_, early_ || answers_offer_);
  // This mark makes a later write_final() return `Standing`; a final answer does not set it here.
  if (early_) entry.answered = true;
  if (warn_) warn_sdes_in_clear(engine_, call_, now);
  // Last, so that the session starts with the ICE plan, the media address and the description
  // already filed.
  if (early_) media_session_start(engine_, call_, now);
}

// No account is passed, because the entry's profile replaces the codecs the defaults would choose.
// What remains of the defaults is chiefly the rule on SDES over TLS.
std::optional<CallMediaSettings> answer_call_settings(const Engine& engine, uint32_t call) {
  const CallEntry* entry = engine.call_entry(call);
  if (!entry) return std::nullopt;
  CallMediaSettings settings = default_call_settings(engine, std::nullopt);
  settings.profile = entry->profile;
  settings.frame_ms = entry->frame_ms;
  return settings;
}

MediaError agent_refused(const ua::Error& error) { return MediaError::signalling(ua::to_string(error)); }

}  // namespace tovrek::engine
