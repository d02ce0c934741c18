// A forked branch's ICE agent over the TURN allocation the placed call
// already holds: the branches of one INVITE share one relay.
#include <array>

#include "tovrek-base/secret.hpp"
#include "tovrek/engine/call_ice.hpp"
#include "tovrek/engine/engine.hpp"
#include "tovrek/session/ice_setup.hpp"

namespace tovrek::engine {

using session::IcePlan;

Result<std::optional<IcePlan>, session::MediaError> ice_agent_with_shared_relay(Engine& engine, uint32_t call,
                                                                                Instant now) {
  const auto root = engine.media.fork_roots.find(call);
  const auto relay = engine.media.call_relays.find(root == engine.media.fork_roots.end() ? call : root->second);
  if (relay == engine.media.call_relays.end() || !relay->second) return std::optional<IcePlan>{};
  const session::CallEntry* entry = engine.call_entry(call);
  if (!entry || !entry->ice || entry->ice->lite || entry->media_address.port() == 0) return std::optional<IcePlan>{};
  const SocketAddress base = entry->media_address;
  const std::shared_ptr<nat::SharedTurnClient>& client = relay->second;
  if (!client->relayed_for_base(base)) return std::optional<IcePlan>{};
  auto created = session::ice_agent_create(*entry->ice, base, entry->ice->mapped_address, now);
  if (!created) return make_unexpected(created.error());
  auto agent = std::make_unique<nat::IceAgent>(std::move(created->agent));
  if (!agent->add_relay(created->stream, 1, base, client, now)) return std::optional<IcePlan>{};
  auto credentials = nat::IceCredentials::parse_local(entry->ice->ufrag, entry->ice->password.text());
  if (!credentials) return std::optional<IcePlan>{};
  std::array<uint8_t, 32> seed = engine.media.media_entropy.draw();
  crypto::Entropy generator(seed);
  secure_wipe(seed.data(), seed.size());
  session::fill_transaction_ids(*agent, generator);
  IcePlan::Full full{std::move(agent), std::move(generator), created->stream, std::move(*credentials),
                     client->uses_stream() ? std::optional<SocketAddress>(base) : std::nullopt};
  return std::optional<IcePlan>{IcePlan{std::move(full)}};
}

}  // namespace tovrek::engine
