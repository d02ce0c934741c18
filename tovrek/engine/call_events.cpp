// What each agent event does to its call's media before the host hears of
// it: entries for incoming and forked calls, answers and session changes
// handed to the media session, re-offers answered or refused with 488, and
// the media torn down when the call ends. What the call's signalling is to
// do about it is returned as reactions (call_reactions.hpp), and filed here
// once the stack sent them.
#include <algorithm>
#include <string>

#include "tovrek-base/base64.hpp"
#include "tovrek-base/text.hpp"
#include "tovrek-nat/ice/sdp_attributes.hpp"
#include "tovrek/engine/call_ice.hpp"
#include "tovrek/engine/call_media.hpp"
#include "tovrek/engine/call_reactions.hpp"
#include "tovrek/engine/engine.hpp"
#include "tovrek/engine/event_lines.hpp"
#include "tovrek/engine/media_start.hpp"
#include "tovrek/engine/quality_report.hpp"
#include "tovrek/engine/reoffers.hpp"
#include "tovrek/session/answer_writer.hpp"
#include "tovrek/session/dtls_setup.hpp"
#include "tovrek/session/inband_analysis.hpp"
#include "tovrek/session/keying.hpp"
#include "tovrek/session/media_flow.hpp"
#include "tovrek/session/offer_refusal.hpp"
#include "tovrek/session/sdes_policy.hpp"
#include "tovrek/session/offer_writer.hpp"

