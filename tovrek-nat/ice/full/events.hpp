#pragma once
// What the ICE agent hands its owner: datagrams to send (IceTransmit) and what
// happened (IceEvent). Both are owned records taken from first-in first-out
// queues.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tovrek-base/bytes.hpp"
#include "tovrek-base/net.hpp"
#include "tovrek-nat/ice/role.hpp"
#include "tovrek-nat/ice/sdp_attributes.hpp"

namespace tovrek::nat {

struct IceTransmit {
  Bytes bytes{};
  // The host address to send from, also for traffic through a relay.
  SocketAddress source{};
  // The peer, or the TURN server for relayed traffic.
  SocketAddress destination{};
  // The TURN server is reached over the TCP or TLS connection the host carries.
  bool via_stream = false;
  bool operator==(const IceTransmit&) const = default;
};

struct IceEvent {
  enum class Kind : uint8_t {
    PathSelected,   // stream, local, remote, local_type, remote_type, component
    GatheringDone,
    StreamFailed,   // stream
    Completed,
    Failed,
    ConsentLost,    // stream, component
    RoleChanged,    // role
  };
  Kind kind = Kind::GatheringDone;
  uint64_t stream = 0;
  // The selected valid pair's local candidate: the candidate of the mapped
  // address, so a path through a NAT shows its reflexive candidate.
  SocketAddress local{};
  SocketAddress remote{};
  CandidateType local_type = CandidateType::Host;
  CandidateType remote_type = CandidateType::Host;
  uint16_t component = 0;
  IceRole role = IceRole::Controlling;

  static IceEvent path_selected(uint64_t stream, SocketAddress local, SocketAddress remote, CandidateType local_type,
                                CandidateType remote_type, uint16_t component) {
    return {Kind::PathSelected, stream, local, remote, local_type, remote_type, component, IceRole::Controlling};
  }
  static IceEvent of(Kind kind) { return {.kind = kind}; }
  static IceEvent stream_failed(uint64_t stream) { return {.kind = Kind::StreamFailed, .stream = stream}; }
  static IceEvent consent_lost(uint64_t stream, uint16_t component) {
    return {.kind = Kind::ConsentLost, .stream = stream, .component = component};
  }
  static IceEvent role_changed(IceRole role) { return {.kind = Kind::RoleChanged, .role = role}; }
  bool operator==(const IceEvent&) const = default;
};

std::string to_string(const IceEvent& e);

}  // namespace tovrek::nat
