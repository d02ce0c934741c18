// ICE restarts the far end asks for in its re-offers: the answer's new
// credentials, and the running session brought to them once agreed.
#include "tovrek-nat/ice/sdp_attributes.hpp"
#include "tovrek/engine/call_ice.hpp"
#include "tovrek/engine/engine.hpp"
#include "tovrek/session/ice_setup.hpp"

namespace tovrek::engine {

using session::IceDescription;
using session::MediaSession;
using session::SessionIce;

namespace {

std::optional<nat::RemoteIceDescription> first_active_ice(const core::sdp::SessionDescription& d) {
  for (const auto& m : d.media)
    if (m.port != 0) return nat::parse_ice_session_attributes(d, m);
  return std::nullopt;
}

bool same_credentials(const IceDescription& a, const IceDescription& b) {
  return a.ufrag == b.ufrag && a.password.text() == b.password.text();
}

}  // namespace

Result<IceDescription, session::MediaError> ice_description_restart(
    const IceDescription& description, crypto::Entropy& generator,
    std::optional<std::vector<nat::SdpCandidate>> candidates) {
  auto fresh = session::ice_credentials_generate(generator);
  if (!fresh) return make_unexpected(fresh.error());
  IceDescription out = description;
  out.ufrag = fresh->ufrag;
  out.password = fresh->pwd;
  if (candidates) out.candidates = std::move(*candidates);
  return out;
}

Result<std::optional<IceDescription>, session::MediaError> ice_description_for_reoffer(
    Engine& engine, uint32_t call, session::IcePolicy policy, const SocketAddress& media_address,
    const std::optional<SocketAddress>& mapped, const core::sdp::SessionDescription* previous_remote,
    const core::sdp::SessionDescription& new_remote, Instant now) {
  auto local = ice_description_for_call(engine.media, true, call, policy, media_address, mapped, false, now);
  if (!local || !*local) return local;
  const auto before = previous_remote ? first_active_ice(*previous_remote) : std::nullopt;
  const auto after = first_active_ice(new_remote);
  if (!before || !after || before->ufrag == after->ufrag || before->pwd.text() == after->pwd.text()) return local;
  std::optional<std::vector<nat::SdpCandidate>> candidates;
  if (auto s = engine.media.media_sessions.find(call); s != engine.media.media_sessions.end()) {
    MediaSession::Guard session = MediaSession::lock(*s->second);
    if (auto* full = std::get_if<SessionIce::Full>(&session->ice.value))
      candidates = full->agent->local_candidates(full->stream);
    else
      candidates.emplace();
  }
  auto restarted = ice_description_restart(**local, engine.media.media_entropy, std::move(candidates));
  if (!restarted) return make_unexpected(restarted.error());
  return std::optional<IceDescription>{std::move(*restarted)};
}

void ice_description_store(Engine& engine, uint32_t call, std::optional<IceDescription> description) {
  auto it = engine.media.media_calls.find(call);
  if (it == engine.media.media_calls.end()) return;
  const bool changed = it->second.ice && description && !same_credentials(*it->second.ice, *description);
  it->second.ice = std::move(description);
  if (!changed) return;
  auto s = engine.media.media_sessions.find(call);
  if (s == engine.media.media_sessions.end()) return;
  auto credentials = nat::IceCredentials::parse_local(it->second.ice->ufrag, it->second.ice->password.text());
  if (!credentials) return;
  MediaSession::Guard session = MediaSession::lock(*s->second);
  // The far end's new credentials arrive with the agreed description, when
  // the session is updated; the agent takes them only after a restart.
  if (auto* full = std::get_if<SessionIce::Full>(&session->ice.value)) {
    (void)full->agent->restart(std::move(*credentials));
  } else if (auto* lite = std::get_if<SessionIce::Lite>(&session->ice.value)) {
    lite->responder->set_credentials(std::move(*credentials));
  }
}

}  // namespace tovrek::engine
