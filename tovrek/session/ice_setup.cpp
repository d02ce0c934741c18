/*
 * Turns an IceDescription into the ICE state a session keeps, and decides whether the far end's
 * description can be answered with ICE. A lite description needs only its credentials and becomes
 * a responder at once. A full one goes through ice_agent_create, then gets its own entropy
 * generator, seeded from the media entropy, which fills the agent's transaction-ID pool. Failures
 * come back as MediaError, with the agent's own errors wrapped by MediaError::ice.
 */
#include "tovrek/session/ice_setup.hpp"

#include "tovrek-nat/ice/sdp_attributes.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace tovrek::session {
namespace {

nat::IceRole role_of(const IceDescription& d) {
  return d.controlled ? nat::IceRole::Controlled : nat::IceRole::Controlling;
}

// Whatever parse_local objects to, the caller sees only InvalidCredentials; the parser's own error
// is not passed on.
Result<nat::IceCredentials, MediaError> credentials_of(const IceDescription& d) {
  auto credentials = nat::IceCredentials::parse_local(d.ufrag, d.password.text());
  if (!credentials) return make_unexpected(MediaError::ice(nat::IceError::InvalidCredentials));
  return std::move(*credentials);
}

}  // namespace

// The lite path does not go through these settings, so a changed value here leaves lite sessions
// as they were.
nat::IceConfig call_ice_config() {
  nat::IceConfig config;
  config.ta = Duration::from_millis(50);
  config.gathering_timeout = Duration::from_secs(5);
  config.nomination_wait = Duration::from_secs(1);
  config.keepalive_interval = Duration::from_secs(15);
  config.consent_interval = Duration::from_secs(5);
  config.check_life = Duration::from_millis(39500);
  config.max_pairs = 100;
  config.max_remote_candidates = 32;
  return config;
}

Result<nat::IceCredentials, MediaError> ice_credentials_generate(crypto::Entropy& generator) {
  constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::array<uint8_t, 32> bytes = generator.draw();
  std::string text(32, '\0');
  // The mask keeps the low six bits, which index the 64 characters exactly: byte 193 gives 193 &
  // 63 = 1, so 'B'. As 256 is a multiple of 64, each character is equally likely and there is no
  // modulo bias.
  std::transform(bytes.begin(), bytes.end(), text.begin(), [&](uint8_t b) { return kAlphabet[b & 63]; });
  // Characters 0 to 7 become the user fragment and 8 to 31 the password, so the two share no
  // random byte. At six bits a character that is 48 and 144 bits.
  auto credentials =
      nat::IceCredentials::parse_local(std::string_view(text).substr(0, 8), std::string_view(text).substr(8, 24));
  if (!credentials) return make_unexpected(MediaError::ice(nat::IceError::InvalidCredentials));
  return std::move(*credentials);
}

Result<CreatedAgent, MediaError> ice_agent_create(const IceDescription& description, const SocketAddress& media_address,
                                                  const std::optional<SocketAddress>& mapped, Instant now) {
  auto credentials = credentials_of(description);
  if (!credentials) return make_unexpected(credentials.error());
  auto agent =
      nat::IceAgent::create(call_ice_config(), std::move(*credentials), role_of(description), description.tie_breaker);
  if (!agent) return make_unexpected(MediaError::ice(agent.error()));
  const std::array<nat::HostAddress, 1> host{nat::HostAddress{1, media_address}};
  auto stream = agent->add_stream(host);
  if (!stream) return make_unexpected(MediaError::ice(stream.error()));
  if (auto r = agent->start_gathering(now); !r) return make_unexpected(MediaError::ice(r.error()));
  if (mapped)
    if (auto r = agent->add_server_reflexive(*stream, 1, media_address, *mapped, std::nullopt); !r)
      return make_unexpected(MediaError::ice(r.error()));
  return CreatedAgent{std::move(*agent), *stream};
}

SessionIce lite_session_ice(std::unique_ptr<nat::IceLite> responder, const SocketAddress& local) {
  SessionIce::Lite lite;
  lite.responder = std::move(responder);
  lite.local = local;
  return SessionIce{std::move(lite)};
}

void fill_transaction_ids(nat::IceAgent& agent, crypto::Entropy& generator) {
  // Each pass uses bytes 0 to 11 and 12 to 23 of a draw and leaves the last 8 unused. Room is read
  // once for each pair of ids, not again before the second push.
  while (agent.transaction_id_room() != 0) {
    const std::array<uint8_t, 32> bytes = generator.draw();
    nat::TransactionId id{};
    std::copy_n(bytes.begin(), 12, id.begin());
    agent.push_transaction_id(id);
    std::copy_n(bytes.begin() + 12, 12, id.begin());
    agent.push_transaction_id(id);
  }
}

Result<SessionIce, MediaError> ice_agent_for_session(const IceDescription& description,
                                                     const SocketAddress& media_address, crypto::Entropy& media_entropy,
                                                     Instant now) {
  // This branch neither draws from media_entropy nor uses `now`. The mapped address, when known,
  // becomes the responder's local address in place of the media address.
  if (description.lite) {
    auto credentials = credentials_of(description);
    if (!credentials) return make_unexpected(credentials.error());
    return lite_session_ice(
        std::make_unique<nat::IceLite>(std::move(*credentials), description.tie_breaker, role_of(description)),
        description.mapped_address.value_or(media_address));
  }
  auto created = ice_agent_create(description, media_address, description.mapped_address, now);
  if (!created) return make_unexpected(created.error());
  std::array<uint8_t, 32> seed = media_entropy.draw();
  SessionIce::Full full{std::make_unique<nat::IceAgent>(std::move(created->agent)), crypto::Entropy(seed),
                        created->stream};
  // The seed is needed only to build the generator above, so it is wiped right after that and not
  // before.
  secure_wipe(seed.data(), seed.size());
  fill_transaction_ids(*full.agent, full.generator);
  return SessionIce{std::move(full)};
}

void set_remote_ice_credentials(SessionIce& ice, std::optional<nat::IceCredentials> credentials) {
  if (auto* full = std::get_if<SessionIce::Full>(&ice.value)) full->agent->set_remote_credentials(std::move(credentials));
}

// The pointer leads into description.media, so the description must outlive it and its media list
// must not change meanwhile.
const core::sdp::MediaDescription* first_live_section(const core::sdp::SessionDescription& description) {
  for (const auto& media : description.media)
    if (media.port != 0) return &media;
  return nullptr;
}

std::optional<nat::RemoteIceDescription> usable_peer_ice(const core::sdp::SessionDescription& remote, bool lite_here,
                                                         bool rtcp_shared) {
  const core::sdp::MediaDescription* live = first_live_section(remote);
  if (!live) return std::nullopt;
  auto peer = nat::parse_ice_session_attributes(remote, *live);
  // The test for a missing result has to come first, since the later ones read through `peer`. A
  // true result from check_default_destination is a refusal. Two lite ends are refused, but a lite
  // peer is accepted when this end is full.
  if (!peer || peer->mismatch || peer->candidates.empty() || (lite_here && peer->lite) ||
      nat::check_default_destination(remote, *live, peer->candidates, rtcp_shared))
    return std::nullopt;
  return peer;
}

}  // namespace tovrek::session
