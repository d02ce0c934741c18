#include "tovrek-core/endpoint/config.hpp"

namespace tovrek::core {

uint32_t EndpointConfig::datagram_limit() const {
  if (!path_mtu) return datagram_default_limit;
  if (*path_mtu <= datagram_margin) return 0;
  return *path_mtu - datagram_margin - 1;
}

std::string to_string(ConfigError error) {
  switch (error) {
    case ConfigError::ZeroTimer:
      return "timers.t1 and timers.t2 must both be greater than zero, or a retransmit timer re-arms at the same "
             "instant forever";
    case ConfigError::ZeroKeepalive:
      return "keepalive_interval must be greater than zero, or None for no keep-alives, or a ping re-arms at the "
             "same instant forever";
  }
  return "invalid endpoint configuration";
}

std::string to_string(const InputError& error) {
  switch (error.kind) {
    case InputError::Kind::Malformed: return "malformed message: " + to_string(error.parse);
    case InputError::Kind::NoSuchTransport: return "no such transport";
    case InputError::Kind::WrongTransport: return "wrong kind of transport";
  }
  return "invalid input";
}

}  // namespace tovrek::core
