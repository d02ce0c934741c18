#pragma once
// The address a host should give the far end for a socket it bound: the bound
// address itself, or for a wildcard bind the local address the operating
// system's routing picks towards the peer. The lookup connects a short-lived
// UDP socket and reads its name; nothing is sent, and no stack is needed.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "tovrek-base/net.hpp"
#include "tovrek-base/result.hpp"

namespace tovrek::engine {

// The kinds of operating-system failure a route lookup meets.
enum class NetErrorKind : uint8_t {
  NetworkUnreachable,
  HostUnreachable,
  AddrNotAvailable,
  AddrInUse,
  PermissionDenied,
  ConnectionRefused,
  InvalidInput,
  Unsupported,
  OutOfMemory,
  Other,
  SourceUnspecified,  // every attempt's local address stayed unspecified
};
NetErrorKind net_error_kind_of(int error_number);
// "network unreachable", "host unreachable", "address not available", ...
std::string_view net_error_kind_description(NetErrorKind kind);

struct AdvertiseError {
  enum class Kind : uint8_t { Loopback, NoRoute };
  Kind kind = Kind::NoRoute;
  IpAddress address;  // Loopback: what would have been advertised
  IpAddress peer;     // Loopback: the peer that cannot reach it
  NetErrorKind failure = NetErrorKind::Other;  // NoRoute
  bool operator==(const AdvertiseError&) const = default;
};
std::string to_string(const AdvertiseError& e);

// 0.0.0.0, :: and ::ffff:0.0.0.0.
bool is_unspecified_address(const IpAddress& ip);
// 127.0.0.0/8, ::1 and ::ffff:127.0.0.0/104.
bool is_loopback_address(const IpAddress& ip);

// The local IP a datagram to `peer` would leave from. An unspecified answer
// is asked again, at most 8 times in all.
Result<IpAddress, NetErrorKind> route_source_for(const SocketAddress& peer);
// That retry over one lookup `attempt`: its first failure or specified answer,
// else SourceUnspecified after the eighth.
Result<IpAddress, NetErrorKind> first_specified_source(
    const std::function<Result<IpAddress, NetErrorKind>()>& attempt);

// The bound port on the bound IP, or on the route's source when the bind is
// a wildcard; refused when that is a loopback address and the peer is not.
Result<SocketAddress, AdvertiseError> advertised_address_for(const SocketAddress& bound, const SocketAddress& peer);

}  // namespace tovrek::engine
