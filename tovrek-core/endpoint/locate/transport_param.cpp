/*
 * Looks the text up in a small compile-time table, comparing without regard to ASCII case; an
 * empty or unlisted name falls through to nullopt.
 */
#include "tovrek-core/endpoint/locate/transport_param.hpp"

#include "tovrek-base/text.hpp"

namespace tovrek::core {

std::optional<Transport> transport_from_param(std::string_view value) {
  static constexpr std::pair<std::string_view, Transport> kNames[] = {
      {"udp", Transport::Udp}, {"tcp", Transport::Tcp}, {"tls", Transport::Tls},
      {"ws", Transport::Ws},   {"wss", Transport::Wss},
  };
  for (const auto& [name, transport] : kNames)
    if (ascii_iequals(value, name)) return transport;
  return std::nullopt;
}

}  // namespace tovrek::core
