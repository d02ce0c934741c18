#include "tovrek/stack/nat_side.hpp"

namespace tovrek::stack {

std::optional<uint32_t> NatSide::signalling_transport(const SocketAddress& socket) const {
  auto found = signalling_sockets.find(socket);
  if (found == signalling_sockets.end()) return std::nullopt;
  return found->second;
}

}  // namespace tovrek::stack
