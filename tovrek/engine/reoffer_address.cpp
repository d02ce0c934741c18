// This end's media moved to a new address: the call's last description goes
// out again pointing there. An SDES key that a new path would carry is
// renewed, so no key protects packets of two different paths.
#include "tovrek/engine/engine.hpp"
#include "tovrek/engine/reoffer_send.hpp"
#include "tovrek/engine/reoffers.hpp"
#include "tovrek/session/offer_writer.hpp"
#include "tovrek/session/sdes_policy.hpp"

namespace tovrek::engine {

using session::MediaError;

namespace {

using K = MediaError::Kind;

// A missing or null session counts as running no ICE. The guard keeps the session locked while its
// ICE variant is read and lets go on return.
bool call_runs_ice(Engine& engine, uint32_t call) {
  auto found = engine.media.media_sessions.find(call);
  if (found == engine.media.media_sessions.end() || !found->second) return false;
  session::MediaSession::Guard s = session::MediaSession::lock(*found->second);
  return !std::holds_alternative<session::SessionIce::None>(s->ice.value);
}

}  // namespace

Result<Reoffer, MediaError> media_readdress_offer(Engine& engine, uint32_t call, const SocketAddress& media_address,
                                                  const std::optional<SocketAddress>& mapped_address) {
  auto it = engine.media.media_calls.find(call);
  if (it == engine.media.media_calls.end()) return make_unexpected(MediaError::of(K::NoSuchCall));
  session::CallEntry& entry = it->second;
  if (entry.media_address.port() == 0 || !entry.local_description)
    return make_unexpected(MediaError::of(K::NoDescription));
  // Only a session that runs ICE is refused here; an entry that merely still holds an ICE
  // description goes on and has it stripped below.
  if (call_runs_ice(engine, call)) return make_unexpected(MediaError::of(K::MovesWithIce));

  core::sdp::SessionDescription offer = *entry.local_description;
  offer.origin.session_version = session::next_session_version(entry.session_version);
  const SocketAddress advertised = mapped_address.value_or(media_address);
  const SocketAddress& before = entry.mapped_address.value_or(entry.media_address);
  // The advertised addresses are compared, not the local ones: a socket that moves from port 4000
  // to 4002 behind an unchanged mapped address leaves this false, and the offer keeps its keys.
  const bool moved = !(advertised == before);
  if (entry.ice) strip_ice_attributes(offer);
  if (moved) (void)session::rekey_sdes_offer(engine.media, call, offer.media);
  const core::sdp::Connection connection = core::sdp::Connection::make(advertised.ip());
  // A connection is replaced where one already stood, never added, so the split between session
  // and section level stays as in the last description.
  if (offer.connection) offer.connection = connection;
  for (auto& m : offer.media) {
    if (m.connection) m.connection = connection;
    // Port 0 marks a section as switched off in SDP; giving it a port would offer the stream
    // again.
    if (m.port != 0) m.port = advertised.port();
  }
  reoffer_setups(offer);
  return Reoffer{call, std::move(offer), Reoffer::Readdress{media_address, mapped_address}};
}

}  // namespace tovrek::engine
