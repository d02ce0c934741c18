#pragma once
// Whether a message came from the account's own server: the IP address of
// the account's destination, ports aside, an IPv4-mapped IPv6 address
// taken as its IPv4 form.
#include "tovrek-base/net.hpp"
#include "tovrek-ua/agent/account.hpp"

namespace tovrek::ua {

inline bool from_account_server(const AccountConfig& account, const SocketAddress& from) {
  auto unmapped = [](const IpAddress& ip) { return ip.to_v4_mapped().value_or(ip); };
  return account.destination && unmapped(account.destination->ip()) == unmapped(from.ip());
}

}  // namespace tovrek::ua
