// The ICE side of this end's re-offers: attributes stripped from a copied
// description, and a restart with fresh credentials that the running agent
// announces at once and adopts when the exchange completes.
#include <algorithm>
#include <array>
#include <string_view>

#include "tovrek-nat/ice/sdp_attributes.hpp"
#include "tovrek-ua/event.hpp"
#include "tovrek/engine/call_ice.hpp"
#include "tovrek/engine/engine.hpp"
#include "tovrek/engine/reoffer_send.hpp"
#include "tovrek/engine/reoffers.hpp"
#include "tovrek/engine/text_sets.hpp"
#include "tovrek/session/ice_setup.hpp"
#include "tovrek/session/lite_checks.hpp"
#include "tovrek/session/offer_writer.hpp"

namespace tovrek::engine {

using session::MediaError;
using session::MediaSession;
using session::SessionIce;
using session::SharedMediaSession;

namespace {

using K = MediaError::Kind;
namespace ev = ua::event;

// These are the names dropped at session level. Sections are filtered through is_not_ice_attribute
// instead, which is a separate test.
bool is_session_ice_attribute(std::string_view name) {
  constexpr std::array<std::string_view, 5> kSessionIce{"ice-pwd", "ice-lite", "ice-ufrag", "ice-pacing",
                                                        "ice-options"};
  return std::find(kSessionIce.begin(), kSessionIce.end(), name) != kSessionIce.end();
}

// Announced in the offer for a full agent; a lite offer carries the lite attribute in its place.
constexpr Duration kRestartPacing = Duration::from_millis(50);

std::optional<nat::IceCredentials> local_credentials_of(const session::IceDescription& d) {
  return nat::IceCredentials::parse_local(d.ufrag, d.password.text());
}

// The pointer is borrowed from the engine's session map. A missing entry and a null one both give
// nullptr, so callers need one check.
SharedMediaSession* session_of(Engine& engine, uint32_t call) {
  auto found = engine.media.media_sessions.find(call);
  return found == engine.media.media_sessions.end() || !found->second ? nullptr : found->second.get();
}

}  // namespace

void strip_ice_attributes(core::sdp::SessionDescription& description) {
  std::erase_if(description.attributes, [](const core::sdp::Attribute& a) { return is_session_ice_attribute(a.name); });
  for (auto& m : description.media)
    std::erase_if(m.attributes, [](const core::sdp::Attribute& a) { return !is_not_ice_attribute(a.name); });
}

// Prepares everything without touching the entry or the agent: the new description and credentials
// travel in the returned change until file_reoffer stores them. An offer that is not sent can
// therefore simply be dropped.
Result<Reoffer, MediaError> restart_ice_offer(Engine& engine, uint32_t call) {
  auto it = engine.media.media_calls.find(call);
  if (it == engine.media.media_calls.end()) return make_unexpected(MediaError::of(K::NoSuchCall));
  session::CallEntry& entry = it->second;
  SharedMediaSession* shared = session_of(engine, call);
  if (!shared) return make_unexpected(MediaError::of(K::NoIce));
  // Stays empty for a lite session, which has no agent to ask for its candidates.
  std::optional<std::vector<nat::SdpCandidate>> candidates;
  bool lite = false;
  {
    // The lock covers just the reading of the ICE state and ends with this block, before the
    // description is restarted and the offer written.
    MediaSession::Guard s = MediaSession::lock(*shared);
    if (std::holds_alternative<SessionIce::None>(s->ice.value)) return make_unexpected(MediaError::of(K::NoIce));
    if (auto* full = std::get_if<SessionIce::Full>(&s->ice.value)) candidates = full->agent->local_candidates(full->stream);
    lite = std::holds_alternative<SessionIce::Lite>(s->ice.value);
  }
  if (!entry.local_description) return make_unexpected(MediaError::of(K::NoDescription));
  // A session runs ICE only for a call whose entry described it.
  if (!entry.ice) return make_unexpected(MediaError::of(K::NoIce));
  auto restarted = ice_description_restart(*entry.ice, engine.media.media_entropy, std::move(candidates));
  if (!restarted) return make_unexpected(restarted.error());
  auto credentials = local_credentials_of(*restarted);
  // Checked before the offer is built, so no offer goes out with a user fragment and password that
  // the agent could not be given later.
  if (!credentials) return make_unexpected(MediaError::of(K::NoIce));

  core::sdp::SessionDescription offer = *entry.local_description;
  offer.origin.session_version = session::next_session_version(entry.session_version);
  // The old attributes have to go before the new ones are written, or the section would carry two
  // sets of credentials.
  strip_ice_attributes(offer);
  // The credentials go into the first section with a port. reoffer_session_changed looks in that
  // same section to recognise its own restart, so the two choices have to stay alike.
  auto active = std::find_if(offer.media.begin(), offer.media.end(), [](const auto& m) { return m.port != 0; });
  if (active != offer.media.end()) {
    nat::write_ice_credentials(*active, *credentials, restarted->candidates);
    if (lite)
      nat::write_ice_lite(offer);
    else
      nat::write_ice_pacing(offer, kRestartPacing);
  }
  reoffer_setups(offer);
  return Reoffer{call, std::move(offer), Reoffer::IceRestart{std::move(*restarted), std::move(*credentials)}};
}

// Acts when a completed exchange carried this end's restart. Every step before the lock is a
// reason to leave the agent alone, among them an event without a local description and a call with
// no restart pending.
void reoffer_session_changed(Engine& engine, const ua::Event& event) {
  const auto* e = event.get<ev::SessionChanged>();
  if (!e || !e->local_sdp) return;
  auto it = engine.media.media_calls.find(e->call);
  if (it == engine.media.media_calls.end() || !it->second.pending_ice) return;
  const core::sdp::SessionDescription* local = e->local_sdp.get();
  const session::IceDescription& pending = *it->second.pending_ice;
  auto active = std::find_if(local->media.begin(), local->media.end(), [](const auto& m) { return m.port != 0; });
  if (active == local->media.end()) return;
  auto sent = nat::parse_ice_session_attributes(*local, *active);
  // Another exchange, such as a codec change, may complete while a restart is pending. Comparing
  // the sent user fragment and password with the pending ones keeps it from restarting the agent.
  if (!sent || sent->ufrag != pending.ufrag || !(sent->pwd == pending.password)) return;
  SharedMediaSession* shared = session_of(engine, e->call);
  auto credentials = local_credentials_of(pending);
  if (!shared || !credentials) return;
  MediaSession::Guard s = MediaSession::lock(*shared);
  // Only a full agent is restarted here; a lite session was given its next credentials when the
  // re-offer was filed.
  if (auto* full = std::get_if<SessionIce::Full>(&s->ice.value)) (void)full->agent->restart(*credentials);
}

void reoffer_change_failed(Engine& engine, const ua::Event& event) {
  const auto* e = event.get<ev::SessionChangeFailed>();
  // A failure that names a retry is not final, so the pending credentials stay with the agent for
  // the next attempt.
  if (!e || e->retry_in) return;
  auto it = engine.media.media_calls.find(e->call);
  if (it == engine.media.media_calls.end() || !it->second.pending_ice) return;
  SharedMediaSession* shared = session_of(engine, e->call);
  if (!shared) return;
  MediaSession::Guard s = MediaSession::lock(*shared);
  if (auto* full = std::get_if<SessionIce::Full>(&s->ice.value)) {
    // Takes back what file_reoffer set on the agent; the lite branch below does the same for its
    // responder.
    full->agent->set_pending_credentials(std::nullopt);
  } else if (auto* responder = std::get_if<SessionIce::Lite>(&s->ice.value)) {
    session::lite_set_next_credentials(*responder, std::nullopt);
  }
}

}  // namespace tovrek::engine
