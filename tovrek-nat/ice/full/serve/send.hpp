#pragma once
// Where the agent sends a stream's media: the path of a stream and component,
// and why there is none.
#include <cstdint>
#include <string>

#include "tovrek-base/net.hpp"
#include "tovrek-nat/ice/sdp_attributes.hpp"
#include "tovrek-nat/turn/errors.hpp"

namespace tovrek::nat {

struct IcePath {
  // The host address to send from, also for a relayed path.
  SocketAddress source{};
  // The peer, or the TURN server of a relayed path.
  SocketAddress destination{};
  // The TURN server is reached over a stream the host carries.
  bool via_stream = false;
  bool operator==(const IcePath&) const = default;
};

struct SendError {
  enum class Kind : uint8_t { UnknownStream, NoPath, ConsentLost, Relay };
  Kind kind = Kind::NoPath;
  TurnSendError relay{};  // Relay: what the TURN client refused
  static SendError of(Kind kind) { return {.kind = kind}; }
  bool operator==(const SendError&) const = default;
};

std::string to_string(const SendError& e);

// The selected pair of a component as the peer sees it: the candidate of the
// mapped address (reflexive through a NAT) and the remote candidate.
struct ComponentPair {
  SocketAddress local{};
  CandidateType local_type = CandidateType::Host;
  SocketAddress remote{};
  CandidateType remote_type = CandidateType::Host;
  bool operator==(const ComponentPair&) const = default;
};

}  // namespace tovrek::nat
