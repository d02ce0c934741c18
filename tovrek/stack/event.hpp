#pragma once
// What a stack has to tell its host, handed to an EventSink one event at a
// time by Stack::poll_events: by the ids of the agent and the engine, never
// by the host's handles. The stack has already acted on each (a call's
// media on the agent's events, a network test on its probe's answer); what
// is left is for the host to learn, with what the stack knows beside it, so
// that the sink never has to ask the stack back.
#include <cstdint>
#include <memory>
#include <optional>

#include "tovrek-base/net.hpp"
#include "tovrek-core/endpoint/dialog_handle.hpp"
#include "tovrek-ua/event.hpp"
#include "tovrek-ua/call/identity.hpp"
#include "tovrek/engine/farewells.hpp"
#include "tovrek/engine/nat_mappings.hpp"
#include "tovrek/engine/network_side.hpp"
#include "tovrek/engine/turn_relays.hpp"
#include "tovrek/session/media_event.hpp"
#include "tovrek/stack/nat_side.hpp"
#include "tovrek/stack/network_tests.hpp"
#include "tovrek/stack/transport_failures.hpp"

namespace tovrek::session {
class SharedMediaSession;
}  // namespace tovrek::session

namespace tovrek::stack {

// What a STUN mapping or the server list learnt. A mapping of a signalling
// socket names its transport and, when it learnt an address, how many
// accounts moved their Contact to it.
struct NatReport {
  engine::NatEvent report;
  std::optional<uint32_t> signalling_transport;
  uint64_t accounts_moved = 0;
};

// A TURN connection the host is to open or close, with the TURN server's
// address and transport.
struct TurnStream {
  engine::TurnStreamRequest request;
  std::optional<SocketAddress> server;
  std::optional<engine::TurnTransport> transport;
};

// What the stack knows of an agent event that the event does not carry.
struct AgentEventFacts {
  // Who an incoming call is between, when its event names no one and the
  // agent can tell.
  std::optional<ua::CallIdentity> identity;
  // The dialog an ended call's first request built, while the agent keeps it.
  std::optional<core::DialogHandle> dialog;
};

// A network test that is over: what it learnt, and how its STUN socket
// stood as it ended (empty without one).
struct FinishedNetworkTest {
  NetworkTestRecord test;
  SocketNatStatus status;
};

// Takes the events of one poll round, in the order the stack hands them
// out. Each is passed by reference to where it lies, for the sink to move
// from; it is gone once the call returns.
class EventSink {
 public:
  // The first poll of the stack's life.
  virtual void started() = 0;
  // A close or failure the host reported for one of its transports.
  virtual void transport_failed(TransportFailureRecord& record) = 0;
  // One media event of a call whose media this stack runs; `session` is the
  // call's media session on a start while the session exists, else null.
  virtual void media_event(uint32_t call, session::MediaEvent& event,
                           const std::shared_ptr<session::SharedMediaSession>& session) = 0;
  // One event of the user agent, once the calls' media acted on it.
  virtual void agent_event(ua::Event& event, const AgentEventFacts& facts) = 0;
  virtual void nat_report(NatReport& report) = 0;
  // A relay allocated or lost.
  virtual void relay_report(engine::RelayOutcome& outcome) = 0;
  virtual void turn_stream(TurnStream& stream) = 0;
  // The goodbyes of ended calls queued since the last round; never empty.
  virtual void farewells(engine::FarewellQueues& queues) = 0;
  virtual void network_test(FinishedNetworkTest& test) = 0;

 protected:
  ~EventSink() = default;
};

}  // namespace tovrek::stack
