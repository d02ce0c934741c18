#include "tovrek-core/transport.hpp"

namespace tovrek::core {

std::string to_string(Transport t) {
  switch (t) {
    case Transport::Udp: return "UDP";
    case Transport::Tcp: return "TCP";
    case Transport::Tls: return "TLS";
    case Transport::Ws: return "WS";
    case Transport::Wss: return "WSS";
  }
  return {};
}

}  // namespace tovrek::core
