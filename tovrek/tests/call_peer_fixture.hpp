#pragma once
// An agent on the loopback host beside an engine, as a stack holds them,
// for calls' media against real peers.
#include <array>
#include <string>

#include "testing/loopback/agent_host.hpp"
#include "tovrek/engine/engine.hpp"

namespace tovrek::engine::testing {

struct CallPeerRig {
  explicit CallPeerRig(uint8_t tag)
      : agent(make_agent(tag)), host(agent), engine(session::default_codec_catalogue(), ByteSpan(media_seed(tag))) {}

  // An account whose requests go straight to `far` over UDP.
  ua::AccountId dialling_account(const SocketAddress& far) {
    ua::AccountConfig config(*core::Uri::parse("sip:alice@example.com"),
                             *core::Uri::parse("sip:alice@" + to_string(host.local())));
    config.destination = far;
    config.transport = 1;
    return agent.add_account(std::move(config));
  }
  // An account at the host's own address that takes calls from 127.0.0.1; its URI.
  std::string answering_account() {
    const std::string uri = "sip:agent@" + to_string(host.local());
    ua::AccountConfig config(*core::Uri::parse(uri), *core::Uri::parse(uri));
    config = std::move(config).add_trusted_peer(IpAddress::v4({127, 0, 0, 1}));
    agent.add_account(std::move(config));
    return uri;
  }

  ua::Agent agent;
  tovrek::testing::AgentHost host;
  Engine engine;

 private:
  static ua::Agent make_agent(uint8_t tag) {
    std::array<uint8_t, 32> entropy{};
    entropy[0] = tag;
    return std::move(
        *ua::Agent::create(tovrek::testing::unhurried_endpoint(), ByteSpan(entropy.data(), entropy.size())));
  }
  static std::array<uint8_t, 32> media_seed(uint8_t tag) { return {tag, 1, tag}; }
};

}  // namespace tovrek::engine::testing
