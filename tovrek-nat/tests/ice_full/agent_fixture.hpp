#pragma once
// Small builders for agent tests: credentials, descriptions and candidates put
// into the agent's record through its test seam, so the check list can be studied without
// running gathering.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tovrek-nat/ice/full/agent.hpp"
#include "tovrek-nat/tests/ice_full/agent_access.hpp"
#include "tovrek-nat/tests/turn/fixture.hpp"

namespace tovrek::nat::test {

inline IceCredentials local_creds() { return *IceCredentials::parse_local("locl", "localpasswordlocalpassword"); }

inline RemoteIceDescription description(std::vector<SdpCandidate> candidates = {}, std::string ufrag = "peer",
                                        std::string pwd = "peerpasswordpeerpassword") {
  RemoteIceDescription d;
  d.ufrag = std::move(ufrag);
  d.pwd = SecretBytes(std::string_view(pwd));
  d.candidates = std::move(candidates);
  return d;
}

inline SdpCandidate remote(const char* address, uint32_t priority, uint16_t component = 1,
                           std::string foundation = "r1", CandidateType kind = CandidateType::Host) {
  return SdpCandidate{.foundation = std::move(foundation),
                      .component = component,
                      .priority = priority,
                      .address = addr(address),
                      .kind = kind,
                      .related_address = std::nullopt};
}

inline IceAgent make_agent(IceConfig config = {}, IceRole role = IceRole::Controlling) {
  auto agent = IceAgent::create(std::move(config), local_creds(), role, 0x1122334455667788);
  EXPECT_TRUE(agent.has_value());
  return std::move(*agent);
}

// Adds a stream over the given component 1 addresses.
inline size_t stream_of(IceAgent& agent, std::vector<HostAddress> addresses) {
  auto s = agent.add_stream(addresses);
  EXPECT_TRUE(s.has_value());
  return *s;
}

// A local candidate put into the record as gathering would make it.
inline size_t add_local(IceAgent& agent, size_t stream, uint16_t component, CandidateType kind, const char* address,
                        const char* base = nullptr, uint16_t local_preference = 65535) {
  SocketAddress a = addr(address);
  SocketAddress b = base ? addr(base) : a;
  std::optional<IpAddress> server;
  if (kind == CandidateType::ServerReflexive) server = IpAddress::parse("192.0.2.200");
  LocalCandidate c{.relay = std::nullopt,
                   .foundation = lookup_foundation(record(agent).foundations, FoundationKey{kind, b.ip(), server, 0}),
                   .address = a,
                   .related_address = kind == CandidateType::Host ? std::nullopt : std::optional(b),
                   .priority = candidate_priority(kind, local_preference, component),
                   .component = component,
                   .kind = kind,
                   .base = b,
                   .socket = b,
                   .stream = stream,
                   .local_preference = local_preference};
  IceAgentBuilder(agent).local_candidate(c);
  return record(agent).local_candidate_list.size() - 1;
}

inline std::vector<PairState> states(const IceAgent& agent) {
  std::vector<PairState> out;
  for (const CandidatePair& p : record(agent).check_list) out.push_back(p.state);
  return out;
}

}  // namespace tovrek::nat::test
