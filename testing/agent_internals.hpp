#pragma once
// The agent's usages, for the tests, benchmarks and fuzz targets that inspect
// or drive one directly. The library reaches a usage only through the
// agent's views; this is the one route in, and only tests, benchmarks and
// fuzz targets include it. A caller that uses a usage includes its header.
#include "tovrek-ua/agent/agent.hpp"

namespace tovrek::ua::testing {

struct AgentInternals {
  static CallUsage& calls(Agent& agent) { return agent.calls(); }
  static const CallUsage& calls(const Agent& agent) { return agent.calls(); }
  static RegistrationUsage& registrations(Agent& agent) { return agent.registrations(); }
  static const RegistrationUsage& registrations(const Agent& agent) { return agent.registrations(); }
  static ProbeUsage& probes(Agent& agent) { return agent.probes(); }
  static const ProbeUsage& probes(const Agent& agent) { return agent.probes(); }
  static AnnounceUsage& announcements(Agent& agent) { return agent.announcements(); }
  static const AnnounceUsage& announcements(const Agent& agent) { return agent.announcements(); }
  static FlowUsage& flows(Agent& agent) { return agent.flows(); }
  static const FlowUsage& flows(const Agent& agent) { return agent.flows(); }
  static WebSocketUsage& websocket(Agent& agent) { return agent.websocket(); }
  static const WebSocketUsage& websocket(const Agent& agent) { return agent.websocket(); }
  static LocateUsage& locations(Agent& agent) { return agent.locations(); }
  static const LocateUsage& locations(const Agent& agent) { return agent.locations(); }
  static LifecycleUsage& lifecycle(Agent& agent) { return agent.lifecycle(); }
  static const LifecycleUsage& lifecycle(const Agent& agent) { return agent.lifecycle(); }
  static VerificationUsage& verifications(Agent& agent) { return agent.verifications(); }
  static const VerificationUsage& verifications(const Agent& agent) { return agent.verifications(); }
  static KeepaliveUsage& keepalives(Agent& agent) { return agent.keepalives(); }
  static const KeepaliveUsage& keepalives(const Agent& agent) { return agent.keepalives(); }
  static MessageUsage& messages(Agent& agent) { return agent.messages(); }
  static const MessageUsage& messages(const Agent& agent) { return agent.messages(); }
  static PublicationUsage& publications(Agent& agent) { return agent.publications(); }
  static const PublicationUsage& publications(const Agent& agent) { return agent.publications(); }
  static SubscriptionUsage& subscriptions(Agent& agent) { return agent.subscriptions(); }
  static const SubscriptionUsage& subscriptions(const Agent& agent) { return agent.subscriptions(); }
  static TransferUsage& transfers(Agent& agent) { return agent.transfers(); }
  static const TransferUsage& transfers(const Agent& agent) { return agent.transfers(); }
};

}  // namespace tovrek::ua::testing
