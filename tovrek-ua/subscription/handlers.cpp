// The subscription usage's handlers. No SUBSCRIBE is sent yet: the events
// are handed back and the timers' handlers do nothing.
#include "tovrek-ua/agent/agent.hpp"

namespace tovrek::ua {

Agent::Passed Agent::on_subscription_event(core::EndpointEvent event, Instant /*now*/) { return event; }
void Agent::on_subscription_terminated(SubscriptionHandle /*subscription*/, SubscriptionEndReason /*reason*/,
                                       std::optional<core::StatusCode> /*status*/,
                                       std::optional<core::RawMessage> /*response*/) {}
void Agent::on_subscribe_response(SubscriptionHandle /*subscription*/, SubscriptionEndReason /*reason*/,
                                  std::optional<core::StatusCode> /*status*/,
                                  std::optional<core::RawMessage> /*response*/, Instant /*now*/) {}
void Agent::resubscribe(SubscriptionHandle /*subscription*/, Instant /*now*/) {}
void Agent::send_subscribe(SubscriptionHandle /*subscription*/, Instant /*now*/) {}
void Agent::sweep_subscription_failures(Instant /*now*/) {}

}  // namespace tovrek::ua
