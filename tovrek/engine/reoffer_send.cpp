/*
 * Holds the last steps of a re-offer: resetting each section's setup before sending, and storing
 * the change in the call's entry once the offer was taken. What is stored depends on the kind of
 * change, and an ICE restart also reaches into the locked media session.
 */
#include "tovrek/engine/reoffer_send.hpp"

#include <type_traits>
#include <utility>
#include <variant>

#include "tovrek/engine/engine.hpp"
#include "tovrek/engine/reoffers.hpp"
#include "tovrek/session/lite_checks.hpp"

namespace tovrek::engine {

void reoffer_setups(core::sdp::SessionDescription& offer) {
  for (auto& m : offer.media) m.reoffer_setup();
}

// A call that ended in the meantime has no entry, and its change is dropped.
void file_reoffer(Engine& engine, Reoffer reoffer) {
  auto it = engine.media.media_calls.find(reoffer.call);
  if (it == engine.media.media_calls.end()) return;
  session::CallEntry& entry = it->second;
  if (auto* ice = std::get_if<Reoffer::IceRestart>(&reoffer.change)) {
    entry.pending_ice = std::move(ice->restarted);
    auto found = engine.media.media_sessions.find(reoffer.call);
    if (found == engine.media.media_sessions.end() || !found->second) return;
    session::MediaSession::Guard s = session::MediaSession::lock(*found->second);
    // Checks under the new credentials wait until the answer agrees them.
    if (auto* full = std::get_if<session::SessionIce::Full>(&s->ice.value))
      full->agent->set_pending_credentials(ice->credentials);
    else if (auto* responder = std::get_if<session::SessionIce::Lite>(&s->ice.value))
      session::lite_set_next_credentials(*responder, ice->credentials);
  } else if (auto* codecs = std::get_if<Reoffer::Codecs>(&reoffer.change)) {
    // The numbers count as used from now on, whatever the answer says, while the settings wait as
    // pending.
    entry.payload_map = std::move(codecs->payload_map);
    entry.pending_settings = std::move(codecs->pending);
  } else if (auto* moved = std::get_if<Reoffer::Readdress>(&reoffer.change)) {
    // Set through media_calls rather than on the entry, as that container also answers which ports
    // calls use.
    engine.media.media_calls.set_media_address(reoffer.call, moved->media_address);
    entry.mapped_address = moved->mapped_address;
    entry.ice.reset();
    entry.pending_ice.reset();
  }
}

}  // namespace tovrek::engine
