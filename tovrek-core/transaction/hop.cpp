#include "tovrek-core/transaction/hop.hpp"

#include <fmt/format.h>

namespace tovrek::core {

Hop Hop::placeholder() {
  return Hop{SocketAddress(IpAddress::v4({192, 0, 2, 0}), 0), std::nullopt, 0xFFFFFFFFu, Transport::Udp};
}

std::string to_string(const Hop& hop) {
  std::string out = fmt::format("{} {} via transport {}", to_string(hop.protocol), to_string(hop.destination),
                                hop.transport);
  if (hop.source) out += fmt::format(" from {}", to_string(*hop.source));
  return out;
}

}  // namespace tovrek::core
