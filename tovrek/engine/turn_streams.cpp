/*
 * Takes bytes read from a stream socket to a TURN server, finds the ICE agent whose relay accepts
 * them, then cuts whole messages out of that agent's buffer and hands each one to the agent that
 * owns it. Agents live in two places: plans for calls still being set up, and running media
 * sessions, which must be locked before use. The agent that buffers the bytes need not own every
 * message in them, so ownership is decided afresh per message. Transaction ids are topped up
 * before a running session's agent works, and its events are applied afterwards under the same
 * lock.
 */
#include "tovrek/engine/turn_streams.hpp"

#include <algorithm>

#include "tovrek/engine/stun_path.hpp"

namespace tovrek::engine {

using session::IcePlan;
using session::MediaSession;
using session::SessionIce;
using session::apply_ice_events;
using session::fill_transaction_ids;

namespace {

// The servers the agent relays through; only stream relays take stream bytes.
std::vector<SocketAddress> relay_servers(const nat::IceAgent& agent) {
  // Lists each server once even when several relays share it, so callers neither offer the same
  // bytes twice nor report one closure twice.
  std::vector<SocketAddress> out;
  for (const nat::RelayReport& r : agent.relays_report())
    if (std::find(out.begin(), out.end(), r.server) == out.end()) out.push_back(r.server);
  return out;
}

// Who took the bytes: a pending agent (by call) or a session, and the relay's server.
struct StreamTaker {
  // Exactly one of pending and session is set; the drain loop tests pending first and otherwise
  // dereferences session.
  std::optional<uint32_t> pending;
  std::optional<CallSession> session;
  SocketAddress server;
};

// Passes on data only when the agent reported media whose offsets fit inside the message. Equal
// start and end pass the check and give an empty datagram.
void apply_relayed_data(MediaSession& s, const nat::ReceiveOutcome& got, Bytes& message, Instant now) {
  if (got.kind != nat::ReceiveOutcome::Kind::Media || got.start > got.end || got.end > message.size()) return;
  auto* full = std::get_if<SessionIce::Full>(&s.ice.value);
  if (!full) return;
  // The relayed peer's datagram, as if received from it.
  const auto pair = full->agent->component_pair(full->stream, got.component);
  // Without a pair for the component, the negotiated remote address stands in as the sender.
  const SocketAddress from = pair ? pair->remote : s.negotiated.remote_address;
  (void)session::dispatch_datagram(s, std::span<uint8_t>(message).subspan(got.start, got.end - got.start), from, now);
}

}  // namespace

// The caller must hold the session's lock. Events are applied even when the agent returns an
// error, so state changes made before the failure still reach the session.
Result<bool, nat::TurnStreamError> next_turn_stream_message(MediaSession& s, const SocketAddress& server, Bytes& out,
                                                            Instant now) {
  auto* full = std::get_if<SessionIce::Full>(&s.ice.value);
  if (!full || !full->agent || !s.route.local_address) return false;
  fill_transaction_ids(*full->agent, full->generator);
  auto next = full->agent->next_turn_stream_message(*s.route.local_address, server, out, now);
  apply_ice_events(s);
  return next;
}

void handle_turn_stream_message(MediaSession& s, const SocketAddress& server, Bytes& message, Instant now) {
  auto* full = std::get_if<SessionIce::Full>(&s.ice.value);
  if (!full || !full->agent || !s.route.local_address) return;
  fill_transaction_ids(*full->agent, full->generator);
  const nat::ReceiveOutcome got = full->agent->handle_turn_stream_message(*s.route.local_address, server, message, now);
  // Events go first, so the pair lookup and dispatch below see the session as this message left
  // it.
  apply_ice_events(s);
  apply_relayed_data(s, got, message, now);
}

// Works in two stages: the bytes are appended to one agent, then whole messages are drained until
// none waits. NotTaken means no agent accepted the bytes and nothing was handled.
Result<TurnStreamTaken, nat::TurnStreamError> Engine::turn_stream_receive(const SocketAddress& socket, ByteSpan bytes,
                                                                          Instant now) {
  std::optional<StreamTaker> taker;
  // Pending plans are asked before sessions, and the search stops at the first taker, so one read
  // never lands in two agents' buffers.
  for (auto& [call, plan] : media.ice_plans) {
    auto* full = std::get_if<IcePlan::Full>(&plan.value);
    if (!full || !full->agent || plan_socket(*this, call, plan) != socket) continue;
    fill_transaction_ids(*full->agent, full->generator);
    for (const SocketAddress& server : relay_servers(*full->agent))
      if (full->agent->turn_stream_append(socket, server, bytes)) {
        taker = StreamTaker{call, std::nullopt, server};
        break;
      }
    if (taker) break;
  }
  if (!taker) {
    for (const CallSession& cs : sessions_on_socket(*this, socket)) {
      // The guard ends with each pass, also on break, so no session is still locked when the drain
      // loop takes its own locks.
      MediaSession::Guard s = MediaSession::lock(*cs.session);
      auto* full = std::get_if<SessionIce::Full>(&s->ice.value);
      if (!full || !full->agent) continue;
      for (const SocketAddress& server : relay_servers(*full->agent))
        if (full->agent->turn_stream_append(socket, server, bytes)) {
          taker = StreamTaker{std::nullopt, cs, server};
          break;
        }
      if (taker) break;
    }
  }
  if (!taker) return TurnStreamTaken::NotTaken;

  for (;;) {
    Bytes message;
    Result<bool, nat::TurnStreamError> next = false;
    if (taker->pending) {
      // The plan is looked up by call for each message rather than kept as a pointer while
      // messages are being handled. A plan that has gone ends the drain.
      auto it = media.ice_plans.find(*taker->pending);
      if (it == media.ice_plans.end()) break;
      auto& full = std::get<IcePlan::Full>(it->second.value);
      next = full.agent->next_turn_stream_message(socket, taker->server, message, now);
    } else {
      // The lock covers only the fetch. The owner locked further down may be this same session,
      // and holding the guard until then would lock it twice.
      MediaSession::Guard s = MediaSession::lock(*taker->session->session);
      next = next_turn_stream_message(*s, taker->server, message, now);
    }
    // Messages handled before the error stay handled; only the rest of the drain is abandoned.
    if (!next) return make_unexpected(next.error());
    if (!*next) break;

    StunOwner owner = stun_owner(socket, taker->server, message);
    // A message nobody else owns came from the taker's own server: its relay's.
    if (std::holds_alternative<StunOwner::None>(owner.value)) {
      if (taker->session)
        owner = StunOwner{StunOwner::Session{taker->session->call, taker->session->session}};
      else
        owner = StunOwner{StunOwner::PendingIce{}};
    }
    // The owner may be a different session from the taker, so the lock is taken on the owner found
    // here.
    if (auto* session = std::get_if<StunOwner::Session>(&owner.value)) {
      MediaSession::Guard s = MediaSession::lock(*session->session);
      handle_turn_stream_message(*s, taker->server, message, now);
      continue;
    }
    // The first pending agent relaying through that server that owns the
    // message, else the first relaying through it at all.
    IcePlan::Full* chosen = nullptr;
    IcePlan::Full* first_relaying = nullptr;
    for (auto& [call, plan] : media.ice_plans) {
      auto* full = std::get_if<IcePlan::Full>(&plan.value);
      if (!full || !full->agent || plan_socket(*this, call, plan) != socket) continue;
      const auto servers = relay_servers(*full->agent);
      if (std::find(servers.begin(), servers.end(), taker->server) == servers.end()) continue;
      // Remembered as the fallback while the search goes on for a plan that really owns the
      // message.
      if (!first_relaying) first_relaying = full;
      if (plan_owns_datagram(plan, socket, taker->server, message)) {
        chosen = full;
        break;
      }
    }
    if (!chosen) chosen = first_relaying;
    // With no pending agent relaying through the server, this message is dropped and the drain
    // moves on to the next.
    if (!chosen) continue;
    // The outcome of the call below is ignored, since a pending plan has no media session here to
    // receive relayed data.
    fill_transaction_ids(*chosen->agent, chosen->generator);
    (void)chosen->agent->handle_turn_stream_message(socket, taker->server, message, now);
  }
  return TurnStreamTaken::Done;
}

// Unlike received bytes, a closure concerns every agent on the socket, so neither loop stops at
// the first match. Each agent is told once per server it relays through.
void Engine::turn_stream_closed(const SocketAddress& socket, Instant now) {
  for (auto& [call, plan] : media.ice_plans) {
    auto* full = std::get_if<IcePlan::Full>(&plan.value);
    if (!full || !full->agent || plan_socket(*this, call, plan) != socket) continue;
    for (const SocketAddress& server : relay_servers(*full->agent))
      full->agent->turn_stream_closed(socket, server, now);
  }
  for (const CallSession& cs : sessions_on_socket(*this, socket)) {
    MediaSession::Guard s = MediaSession::lock(*cs.session);
    if (auto* full = std::get_if<SessionIce::Full>(&s->ice.value); full && full->agent)
      for (const SocketAddress& server : relay_servers(*full->agent))
        full->agent->turn_stream_closed(socket, server, now);
    // Applied under the same guard, so the session reacts to the lost relay before another thread
    // can lock it.
    apply_ice_events(*s);
  }
}

// Asks about running sessions only; pending ICE plans on the socket do not count.
bool Engine::media_uses_socket(const SocketAddress& socket) { return !sessions_on_socket(*this, socket).empty(); }

}  // namespace tovrek::engine
