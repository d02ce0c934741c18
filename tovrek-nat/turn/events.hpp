#pragma once
// What a TURN client reports to its owner (TurnEvent) and what it made of one
// message from the server (TurnInput).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "tovrek-base/net.hpp"
#include "tovrek-base/time.hpp"
#include "tovrek-nat/turn/errors.hpp"

namespace tovrek::nat {

enum class TurnState : uint8_t { Idle = 0, Allocating = 1, Allocated = 2, Closed = 3 };

std::string to_string(TurnState s);

struct TurnEvent {
  enum class Kind : uint8_t {
    Allocated,               // mapped, relayed, lifetime
    AdditionalRelayed,       // relayed
    AdditionalFamilyFailed,  // code, family
    Refreshed,               // lifetime
    PermissionInstalled,     // address
    PermissionFailed,        // error, address
    ChannelBound,            // peer, channel
    ChannelFailed,           // peer, error, channel
    Failed,                  // error; the client is closed
    Released,                // the allocation was given back; the client is closed
  };
  Kind kind = Kind::Failed;
  std::optional<SocketAddress> mapped{};
  SocketAddress relayed{};
  Duration lifetime{};
  uint16_t code = 0;
  IpAddress::Family family = IpAddress::Family::V4;
  IpAddress address{};
  SocketAddress peer{};
  uint16_t channel = 0;
  TurnClientError error{};
  bool operator==(const TurnEvent&) const = default;
};

std::string to_string(const TurnEvent& e);

struct TurnInput {
  enum class Kind : uint8_t {
    Data,      // peer, payload at [offset, offset + length) of the given message
    Consumed,  // a response or other message the client dealt with
    Icmp,      // peer, icmp_type, icmp_code, icmp_data
    NotTurn,   // not this client's: pass it on
  };
  Kind kind = Kind::NotTurn;
  SocketAddress peer{};
  size_t offset = 0;
  size_t length = 0;
  uint8_t icmp_type = 0;
  uint8_t icmp_code = 0;
  uint32_t icmp_data = 0;
  bool operator==(const TurnInput&) const = default;
};

}  // namespace tovrek::nat
