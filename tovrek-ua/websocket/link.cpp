#include "tovrek-ua/websocket/link.hpp"

namespace tovrek::ua {

core::TransportInput link_end_input(core::TransportId transport, LinkEnd end) {
  if (end == LinkEnd::Closed) return core::transport_input::StreamClosed{transport};
  return core::transport_input::Failed{transport, static_cast<core::TransportFailureReason>(end)};
}

}  // namespace tovrek::ua