namespace tovrek::engine {

using session::CallEntry;
using session::IceDescription;
using session::MediaError;
using session::MediaEvent;
using session::MediaSession;
using session::SdesOfferKey;
using session::SrtpPolicy;

namespace {

namespace ev = ua::event;
using K = MediaError::Kind;
using core::sdp::SessionDescription;
using core::sdp::StreamKeys;
using Reactions = std::vector<CallReaction>;

// Only queues the event under its call; the handlers below use it so that the order of pushes is
// the order in the queue.
void push_call_media_event(Engine& engine, uint32_t call, MediaEvent event) {
  engine.media.media_events.push_back({call, std::move(event)});
}

// One branch of `root` is gone.
void forget_fork_branch(session::MediaTables& media, uint32_t root) {
  // A count that reaches 0 is erased, not kept, because on_call_ended takes the mere presence of a
  // root in fork_branches to mean that a branch is left.
  auto count = media.fork_branches.find(root);
  if (count != media.fork_branches.end() && --count->second == 0) media.fork_branches.erase(count);
}

// The entry is built whole from the account's settings and then replaces whatever stood under this
// call id. Without an offer in the event, remote_description stays unset.
void on_incoming_call(Engine& engine, core::Endpoint& endpoint, const ev::IncomingCall& e) {
  session::CallMediaSettings settings = default_call_settings(engine, e.account);
  CallEntry entry = new_call_entry(engine.call_defaults);
  entry.random = session::call_random_values(endpoint);
  entry.profile = std::move(settings.profile);
  entry.frame_ms = settings.frame_ms;
  entry.sdes_over_tls_only = settings.sdes_over_tls_only;
  if (e.offer) entry.remote_description = *e.offer;
  engine.media.media_calls.insert_or_assign(e.call, std::move(entry));
}

void on_call_forked(Engine& engine, const ev::CallForked& e, Instant now) {
  auto it = engine.media.media_calls.find(e.call);
  if (it == engine.media.media_calls.end()) return;
  // Marked before the copy, so both the forking call and its sibling carry the flag, and whichever
  // is confirmed goes through rekey_forked_call.
  it->second.forked = true;
  // Copied out first, so that the insert does not read from an entry of the table it is changing.
  CallEntry copy = it->second;
  engine.media.media_calls.insert_or_assign(e.sibling, std::move(copy));
  auto root = engine.media.fork_roots.find(e.call);
  // A fork of a fork counts under the first call. If call 1 forks 2 and 2 then forks 3, both have
  // root 1 and fork_branches[1] is 2.
  const uint32_t first = root == engine.media.fork_roots.end() ? e.call : root->second;
  // A sibling id that already had a root leaves that root's count before it joins the new one;
  // otherwise the old count would never reach 0.
  if (auto [it, added] = engine.media.fork_roots.try_emplace(e.sibling, first); !added) {
    forget_fork_branch(engine.media, it->second);
    it->second = first;
  }
  ++engine.media.fork_branches[first];
  // A branch that cannot share the relay goes without one; nothing to report.
  auto plan = ice_agent_with_shared_relay(engine, e.sibling, now);
  // Two cases end here: the plan could not be made, or it was made and is empty.
  if (!plan || !*plan) return;
  if (auto old = engine.media.ice_plans.find(e.sibling); old != engine.media.ice_plans.end()) {
    // The old plan is taken out of the table before ice_plan_retire gets the engine, so the table
    // no longer lists a plan that is being retired.
    session::IcePlan retired = std::move(old->second);
    engine.media.ice_plans.erase(old);
    ice_plan_retire(engine, e.sibling, std::move(retired), now);
  }
  engine.media.ice_plans.insert_or_assign(e.sibling, std::move(**plan));
}

// RFC 4568 section 7.3: the branch that answered gets a key no other branch saw.
void rekey_forked_call(Engine& engine, Reactions& out, uint32_t call) {
  auto it = engine.media.media_calls.find(call);
  if (it == engine.media.media_calls.end() || !it->second.forked) return;
  CallEntry& entry = it->second;
  // Cleared before the checks that follow, so a call is considered for a new key once, even when
  // no re-offer comes of it.
  entry.forked = false;
  if (!entry.local_description) return;
  // A copy is changed, and the entry keeps its present description. on_session_changed replaces
  // that when an event brings the new one.
  SessionDescription offer = *entry.local_description;
  offer.origin.session_version = session::next_session_version(entry.session_version);
  // Writes the new keys into the copied offer's media. When it returns false no re-offer is made.
  if (!session::rekey_sdes_offer(engine.media, call, offer.media)) return;
  out.push_back(CallReaction{CallReaction::Rekey{call, std::move(offer)}});
}

void on_call_confirmed(Engine& engine, Reactions& out, const ev::CallConfirmed& e, Instant now) {
  // The media start comes first, and the refusal flag is read after it. The flag is then cleared,
  // so one refusal asks for one hang-up.
  media_session_start_with(engine, e.call, e.sdp, now);
  auto it = engine.media.media_calls.find(e.call);
  if (it != engine.media.media_calls.end() && it->second.srtp_refused) {
    it->second.srtp_refused = false;
    // Both cases end the call with 488. Only the reason text differs: under BestEffort the key was
    // unusable, otherwise SRTP was required.
    const bool best_effort = it->second.profile.srtp_policy == SrtpPolicy::BestEffort;
    out.push_back(CallReaction{CallReaction::HangUp{
        e.call, {ua::Reason::sip(488, best_effort ? "No usable SRTP key" : "SRTP required")}}});
  }
  // The steps below are for a confirmation that carries a response: progress detection hears of
  // the answer, and a forked call gets its new key.
  if (!e.response) return;
  if (auto s = engine.media.media_sessions.find(e.call); s != engine.media.media_sessions.end()) {
    MediaSession::Guard session = MediaSession::lock(*s->second);
    session::progress_call_answered(*session);
  }
  rekey_forked_call(engine, out, e.call);
}

void on_session_changed(Engine& engine, const ev::SessionChanged& e, Instant now) {
  auto it = engine.media.media_calls.find(e.call);
  // Descriptions and pending settings are touched only for a call with a media port and a local
  // description in the event. The hold flag further down is applied to a running session in either
  // case.
  if (it != engine.media.media_calls.end() && it->second.media_address.port() != 0 && e.local_sdp) {
    CallEntry& entry = it->second;
    const SessionDescription& local = *e.local_sdp;
    // The larger one wins, so the version never steps back: with 5 in the entry and 4 in the
    // description, 5 stays.
    entry.session_version = std::max(entry.session_version, local.origin.session_version);
    if (entry.pending_settings)
      for (const auto& m : local.media)
        if (m.media == "audio" && m.port != 0) {
          // The first audio section with a port shows whether the agreed description is the one
          // the pending settings were made for. If its formats differ, the settings stay pending.
          if (m.formats == entry.pending_settings->formats) {
            entry.profile = std::move(entry.pending_settings->profile);
            entry.pending_settings.reset();
          }
          break;
        }
    if (entry.pending_ice)
      for (const auto& m : local.media)
        if (m.port != 0) {
          auto ice = nat::parse_ice_session_attributes(local, m);
          // Pending ICE is adopted by the same idea, but matched on both username fragment and
          // password in the first section with a port, whatever its media type.
          if (ice && ice->ufrag == entry.pending_ice->ufrag && ice->pwd == entry.pending_ice->password) {
            entry.ice = std::move(entry.pending_ice);
            entry.pending_ice.reset();
          }
          break;
        }
    // media_session_start is given only the call id, so the entry must hold the new descriptions
    // before it runs. An event without a remote description leaves the earlier one in place.
    entry.local_description = local;
    if (e.remote_sdp) entry.remote_description = *e.remote_sdp;
    media_session_start(engine, e.call, now);
  }
  if (auto s = engine.media.media_sessions.find(e.call); s != engine.media.media_sessions.end()) {
    MediaSession::Guard session = MediaSession::lock(*s->second);
    // Set after the start above, so a session created by this very event gets the hold state too.
    session->sending.holding = e.hold.local;
  }
}


// The inline keys of a crypto line as written, without padding.
std::vector<std::string> inline_keys(std::string_view key_params) {
  std::vector<std::string> out;
  while (!key_params.empty()) {
    // The rest is cut off before the parameter is examined, so the `continue` below still moves
    // forward; with no semicolon left, the rest becomes empty and the loop ends.
    const auto semi = key_params.find(';');
    std::string_view param = key_params.substr(0, semi);
    key_params = semi == std::string_view::npos ? std::string_view{} : key_params.substr(semi + 1);
    // The length test guards the prefix test, and parameters with another key method are passed
    // over. "inline:QUI=|2^20;inline:QUJD" gives "QUI" and "QUJD".
    if (param.size() < 7 || !ascii_iequals(param.substr(0, 7), "inline:")) continue;
    param.remove_prefix(7);
    // What follows the first bar, such as a lifetime, is not part of the key and must not affect
    // the comparison.
    param = param.substr(0, param.find('|'));
    while (!param.empty() && param.back() == '=') param.remove_suffix(1);
    out.emplace_back(param);
  }
  return out;
}

// A line of the offer that repeats the far end's current keys under another
// class of suite: the same key would be held to other terms. The keys are
// compared as written, so a key too long for its new suite still counts.
bool repeats_key_under_other_class(const core::sdp::MediaDescription& audio, const core::sdp::CryptoAttribute& theirs,
                                   const std::optional<std::vector<core::SrtpSuite>>& allowed) {
  std::vector<std::string> current;
  // Encoded without padding, because inline_keys strips the padding from the offer's side.
  for (const auto& p : theirs.key_params) current.push_back(base64_encode(p.key.bytes(), Base64Alphabet::Standard, false));
  for (const auto& a : audio.attributes) {
    if (a.name != "crypto" || !a.value) continue;
    auto fields = core::sdp::CryptoAttribute::split(*a.value);
    // Lines that do not parse, or have unknown session parameters, a suite without a known name or
    // one outside the allowed list, are not compared. With no list, any known suite counts.
    if (!fields || !session::crypto_session_params_known(fields->session_params)) continue;
    const auto suite = core::srtp_suite_from_name(fields->suite);
    if (!suite || (allowed && std::find(allowed->begin(), allowed->end(), *suite) == allowed->end())) continue;
    const auto offered = inline_keys(fields->key_params_text());
    // The sizes are compared first because std::equal is given no end for `current` and would
    // otherwise read past it. Keys must also match in order.
    const bool same = offered.size() == current.size() &&
                      std::equal(offered.begin(), offered.end(), current.begin(),
                                 [](const std::string& x, const std::string& y) { return ascii_iequals(x, y); });
    if (same) return session::srtp_suite_class(*suite) != session::srtp_suite_class(theirs.suite);
  }
  return false;
}

// Lowercased, sorted and freed of repeats, so two lists compare as sets: neither letter case nor
// the order of the lines makes a difference.
std::vector<std::string> fingerprint_values(const std::vector<core::sdp::Attribute>& attributes) {
  std::vector<std::string> out;
  for (const auto& a : attributes)
    if (a.name == "fingerprint" && a.value) out.push_back(ascii_lowercase(*a.value));
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}


// Why the offer cannot be taken while the session runs its keys; none: it can.
std::optional<MediaError> running_keys_refusal(const SessionDescription& offer, const StreamKeys& running,
                                               const session::MediaProfile& profile) {
  if (const auto* sdes = std::get_if<StreamKeys::Sdes>(&running.value)) {
    const auto* audio = first_active_audio_section(offer);
    // With no active audio section there is no crypto line to compare, so this check raises no
    // objection.
    if (!audio) return std::nullopt;
    if (repeats_key_under_other_class(*audio, sdes->theirs, profile.srtp_suites))
      return MediaError::of(K::UnusableKeying);
    return std::nullopt;
  }
  if (const auto* dtls = std::get_if<StreamKeys::Dtls>(&running.value)) {
    std::vector<std::string> offered = offer.media.empty() ? std::vector<std::string>{}
                                                           : fingerprint_values(offer.media.front().attributes);
    // Fingerprints at session level count only when the media section gave none.
    if (offered.empty()) offered = fingerprint_values(offer.attributes);
    // An offer without fingerprints does not count as a changed one here. on_reoffer asks
    // keying_kind_changes later, once the answer exists.
    if (offered.empty()) return std::nullopt;
    std::vector<std::string> in_use;
    for (const auto& f : dtls->fingerprints) in_use.push_back(ascii_lowercase(f));
    std::sort(in_use.begin(), in_use.end());
    in_use.erase(std::unique(in_use.begin(), in_use.end()), in_use.end());
    // Both lists are sorted sets, so an added or dropped fingerprint is a change just as a
    // replaced one is.
    if (offered != in_use) return MediaError::of(K::DtlsFingerprintChanged);
  }
  return std::nullopt;
}

bool session_runs_ice(Engine& engine, uint32_t call) {
  auto s = engine.media.media_sessions.find(call);
  if (s == engine.media.media_sessions.end()) return false;
  // Takes the session's lock itself; on_reoffer calls it only after its own guard has gone out of
  // scope.
  MediaSession::Guard session = MediaSession::lock(*s->second);
  return !std::holds_alternative<session::SessionIce::None>(session->ice.value);
}

void on_reoffer(Engine& engine, Reactions& out, const ev::Reoffer& e, Instant now) {
  const SessionDescription* offer = e.offer.get();
  auto it = engine.media.media_calls.find(e.call);
  // A call that is unknown or has no media port gets no reaction at all. Past this point exactly
  // one is pushed, either a refusal or an answer.
  if (it == engine.media.media_calls.end() || it->second.media_address.port() == 0) return;
  CallEntry& entry = it->second;
  // Tells the host through a Failed event when there is an error, and refuses without a warning.
  // The second lambda does the reverse: a warning in the refusal and no media event.
  const auto refuse = [&](std::optional<MediaError> error) {
    if (error) push_call_media_event(engine, e.call, MediaEvent{MediaEvent::Failed{std::move(*error)}});
    out.push_back(CallReaction{CallReaction::RefuseOffer{e.call, std::nullopt}});
  };
  // An offer this end cannot serve leaves the running media as it is.
  const auto refuse_unservable = [&](const MediaError& why) {
    out.push_back(CallReaction{CallReaction::RefuseOffer{e.call, session::refusal_warning(why)}});
  };
  // A re-offer without a description is refused with no error for the host.
  if (!offer) return refuse(std::nullopt);
  const session::MediaProfile& profile = entry.profile;
  const SrtpPolicy policy = profile.srtp_policy;
  // Sections with port 0 are disabled, so a secure profile on one of them does not satisfy the
  // SRTP requirement.
  const bool any_secure = std::any_of(offer->media.begin(), offer->media.end(),
                                      [](const auto& m) { return m.port != 0 && m.is_secure(); });
  if (session::srtp_required(policy) && !any_secure)
    return refuse(MediaError::of(K::SrtpRequired));
  if (policy == SrtpPolicy::BestEffort && best_effort_crypto_unusable(profile, &*offer))
    return refuse(MediaError::of(K::UnusableKeying));

  // Carries the suite and key this end uses now to sdes_answer_key below. They are copied out
  // under the lock, which ends with the block; front() relies on a negotiated SDES line having at
  // least one key.
  std::optional<SdesOfferKey> previous;
  if (auto s = engine.media.media_sessions.find(e.call); s != engine.media.media_sessions.end()) {
    MediaSession::Guard session = MediaSession::lock(*s->second);
    if (auto refusal = running_keys_refusal(*offer, session->negotiated.keys, profile)) return refuse(refusal);
    if (const auto* sdes = std::get_if<StreamKeys::Sdes>(&session->negotiated.keys.value))
      previous = SdesOfferKey{sdes->ours.suite, sdes->ours.key_params.front().key};
  }
  std::optional<SdesOfferKey> key;
  // Under NotOffered the key stays empty, and the answer is built without SDES keying.
  if (policy != SrtpPolicy::NotOffered)
    key = session::sdes_answer_key(engine.media.media_entropy, profile, offer->media, std::move(previous));
  auto dtls =
      session::dtls_setup_for_call(engine.media, profile, true, &*offer, true, e.call, now, engine.media_wall_clock);
  if (!dtls) return refuse(dtls.error());
  // ICE keeping RTCP apart cannot run here: a call that runs ICE, or must,
  // refuses it; any other answers without ICE.
  const bool ice_apart = session::ice_offer_keeps_rtcp_apart(profile, *offer);
  if (ice_apart && (profile.ice_policy == session::IcePolicy::Required || session_runs_ice(engine, e.call)))
    return refuse_unservable(MediaError::of(K::IceNeedsRtcpMux));
  // Starts as a success holding no ICE, and stays so when ICE would keep RTCP apart, so the steps
  // below need no separate path for that.
  Result<std::optional<IceDescription>, MediaError> ice = std::optional<IceDescription>{};
  if (!ice_apart)
    ice = ice_description_for_reoffer(engine, e.call, profile.ice_policy, entry.media_address, entry.mapped_address,
                                      entry.remote_description ? &*entry.remote_description : nullptr, *offer, now);
  if (!ice) return refuse(ice.error());
  // Used in the answer but not stored yet: file_answer writes it to the entry once the answer was
  // sent, so a later refusal here leaves the entry's version alone.
  const uint64_t version = session::next_session_version(entry.session_version);
  auto answer = session::build_sdp_answer(profile, *offer, entry.media_address, entry.random.session_id, version,
                                          key ? std::optional<session::SdesKeyMaterial>(key->key) : std::nullopt, *dtls,
                                          entry.text_address);
  if (!answer) return refuse(answer.error());
  if (auto refusal = session::refused_answer(*offer, *answer, dtls->has_value())) return refuse_unservable(*refusal);
  // Must come before the move into stored_ice below, as it still reads the description.
  add_ice_answer_attributes(*answer, *ice, &*offer);
  // Compares against the finished answer, so it can only run after build_sdp_answer; a change of
  // keying kind is refused although an answer was built.
  if (engine.keying_kind_changes(e.call, *answer, *offer)) return refuse(MediaError::of(K::KeyingChanged));
  // Two layers with different meanings: an empty outer value leaves the entry's stored ICE alone,
  // while a set outer value with an empty inner one stores that the call has no ICE.
  std::optional<std::optional<IceDescription>> stored_ice;
  if (!ice_apart) stored_ice = std::move(*ice);
  out.push_back(
      CallReaction{CallReaction::AnswerOffer{e.call, std::move(*answer), std::move(*dtls), std::move(stored_ice)}});
}

// The answer the agent sent: its version, keys and ICE are the entry's now.
void file_answer(Engine& engine, CallReaction::AnswerOffer& sent) {
  // Looked up again because filing happens after sending, and the entry may be gone by then.
  auto it = engine.media.media_calls.find(sent.call);
  if (it == engine.media.media_calls.end()) return;
  CallEntry& entry = it->second;
  entry.session_version = sent.answer.origin.session_version;
  // Only filled when empty, so a call keeps the identity it already has even if the engine's is
  // another one now.
  if (!entry.dtls_identity) entry.dtls_identity = engine.media.dtls_identity;
  if (sent.dtls) {
    entry.setup_sent = sent.dtls->setup;
    entry.setup_in_answer = true;
  }
  if (sent.ice) ice_description_store(engine, sent.call, std::move(*sent.ice));
}

void on_session_change_failed(Engine& engine, const ev::SessionChangeFailed& e) {
  // With a retry due the change is still open, so its pending settings and ICE are kept for
  // on_session_changed to match.
  if (e.retry_in) return;
  auto it = engine.media.media_calls.find(e.call);
  if (it == engine.media.media_calls.end()) return;
  it->second.pending_settings.reset();
  it->second.pending_ice.reset();
  // The far end's credentials of the failed change are not agreed.
  if (auto s = engine.media.media_sessions.find(e.call); s != engine.media.media_sessions.end()) {
    MediaSession::Guard session = MediaSession::lock(*s->second);
    session::set_remote_ice_credentials(session->ice, std::nullopt);
  }
}

void queue_farewell(Engine& engine, uint32_t call, const std::optional<audio::SessionPacket>& packet) {
  if (!packet) return;
  // The payload is copied, so the farewell can wait in its queue after the session and its packet
  // are gone.
  Farewell farewell{call, Bytes(packet->payload.begin(), packet->payload.end()), packet->destination};
  // Packets for any transport but plain UDP are queued as stream farewells and marked TCP.
  if (packet->transport != session::kPacketUdp)
    engine.farewells.streams.push_back({std::move(farewell), core::Transport::Tcp});
  else
    engine.farewells.datagrams.push_back(std::move(farewell));
}

// The entry goes; checks kept for its media socket go with the last call on it.
void forget_media_address(Engine& engine, uint32_t call) {
  auto it = engine.media.media_calls.find(call);
  if (it == engine.media.media_calls.end()) return;
  // Copied before the erase, since the entry that holds it goes. Several calls can share one
  // address, as a forked sibling starts with a copy of the entry.
  const SocketAddress address = it->second.media_address;
  engine.media.media_calls.erase(it);
  if (engine.media.media_calls.calls_on(address) == 0) engine.network.early_checks.erase(address);
}

void on_call_ended(Engine& engine, Reactions& out, const ev::CallEnded& e, Instant now) {
  if (auto partner = engine.media.joins.leave(e.call))
    push_call_media_event(engine, *partner, MediaEvent{MediaEvent::Unjoined{}});
  forget_media_address(engine, e.call);
  engine.calls.erase(e.call);  // the host's controls go with the call
  if (auto plan = engine.media.ice_plans.find(e.call); plan != engine.media.ice_plans.end()) {
    session::IcePlan retired = std::move(plan->second);
    engine.media.ice_plans.erase(plan);
    ice_plan_retire(engine, e.call, std::move(retired), now);
  }
  auto root_of = engine.media.fork_roots.find(e.call);
  // The relay belongs to the root. With root 1 and branches 2 and 3, ending 1 keeps it, ending 2
  // lowers the count to 1, and ending 3 removes the count and then the relay.
  const uint32_t root = root_of == engine.media.fork_roots.end() ? e.call : root_of->second;
  if (root_of != engine.media.fork_roots.end()) {
    engine.media.fork_roots.erase(root_of);
    forget_fork_branch(engine.media, root);
  }
  const bool branch_left = engine.media.fork_branches.contains(root);
  if (!engine.media.media_calls.contains(root) && !branch_left) engine.media.call_relays.erase(root);

  auto found = engine.media.media_sessions.find(e.call);
  // A call without a session ends here, and no Ended event is queued for it.
  if (found == engine.media.media_sessions.end()) return;
  // Keeps the session alive after its table entry is erased. Declared before the guard, so the
  // lock is released before this reference is dropped.
  std::shared_ptr<session::SharedMediaSession> shared = std::move(found->second);
  engine.media.media_sessions.erase(found);
  MediaSession::Guard s = MediaSession::lock(*shared);
  s->ended = true;
  // The consent tone stops before the recording is closed. A failed stop is reported as an event,
  // and the teardown goes on.
  if (s->taps.recorder) {
    session::stop_consent_tone(*s);
    if (auto stopped = s->record_stop(); !stopped)
      push_call_media_event(engine, e.call, MediaEvent{MediaEvent::Failed{stopped.error()}});
  }
  queue_farewell(engine, e.call, session::flush_rtcp(*s, now));
  // Both the current and the next DTLS flow are closed, and each is stepped once after its close.
  // The loop that drains media_poll_transmit comes afterwards, so it also picks up packets these
  // steps leave to send.
  for (session::BoxedOptional<session::DtlsFlow>* flow : {&s->keying.dtls, &s->keying.dtls_next})
    if (*flow && (*flow)->endpoint) {
      (*flow)->endpoint->close();
      session::dtls_flow_step(**flow);
    }
  while (auto packet = session::media_poll_transmit(*s, now)) queue_farewell(engine, e.call, packet);
  queue_call_transmits(engine, e.call, session::media_ice_adopt_relays(s->ice, now));
  // The report's outcome is told before the end.
  std::optional<ua::VqReport> report = call_quality_report(*s, now);
  MediaEvent ended{MediaEvent::Ended{s->statistics(now)}};
  // With a report, the Ended event travels inside the reaction, and file_reaction queues it after
  // the outcome. Without one nothing has to be waited for, and it is queued now.
  if (report)
    out.push_back(CallReaction{CallReaction::PublishQualityReport{e.call, std::move(*report), std::move(ended)}});
  else
    push_call_media_event(engine, e.call, std::move(ended));
}

void on_info_digit(Engine& engine, const ev::DtmfReceived& dtmf) {
  // Going through unsigned char keeps a byte above 127 from being sign-extended: where char is
  // signed, 0xE9 would otherwise become 0xFFFFFFE9.
  const auto digit = static_cast<char32_t>(static_cast<unsigned char>(dtmf.digit));
  MediaEvent::DigitReceived received;
  received.digit = digit;
  received.event = session::dtmf_event_code(digit).value_or(0);
  if (dtmf.held_ms) received.held = Duration::from_millis(*dtmf.held_ms);
  received.source = session::DigitSource::Info;
  push_call_media_event(engine, dtmf.call, MediaEvent{std::move(received)});
}

}  // namespace

// At most one handler runs per event, and event types not listed change nothing here. Handlers
// that need the signalling to act are given `out`; the others change only the engine's state.
void Engine::apply_call_event(const ua::Event& event, core::Endpoint& endpoint, Reactions& out, Instant now) {
  if (const auto* e = event.get<ev::IncomingCall>()) return on_incoming_call(*this, endpoint, *e);
  if (const auto* e = event.get<ev::CallProgress>()) return media_session_start_with(*this, e->call, e->sdp, now);
  if (const auto* e = event.get<ev::CallForked>()) return on_call_forked(*this, *e, now);
  if (const auto* e = event.get<ev::CallConfirmed>()) return on_call_confirmed(*this, out, *e, now);
  if (const auto* e = event.get<ev::SessionChanged>()) return on_session_changed(*this, *e, now);
  if (const auto* e = event.get<ev::Reoffer>()) return on_reoffer(*this, out, *e, now);
  if (const auto* e = event.get<ev::SessionChangeFailed>()) return on_session_change_failed(*this, *e);
  if (const auto* e = event.get<ev::CallEnded>()) return on_call_ended(*this, out, *e, now);
  if (const auto* e = event.get<ev::DtmfReceived>()) return on_info_digit(*this, *e);
}

void Engine::handle_call_event(const ua::Event& event, core::Endpoint& endpoint, Reactions& out, Instant now) {
  // Both see the event before apply_call_event, which may adopt or clear the entry's pending
  // settings and ICE.
  reoffer_session_changed(*this, event);
  reoffer_change_failed(*this, event);
  apply_call_event(event, endpoint, out, now);
}

// Expects to be called once the stack has dealt with the reaction. HangUp and RefuseOffer match
// none of the branches, so nothing is filed for them.
void Engine::file_reaction(CallReaction reaction, const ReactionOutcome& outcome, Instant now) {
  if (const auto* rekey = std::get_if<CallReaction::Rekey>(&reaction.value))
    return note_fork_rekey(log.get(), rekey->call, outcome.refused, now);
  if (auto* answer = std::get_if<CallReaction::AnswerOffer>(&reaction.value)) {
    // A refused answer changes nothing in the entry, which keeps its version, setup role and ICE.
    if (!outcome.refused) file_answer(*this, *answer);
    return;
  }
  if (auto* report = std::get_if<CallReaction::PublishQualityReport>(&reaction.value)) {
    // The outcome is told only when the report was refused or is due; the Ended event follows in
    // every case, so the host always hears of the end last.
    if (outcome.refused || outcome.due)
      push_call_media_event(*this, report->call, MediaEvent{MediaEvent::QualityReportSent{!outcome.refused}});
    push_call_media_event(*this, report->call, std::move(report->ended));
  }
}

}  // namespace tovrek::engine
