// Stack::poll_event: the round of events a poll hands the host, and what
// the stack settles itself on the way.
#include <set>
#include <utility>
#include <variant>

#include "tovrek/engine/network_poll.hpp"
#include "tovrek/engine/rtp_port_pool.hpp"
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

std::optional<Event> Stack::poll_event(Instant now) {
  for (;;) {
    if (!polled_.empty()) {
      Event event = std::move(polled_.front());
      polled_.pop_front();
      return event;
    }
    switch (poll_phase_) {
      case PollPhase::Start:
        poll_phase_ = PollPhase::Failures;
        if (start()) return Event{Started{}};
        break;
      case PollPhase::Failures:
        poll_phase_ = PollPhase::Engine;
        for (TransportFailureRecord& record : transport_failures_)
          polled_.push_back(Event{TransportFailed{std::move(record)}});
        transport_failures_.clear();
        break;
      case PollPhase::Engine:
        if (std::optional<Event> event = poll_engine_event(now)) return event;
        poll_phase_ = PollPhase::Network;
        break;
      case PollPhase::Network:
        poll_phase_ = PollPhase::Done;
        queue_nat_events(now);
        break;
      case PollPhase::Done:
        poll_phase_ = PollPhase::Start;
        return std::nullopt;
    }
  }
}

std::optional<Event> Stack::poll_engine_event(Instant now) {
  for (;;) {
    // Reserved ports whose call is gone go back to the pool, checked before
    // each step as the calls' media changes with every agent event.
    engine::rtp_port_pool_sweep(engine_);
    engine::EngineStepItem item = engine::engine_event_step(engine_, agent_, now);
    if (auto* media = std::get_if<engine::EngineStepItem::Media>(&item.value)) {
      MediaEvent event{media->call, std::move(media->event), nullptr};
      if (std::holds_alternative<engine::MediaEvent::Started>(event.event.value))
        event.session = engine::media_sessions_get(engine_, event.call).lock();
      return Event{std::move(event)};
    }
    auto* agent = std::get_if<engine::EngineStepItem::Agent>(&item.value);
    if (agent == nullptr) return std::nullopt;
    if (settles_itself(agent->event)) continue;
    return Event{AgentEvent{std::move(agent->event)}};
  }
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
    return agent_.call_is_incoming(reoffer->call) == 0 && engine_answers_offers(engine_, reoffer->call);
  return false;
}

void Stack::queue_nat_events(Instant now) {
  if (!nat_) return;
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
      polled_.push_back(Event{std::move(out)});
    } else if (auto* relay = std::get_if<engine::RelayOutcome>(&report.value)) {
      polled_.push_back(Event{RelayReport{std::move(*relay)}});
    } else if (const auto* stream = std::get_if<engine::TurnStreamRequest>(&report.value)) {
      TurnStream out{*stream, std::nullopt, std::nullopt};
      if (network.turn) {
        out.server = network.turn->server();
        out.transport = network.turn->transport();
      }
      polled_.push_back(Event{std::move(out)});
    }
  }
}

std::optional<engine::FarewellQueues> Stack::take_farewells() {
  engine::FarewellQueues& queues = engine_.farewells;
  if (queues.datagrams.empty() && queues.streams.empty()) return std::nullopt;
  return std::exchange(queues, engine::FarewellQueues{});
}

}  // namespace tovrek::stack
