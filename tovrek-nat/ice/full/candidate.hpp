#pragma once
// The candidates of a full ICE agent (RFC 8445): the host bases gathering starts
// from, the agent's own candidates and the peer's, their priorities and the
// foundation table that numbers them.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tovrek-base/net.hpp"
#include "tovrek-nat/ice/sdp_attributes.hpp"

namespace tovrek::nat {

// The high byte of a candidate priority.
uint8_t type_preference(CandidateType type);

// type preference × 2^24 + local preference × 2^8 + (256 − component).
uint32_t candidate_priority(CandidateType type, uint16_t local_preference, uint16_t component);

// `preference` − `subtrahend`, or 0 when that is negative or the subtrahend exceeds 65535.
uint16_t lower_preference(uint16_t preference, uint64_t subtrahend);

// The slots one host base needs below its own preference: one for the host
// candidate, one per STUN server, two per TURN server, at most 65535.
uint64_t preference_step(size_t stun_servers, size_t turn_servers);

// The local preference of the (k+1)-th host base of one stream and component:
// 65535 − k × step, 0 once that leaves 16 bits.
uint16_t host_local_preference(size_t k, size_t stun_servers, size_t turn_servers);

// One usable host address of a stream and component.
struct HostBase {
  SocketAddress address;
  size_t stream = 0;
  uint16_t component = 1;
  uint16_t local_preference = 65535;
  bool operator==(const HostBase&) const = default;
};

// One of the agent's own candidates; named by its position in the agent's list.
struct LocalCandidate {
  std::optional<size_t> relay;  // the agent's relay of a relayed candidate
  std::string foundation;
  SocketAddress address;
  std::optional<SocketAddress> related_address;
  uint32_t priority = 0;
  uint16_t component = 1;
  CandidateType kind = CandidateType::Host;
  SocketAddress base;    // the relayed address itself for a relayed candidate
  SocketAddress socket;  // the host base its traffic leaves from
  size_t stream = 0;
  uint16_t local_preference = 0;
  bool operator==(const LocalCandidate&) const = default;
};

// One of the peer's candidates.
struct RemoteCandidate {
  std::string foundation;
  SocketAddress address;
  std::optional<SocketAddress> related_address;
  uint32_t priority = 0;
  uint16_t component = 1;
  CandidateType kind = CandidateType::Host;
  size_t stream = 0;
  bool operator==(const RemoteCandidate&) const = default;
};

// What makes two candidates share a foundation.
struct FoundationKey {
  CandidateType kind = CandidateType::Host;
  IpAddress base;
  std::optional<IpAddress> server;
  uint8_t transport = 0;  // 1: learned through a TURN server over a TCP or TLS stream
  bool operator==(const FoundationKey&) const = default;
};

// The foundation of `key` in `table` ("1" for the first entry, ...); an unknown
// key is appended. Entries are never removed.
std::string lookup_foundation(std::vector<FoundationKey>& table, const FoundationKey& key);

// "~1", "~2", ...: the foundation of a peer-reflexive remote candidate. The
// counter is raised before use and saturates.
std::string next_prflx_foundation(uint32_t& counter);

}  // namespace tovrek::nat
