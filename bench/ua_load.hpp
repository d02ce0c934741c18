#pragma once
// An agent with a fixed seed, bound to one UDP transport, optionally loaded
// with accounts, subscriptions and calls whose timers are armed far ahead.
#include <array>
#include <string>

#include "testing/agent_internals.hpp"
#include "tovrek-ua/agent/agent.hpp"
#include "tovrek-ua/agent/usage_context.hpp"
#include "tovrek-ua/call/call_records.hpp"
#include "tovrek-ua/call/call_usage.hpp"
#include "tovrek-ua/keepalive/keepalive_usage.hpp"
#include "tovrek-ua/registration/records.hpp"
#include "tovrek-ua/subscription/records.hpp"
#include "tovrek-ua/timers/session_refresh.hpp"

namespace tovrek::bench {
using tovrek::ua::testing::AgentInternals;

inline const SocketAddress kLocal = *SocketAddress::parse("127.0.0.1:5060");
inline const SocketAddress kFar = *SocketAddress::parse("192.0.2.9:5080");
inline constexpr Instant kStart = Instant::from_millis(1000);

inline ua::Agent bound_agent() {
  std::array<uint8_t, 32> entropy{};
  entropy[0] = 11;
  ua::Agent a = std::move(*ua::Agent::create(core::EndpointConfig{}, ByteSpan(entropy.data(), entropy.size())));
  (void)a.receive(core::transport_input::Bound{kLocal, std::nullopt, 1, core::Transport::Udp}, kStart);
  return a;
}

// `accounts` accounts registering with keep-alives, `subscriptions`
// subscriptions and `calls` calls with session timers, all due `ahead` on
// (an hour unless a benchmark's clock runs further than that).
inline void load(ua::Agent& a, uint32_t accounts, uint32_t subscriptions, uint32_t calls,
                 Duration ahead = Duration::from_secs(3600)) {
  const Instant later = kStart + ahead;
  ua::UsageContext ctx = a.context();
  for (uint32_t i = 0; i < accounts; ++i) {
    ua::AccountConfig acc(*core::Uri::parse("sip:load@example.com"), *core::Uri::parse("sip:load@127.0.0.1"));
    acc.destination = kFar;
    acc.transport = 1;
    a.accounts().emplace(i, acc);
    AgentInternals::registrations(a).table().emplace(i, ua::RegistrationRecord{});
    AgentInternals::registrations(a).set_timer(ctx, i, later + Duration::from_millis(i));
    AgentInternals::keepalives(a).schedule(i, later + Duration::from_millis(i), Duration::from_secs(25));
  }
  for (uint32_t i = 0; i < subscriptions; ++i) {
    AgentInternals::subscriptions(a).table().emplace(
        i, ua::SubscriptionRecord(ua::SubscribeRequest::make(*core::Uri::parse("sip:watched@example.com"), "dialog")));
    AgentInternals::subscriptions(a).set_expiry(i, later + Duration::from_millis(i));
    AgentInternals::subscriptions(a).set_send(i, later + Duration::from_millis(i), 1);
  }
  for (uint32_t i = 0; i < calls; ++i) {
    AgentInternals::calls(a).tables().calls.emplace(i, ua::CallRecord{});
    AgentInternals::calls(a).session_refresh().set_session_timer(
        i, ua::SessionTimer{Duration::from_secs(1800), std::nullopt, ua::Refresher::ThisEnd, false},
        later + Duration::from_millis(i));
  }
}

}  // namespace tovrek::bench
