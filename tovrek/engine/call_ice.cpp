/*
 * Builds a call's ICE description and the agent behind it, and decides who owns the attempt's TURN
 * client at each step. ice_prepare moves the client out of `attempt.turn` into a plan, either
 * inside a new agent or parked. The plan then goes to ice_plan_install once the message was taken,
 * or to ice_plan_release otherwise; both empty it, so a release that follows an install finds no
 * plan. Bytes for the network are not sent here but queued on `engine.farewells`, as datagrams or
 * for a TCP stream.
 */
#include "tovrek/engine/call_ice.hpp"

#include <array>

#include "tovrek-base/secret.hpp"
#include "tovrek-nat/ice/sdp_attributes.hpp"
#include "tovrek/engine/engine.hpp"
#include "tovrek/session/ice_setup.hpp"
#include "tovrek/session/media_flow.hpp"

namespace tovrek::engine {

using session::IceAttempt;
using session::IceDescription;
using session::IcePlan;
using session::IcePolicy;
using session::MediaError;
using session::MediaTables;
using session::TurnRelayHandoff;

namespace {

// Takes the first 8 of the 32 drawn bytes, highest first: 01 02 03 04 05 06 07 08 gives
// 0x0102030405060708. The whole buffer is wiped, the 24 unused bytes included.
uint64_t draw_tie_breaker(crypto::Entropy& generator) {
  std::array<uint8_t, 32> bytes = generator.draw();
  uint64_t value = 0;
  for (size_t i = 0; i < 8; ++i) value = (value << 8) | bytes[i];
  secure_wipe(bytes.data(), bytes.size());
  return value;
}

// `candidates`, `mapped_address` and `lite` are left to the caller, because the candidates come
// from an agent that is itself created from this description.
IceDescription fresh_description(nat::IceCredentials credentials, uint64_t tie_breaker, bool controlled) {
  IceDescription d;
  d.ufrag = credentials.ufrag;
  d.password = credentials.pwd;
  d.tie_breaker = tie_breaker;
  d.controlled = controlled ? 1 : 0;
  return d;
}

// Compares the address family alone: two IPv4 or two IPv6 addresses fit, a mixed pair does not.
bool relay_family_fits(const SocketAddress& a, const SocketAddress& b) { return a.ip().is_v4() == b.ip().is_v4(); }

// Drains the client until it has nothing more to send. The packets own their bytes, so the relay
// may be destroyed right afterwards.
void queue_relay_sends(Engine& engine, uint32_t call, TurnRelayHandoff& relay) {
  while (auto bytes = relay.client.poll_transmit()) {
    Farewell packet{call, std::move(*bytes), relay.server};
    if (relay.client.settings().stream)
      engine.farewells.streams.push_back({std::move(packet), core::Transport::Tcp});
    else
      engine.farewells.datagrams.push_back(std::move(packet));
  }
}


}  // namespace

// The transport is chosen for each transmit, so one list may mix datagrams and stream bytes.
void queue_call_transmits(Engine& engine, uint32_t call, std::vector<session::CallTransmit> sends) {
  for (session::CallTransmit& t : sends) {
    Farewell packet{call, std::move(t.bytes), t.destination};
    if (t.transport == session::kPacketTurnStream)
      engine.farewells.streams.push_back({std::move(packet), core::Transport::Tcp});
    else
      engine.farewells.datagrams.push_back(std::move(packet));
  }
}

void push_relay_return(MediaTables& tables, TurnRelayHandoff handoff) {
  tables.relay_returns.push_back(std::move(handoff));
  while (tables.relay_returns.size() > MediaTables::kMaxRelayReturns) tables.relay_returns.pop_front();
}

// The agent created here lives until the return and serves to name the candidates; no plan comes
// out of this path. `call` is read only with `existing_call`, so a call not yet made may pass 0.
Result<std::optional<IceDescription>, MediaError> ice_description_for_call(MediaTables& tables, bool existing_call,
                                                                          uint32_t call, IcePolicy policy,
                                                                          const SocketAddress& media_address,
                                                                          const std::optional<SocketAddress>& mapped,
                                                                          bool controlling, Instant now) {
  // An empty optional inside a successful result: no ICE is not an error, and callers must test
  // both levels.
  if (policy == IcePolicy::Off) return std::optional<IceDescription>{};
  // Returned as filed, before anything is drawn, even if the addresses passed now differ. New
  // credentials here would look like an ICE restart to the far end.
  if (existing_call)
    if (const session::CallEntry* entry = tables.call_entry(call); entry && entry->ice) return entry->ice;
  auto credentials = session::ice_credentials_generate(tables.media_entropy);
  if (!credentials) return make_unexpected(credentials.error());
  const uint64_t tie_breaker = draw_tie_breaker(tables.media_entropy);
  const bool lite = policy == IcePolicy::Lite;
  // A lite end answers checks at its public address when it knows one.
  IceDescription d = fresh_description(*credentials, tie_breaker, lite || !controlling);
  const SocketAddress host = lite && mapped ? *mapped : media_address;
  // A lite agent gets no separate mapped address, since a known one is already its host address.
  auto created = session::ice_agent_create(d, host, lite ? std::nullopt : mapped, now);
  if (!created) return make_unexpected(created.error());
  d.candidates = created->agent.local_candidates(created->stream);
  d.mapped_address = mapped;
  d.lite = lite ? 1 : 0;
  return std::optional<IceDescription>{std::move(d)};
}

// Without a TURN client this yields a description and no plan. With one, the client either relays
// for a new agent or is parked beside a description made without it.
Result<std::optional<IceDescription>, MediaError> ice_prepare(MediaTables& tables, bool existing_call, uint32_t call,
                                                             IcePolicy policy, const SocketAddress& media_address,
                                                             const std::optional<SocketAddress>& mapped,
                                                             IceAttempt& attempt, bool controlling, Instant now) {
  if (!attempt.turn)
    return ice_description_for_call(tables, existing_call, call, policy, media_address, mapped, controlling, now);
  const session::CallEntry* entry = existing_call ? tables.call_entry(call) : nullptr;
  const auto& relayed = attempt.turn->client.relayed_addresses();
  // An entry that has a description keeps its credentials, so no new agent is made for it. The
  // client must also have been given a relayed address, of the media address's family: an IPv4
  // relay is not used for IPv6 media.
  const bool relay_now = policy != IcePolicy::Off && policy != IcePolicy::Lite && !(entry && entry->ice) &&
                         !relayed.empty() && relay_family_fits(relayed.front(), media_address);
  if (!relay_now) {
    auto d = ice_description_for_call(tables, existing_call, call, policy, media_address, mapped, controlling, now);
    // On this failure the client is still in `attempt.turn`, where ice_plan_release finds it.
    if (!d) return d;
    attempt.plan = IcePlan{IcePlan::ParkedTurnClient{std::move(*attempt.turn)}};
    // A moved-from optional still counts as filled; without the reset ice_plan_release would hand
    // back an emptied client as well.
    attempt.turn.reset();
    return d;
  }
  auto credentials = session::ice_credentials_generate(tables.media_entropy);
  if (!credentials) return make_unexpected(credentials.error());
  IceDescription d = fresh_description(*credentials, draw_tie_breaker(tables.media_entropy), !controlling);
  auto created = session::ice_agent_create(d, media_address, mapped, now);
  if (!created) return make_unexpected(created.error());
  auto agent = std::make_unique<nat::IceAgent>(std::move(created->agent));
  TurnRelayHandoff relay = std::move(*attempt.turn);
  attempt.turn.reset();
  // Read now, because the client is moved into the agent on the next step and its settings are
  // needed for the plan.
  const bool stream = relay.client.settings().stream;
  if (auto added = agent->add_relay_shared(created->stream, 1, media_address, relay.server, std::move(relay.client), now);
      !added)
    return make_unexpected(MediaError::ice(added.error()));
  // The agent gets a generator of its own, which travels with it in the plan. The seed would
  // reproduce everything that generator draws, so it is wiped once used.
  std::array<uint8_t, 32> seed = tables.media_entropy.draw();
  crypto::Entropy generator(seed);
  secure_wipe(seed.data(), seed.size());
  session::fill_transaction_ids(*agent, generator);
  // Listed after the relay was added, so that the relay is in place when the agent names its
  // candidates.
  d.candidates = agent->local_candidates(created->stream);
  d.mapped_address = mapped;
  IcePlan::Full full{std::move(agent), std::move(generator), created->stream, std::move(*credentials),
                     stream ? std::optional<SocketAddress>(media_address) : std::nullopt};
  attempt.plan = IcePlan{std::move(full)};
  return std::optional<IceDescription>{std::move(d)};
}

// The plan is taken out and reset first, so the attempt's closing release cannot dispose of it a
// second time.
void ice_plan_install(Engine& engine, uint32_t call, IceAttempt& attempt, Instant now) {
  if (!attempt.plan) return;
  IcePlan plan = std::move(*attempt.plan);
  attempt.plan.reset();
  if (auto* parked = std::get_if<IcePlan::ParkedTurnClient>(&plan.value)) {
    (void)parked->client.client.release(now);
    // The client is destroyed with `plan` on return, so what its release produced has to be queued
    // before that.
    queue_relay_sends(engine, call, parked->client);
    return;
  }
  if (auto* full = std::get_if<IcePlan::Full>(&plan.value)) {
    auto relays = full->agent->relay_clients();
    if (!relays.empty()) engine.media.call_relays.insert_or_assign(call, relays.front());
  }
  // The older plan is taken out and retired before the new one is filed; overwriting it in place
  // would lose what it still has to send.
  if (auto old = engine.media.ice_plans.find(call); old != engine.media.ice_plans.end()) {
    IcePlan retired = std::move(old->second);
    engine.media.ice_plans.erase(old);
    ice_plan_retire(engine, call, std::move(retired), now);
  }
  engine.media.ice_plans.insert_or_assign(call, std::move(plan));
}

// May run on an attempt that is already empty: each part is reset once handed over. A lite plan
// holds no relay and is just dropped.
void ice_plan_release(MediaTables& tables, IceAttempt& attempt) {
  if (attempt.turn) push_relay_return(tables, std::move(*attempt.turn));
  attempt.turn.reset();
  if (!attempt.plan) return;
  IcePlan plan = std::move(*attempt.plan);
  attempt.plan.reset();
  if (auto* parked = std::get_if<IcePlan::ParkedTurnClient>(&plan.value)) {
    push_relay_return(tables, std::move(parked->client));
  } else if (auto* full = std::get_if<IcePlan::Full>(&plan.value)) {
    // Set for a stream relay only; a datagram relay goes back with an empty local address.
    const SocketAddress local = full->relay_local.value_or(SocketAddress{});
    for (auto& [server, client] : nat::IceAgent::into_relays(std::move(*full->agent)))
      push_relay_return(tables, TurnRelayHandoff{std::move(client), local, server});
  }
}

// Wraps the plan as a session's ICE, so that the session's own code can say what is left to send.
// A parked plan returns without queueing anything.
void ice_plan_retire(Engine& engine, uint32_t call, IcePlan plan, Instant now) {
  session::SessionIce ice;
  if (auto* full = std::get_if<IcePlan::Full>(&plan.value))
    ice.value = session::SessionIce::Full{std::move(full->agent), std::move(full->generator), full->stream};
  else if (auto* lite = std::get_if<IcePlan::Lite>(&plan.value))
    ice = session::lite_session_ice(std::move(lite->responder), lite->local);
  else
    return;
  queue_call_transmits(engine, call, session::media_ice_adopt_relays(ice, now));
}

// Serves offers too: with a null `offer` the attributes go in unconditionally. Of sections with
// ports 0 and 40000, the second gets them; sections after the first active one get none.
void add_ice_answer_attributes(core::sdp::SessionDescription& description, const std::optional<IceDescription>& ice,
                               const core::sdp::SessionDescription* offer) {
  if (!ice) return;
  if (offer) {
    bool offered = false;
    // One section of the offer naming ICE, by itself or through the session level, is enough.
    for (const auto& m : offer->media) offered = offered || nat::parse_ice_session_attributes(*offer, m).has_value();
    if (!offered) return;
  }
  for (auto& m : description.media) {
    if (m.port == 0) continue;
    auto credentials = nat::IceCredentials::parse_local(ice->ufrag, ice->password.text());
    if (!credentials) return;
    nat::write_ice_credentials(m, *credentials, ice->candidates);
    if (ice->lite)
      nat::write_ice_lite(description);
    else
      nat::write_ice_pacing(description, Duration::from_millis(50));
    return;
  }
}

}  // namespace tovrek::engine
