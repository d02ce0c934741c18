#pragma once
// The agent's usages as its holder keeps them. Only the agent's own
// construction, move and teardown include this: everything else reaches a
// usage through the agent's accessors and that usage's header.
#include "tovrek-ua/agent/agent.hpp"
#include "tovrek-ua/announce/announce_usage.hpp"
#include "tovrek-ua/call/call_usage.hpp"
#include "tovrek-ua/flow/flow_usage.hpp"
#include "tovrek-ua/keepalive/keepalive_usage.hpp"
#include "tovrek-ua/lifecycle/lifecycle_usage.hpp"
#include "tovrek-ua/locate/locate_usage.hpp"
#include "tovrek-ua/message/message_usage.hpp"
#include "tovrek-ua/probe/probe_usage.hpp"
#include "tovrek-ua/publish/publication_usage.hpp"
#include "tovrek-ua/registration/registration_usage.hpp"
#include "tovrek-ua/stir/verification_usage.hpp"
#include "tovrek-ua/subscription/subscription_usage.hpp"
#include "tovrek-ua/transfer/transfer_usage.hpp"
#include "tovrek-ua/websocket/websocket_usage.hpp"

namespace tovrek::ua {

// Built in this order and torn down in the reverse, as the agent's own
// members were.
struct HeldUsages::Set {
  RegistrationUsage registrations;
  ProbeUsage probes;
  AnnounceUsage announcements;
  FlowUsage connection_flows;
  KeepaliveUsage keepalives;
  WebSocketUsage websocket;
  LocateUsage locations;
  MessageUsage messages;
  SubscriptionUsage subscriptions;
  PublicationUsage publications;
  VerificationUsage verifications;
  LifecycleUsage lifecycle;
  CallUsage calls;
  TransferUsage transfers;
};

}  // namespace tovrek::ua
