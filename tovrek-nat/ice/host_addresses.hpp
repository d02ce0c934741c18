#pragma once
// Which of the host addresses the ICE agent is given may carry a host candidate.
#include <cstdint>
#include <span>
#include <vector>

#include "tovrek-base/net.hpp"

namespace tovrek::nat {

struct HostAddress {
  uint16_t component = 1;
  SocketAddress address;
  bool operator==(const HostAddress&) const = default;
};

// The entries with a port and a unicast address of use to a peer (loopback,
// unspecified, broadcast, multicast, site-local and IPv4-in-IPv6 forms are
// dropped; private and link-local are kept), in input order.
std::vector<HostAddress> usable_host_addresses(std::span<const HostAddress> entries);

}  // namespace tovrek::nat
