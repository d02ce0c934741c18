#pragma once
// An agent with a fixed seed, and the addresses and inputs its tests use.
// The agent is made in agent_fixture.cpp: a test that holds or calls one
// includes the agent's header itself.
#include <array>
#include <optional>
#include <string_view>

#include "tovrek-base/net.hpp"
#include "tovrek-base/result.hpp"
#include "tovrek-base/time.hpp"
#include "tovrek-core/endpoint/config.hpp"
#include "tovrek-ua/agent/account.hpp"
#include "tovrek-ua/error.hpp"
#include "tovrek-ua/ids.hpp"
#include "tovrek-ua/registration/registration_usage.hpp"

namespace tovrek::ua {
class Agent;
}  // namespace tovrek::ua

namespace tovrek::ua::testing {

inline SocketAddress sa(std::string_view text) { return *SocketAddress::parse(text); }

inline core::EndpointConfig config() { return core::EndpointConfig{}; }

Agent agent(const core::EndpointConfig& c = config());

inline constexpr Instant kStart = Instant::from_millis(1000);

// The registration usage's calls the tests make, each with its own context
// (agent_fixture.cpp, so that only a test that takes a context sees it).
Result<void, Error> send_register(Agent& a, AccountId id, bool remove, Instant now);
void set_registration_timer(Agent& a, AccountId id, std::optional<Instant> at);

// An account with an address of record and a contact and nothing else.
inline AccountConfig plain_account() {
  return AccountConfig(*core::Uri::parse("sip:alice@example.com"), *core::Uri::parse("sip:alice@127.0.0.1:5060"));
}

}  // namespace tovrek::ua::testing
