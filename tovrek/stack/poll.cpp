// Stack::poll_events: the one round a poll runs, everything due handed out
// in a fixed order, and what the stack settles itself on the way.
#include <set>
#include <utility>
#include <variant>

#include "tovrek-ua/agent/agent.hpp"
#include "tovrek-ua/call/call_commands.hpp"
#include "tovrek/engine/decision_lines.hpp"
#include "tovrek/engine/engine.hpp"
#include "tovrek/engine/guarded.hpp"
#include "tovrek/engine/network_poll.hpp"
#include "tovrek/engine/rtp_port_pool.hpp"
#include "tovrek/stack/call_reactions.hpp"
#include "tovrek/stack/media_recordings.hpp"
#include "tovrek/stack/stack.hpp"

namespace tovrek::stack {
namespace {

namespace ev = ua::event;

// Whether the engine answers the far end's offers of `call` itself: it runs
// the call's media.
bool engine_answers_offers(const engine::Engine& engine, uint32_t call) {
  auto entry = engine.media.media_calls.find(call);
  return entry != engine.media.media_calls.end() && entry->second.media_address.port() != 0;
}

// The local socket a mapping report is about and the address it learnt;
// none for the server list's own reports.
std::optional<std::pair<SocketAddress, std::optional<SocketAddress>>> mapping_of(const engine::NatEvent& report) {
  if (const auto* mapped = std::get_if<engine::NatEvent::Mapped>(&report.value))
    return std::pair{mapped->socket, std::optional{mapped->mapped}};
  if (const auto* moved = std::get_if<engine::NatEvent::Moved>(&report.value))
    return std::pair{moved->socket, std::optional{moved->mapped}};
  if (const auto* silent = std::get_if<engine::NatEvent::Unanswered>(&report.value))
    return std::pair{silent->socket, std::optional<SocketAddress>{}};
  return std::nullopt;
}

}  // namespace

void Stack::poll_events(Instant now, EventSink& sink) {
  handle_timeout(now);
  if (start()) sink.started();
  if (!transport_failures_.empty()) {
    for (TransportFailureRecord& record : transport_failures_) sink.transport_failed(record);
    transport_failures_.clear();
  }
  hand_out_engine_events(now, sink);
  if (nat_) hand_out_nat_events(now, sink);
  hand_out_farewells(sink);
  for (FinishedNetworkTest& done : step_network_tests(now)) sink.network_test(done);
}

void Stack::hand_out_engine_events(Instant now, EventSink& sink) {
  // Kept across the drain: most events ask nothing of the signalling.
  std::vector<engine::CallReaction> reactions;
  for (;;) {
    // Reserved ports whose call is gone go back to the pool, checked before
    // each event as the calls' media changes with every agent event.
    engine::rtp_port_pool_sweep(engine_);
    if (std::optional<session::CallMediaEvent> media = engine::next_media_event(engine_, now)) {
      std::shared_ptr<session::SharedMediaSession> session;
      if (std::holds_alternative<session::MediaEvent::Started>(media->event.value))
        session = engine::media_sessions_get(engine_, media->call_id).lock();
      sink.media_event(media->call_id, media->event, session);
      continue;
    }
    std::optional<ua::Event> event = agent_.pop_event();
    if (!event) break;
    const bool for_host = engine::take_agent_event(engine_, *event, agent_.endpoint(), reactions, now);
    if (!reactions.empty()) send_call_reactions(engine_, agent_, reactions, now);
    // Checked here, as most stacks record nothing and every event passes.
    if (!engine_.recording_sessions.empty()) send_recording_changes(engine_, agent_, *event, now);
    if (for_host) hand_out_agent_event(*event, sink);
  }
  engine::write_decision_lines(engine_, agent_.endpoint().decisions(), now);
}

void Stack::hand_out_agent_event(ua::Event& event, EventSink& sink) {
  static const AgentEventFacts kNothingMore;
  const auto* ended = event.get<ev::CallEnded>();
  const std::optional<uint32_t> ended_call = ended ? std::optional{ended->call} : std::nullopt;
  if (!settles_itself(event)) {
    const auto* incoming = event.get<ev::IncomingCall>();
    if (incoming && !incoming->identity)
      sink.agent_event(event, AgentEventFacts{call_identity(incoming->call), std::nullopt});
    else if (ended_call)
      sink.agent_event(event, AgentEventFacts{std::nullopt, call_dialog(*ended_call)});
    else
      sink.agent_event(event, kNothingMore);
  }
  // The mark goes with the call, once the host has heard of the end.
  if (ended_call) media_calls_.erase(*ended_call);
}

bool Stack::settles_itself(const ua::Event& event) {
  // Completes a network test's probe.
  if (const auto* probed = event.get<ev::ServerProbed>()) {
    network_tests_.probe_answered(*probed);
    return true;
  }
  // A placed call whose media this stack runs has its re-offers answered
  // without the host; one the application describes waits for the host's
  // answer, else the far end's offer would go unanswered.
  if (const auto* reoffer = event.get<ev::Reoffer>())
    return call_commands().call_is_incoming(reoffer->call) == 0 && engine_answers_offers(engine_, reoffer->call);
  return false;
}

void Stack::hand_out_nat_events(Instant now, EventSink& sink) {
  engine::NetworkSide& network = engine_.network;
  const std::set<SocketAddress> without_relay = network.call_turn_connections;
  std::vector<engine::NetworkReport> reports = engine::network_poll_reports(engine_);
  // A connection kept for calls that no call uses now is closed: it is no longer open.
  for (const SocketAddress& socket : without_relay)
    if (!network.call_turn_connections.contains(socket)) network.stack_turn_open.erase(socket);
  for (engine::NetworkReport& report : reports) {
    if (auto* nat = std::get_if<engine::NatEvent>(&report.value)) {
      NatReport out{std::move(*nat), std::nullopt, 0};
      if (auto mapping = mapping_of(out.report)) {
        const auto& [socket, learned] = *mapping;
        out.signalling_transport = nat_->signalling_transport(socket);
        if (out.signalling_transport && learned)
          out.accounts_moved = agent_.apply_signalling_mapping(*out.signalling_transport, socket, *learned, now);
      }
      sink.nat_report(out);
    } else if (auto* relay = std::get_if<engine::RelayOutcome>(&report.value)) {
      sink.relay_report(*relay);
    } else if (const auto* stream = std::get_if<engine::TurnStreamRequest>(&report.value)) {
      TurnStream out{*stream, std::nullopt, std::nullopt};
      if (network.turn) {
        out.server = network.turn->server();
        out.transport = network.turn->transport();
      }
      sink.turn_stream(out);
    }
  }
}

void Stack::hand_out_farewells(EventSink& sink) {
  engine::FarewellQueues& queues = engine_.farewells;
  if (queues.datagrams.empty() && queues.streams.empty()) return;
  engine::FarewellQueues taken = std::exchange(queues, engine::FarewellQueues{});
  sink.farewells(taken);
}

}  // namespace tovrek::stack
