#pragma once
// Closes and failures of transports the host reported, kept in order until
// the next poll raises each as a "transport failed" event.
#include <cstdint>
#include <string>

namespace tovrek::stack {

// The numbers are the host's own: what it reported, or what the stack
// reports back to it.
struct TransportFailureRecord {
  std::string detail;  // empty for none
  uint32_t tls = 0;    // 0: no TLS failure
  uint32_t error = 0;  // 0: other
  uint32_t transport = 0;  // 0: the main transport
  uint32_t protocol = 0;   // 0 when not known
};

}  // namespace tovrek::stack
