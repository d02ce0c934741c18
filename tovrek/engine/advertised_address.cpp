/*
 * Chooses the address to advertise for a bound socket, asking the kernel's routing when the bind
 * was a wildcard. advertised_address_for calls route_source_for only for an unspecified bound IP;
 * that runs route_attempt inside the retry loop of first_specified_source. Failed system calls
 * turn from errno into a NetErrorKind, which travels in an AdvertiseError and is worded by
 * to_string. Nothing is kept between calls: each attempt opens and closes its own socket.
 */
#include "tovrek/engine/advertised_address.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/format.h>

namespace tovrek::engine {
namespace {

// The attempts follow each other without a pause, so this caps the sockets opened in turn and not
// a waiting time.
constexpr int kRouteAttempts = 8;

// Closed on every path out of one attempt.
struct RouteSocket {
  int fd;
  explicit RouteSocket(int f) : fd(f) {}
  // A copy would close the same descriptor twice, and the second close could hit a descriptor
  // opened since.
  RouteSocket(const RouteSocket&) = delete;
  RouteSocket& operator=(const RouteSocket&) = delete;
  ~RouteSocket() {
    if (fd >= 0) ::close(fd);
  }
};

// Returns the length of the structure for the family in use, which bind and connect need in place
// of the size of sockaddr_storage.
socklen_t to_route_sockaddr(const SocketAddress& address, sockaddr_storage& out) {
  // Zeroing leaves the IPv6 flow label and scope at 0, since only family, port and address are
  // written below.
  std::memset(&out, 0, sizeof out);
  if (address.ip().is_v4()) {
    auto& in = reinterpret_cast<sockaddr_in&>(out);
    in.sin_family = AF_INET;
    // The port goes in network byte order: 5060 is 0x13C4 and is stored as the bytes 13 C4.
    in.sin_port = htons(address.port());
    std::memcpy(&in.sin_addr, address.ip().data(), 4);
    return sizeof in;
  }
  auto& in6 = reinterpret_cast<sockaddr_in6&>(out);
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(address.port());
  std::memcpy(&in6.sin6_addr, address.ip().data(), 16);
  return sizeof in6;
}

// The flow label and scope of a local IPv6 name go: they mean nothing to the far end.
std::optional<IpAddress> ip_of_route_sockaddr(const sockaddr_storage& name) {
  if (name.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(name);
    std::array<uint8_t, 4> octets{};
    std::memcpy(octets.data(), &in.sin_addr, 4);
    return IpAddress::v4(octets);
  }
  if (name.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(name);
    std::array<uint8_t, 16> octets{};
    std::memcpy(octets.data(), &in6.sin6_addr, 16);
    return IpAddress::v6(octets);
  }
  return std::nullopt;
}

// One bind, connect and name read.
Result<IpAddress, NetErrorKind> route_attempt(const SocketAddress& peer) {
  const int family = peer.ip().is_v4() ? AF_INET : AF_INET6;
  RouteSocket s(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  // A failed socket() leaves -1 in the holder, which its destructor skips.
  if (s.fd < 0) return make_unexpected(net_error_kind_of(errno));

  const IpAddress any = peer.ip().is_v4() ? IpAddress::v4_unspecified() : IpAddress::v6({});
  sockaddr_storage local{};
  // Port 0 lets the kernel pick a free port, so the lookup does not compete for the port being
  // advertised.
  socklen_t local_len = to_route_sockaddr(SocketAddress(any, 0), local);
  // On failure errno is read while the return value is built, before the holder's destructor calls
  // close, which may overwrite errno.
  if (::bind(s.fd, reinterpret_cast<const sockaddr*>(&local), local_len) != 0)
    return make_unexpected(net_error_kind_of(errno));

  sockaddr_storage remote{};
  const socklen_t remote_len = to_route_sockaddr(peer, remote);
  // For a datagram socket, connect fixes the peer and makes the kernel choose route and source, so
  // a missing route shows up here, for example as ENETUNREACH.
  if (::connect(s.fd, reinterpret_cast<const sockaddr*>(&remote), remote_len) != 0)
    return make_unexpected(net_error_kind_of(errno));

  sockaddr_storage name{};
  // Read and written by getsockname: it must hold the buffer's size before the call.
  socklen_t name_len = sizeof name;
  if (::getsockname(s.fd, reinterpret_cast<sockaddr*>(&name), &name_len) != 0)
    return make_unexpected(net_error_kind_of(errno));
  auto ip = ip_of_route_sockaddr(name);
  if (!ip) return make_unexpected(NetErrorKind::Unsupported);
  return *ip;
}

}  // namespace

// Call it with errno before anything else can change that. Codes not listed become Other, and
// SourceUnspecified comes only from first_specified_source.
NetErrorKind net_error_kind_of(int error_number) {
  switch (error_number) {
    case ENETUNREACH: return NetErrorKind::NetworkUnreachable;
    case EHOSTUNREACH: return NetErrorKind::HostUnreachable;
    case EADDRNOTAVAIL: return NetErrorKind::AddrNotAvailable;
    case EADDRINUSE: return NetErrorKind::AddrInUse;
    case EACCES:
    case EPERM: return NetErrorKind::PermissionDenied;
    case ECONNREFUSED: return NetErrorKind::ConnectionRefused;
    case EINVAL: return NetErrorKind::InvalidInput;
    case EAFNOSUPPORT:
    case EPROTONOSUPPORT: return NetErrorKind::Unsupported;
    case ENOMEM:
    case ENOBUFS: return NetErrorKind::OutOfMemory;
    default: return NetErrorKind::Other;
  }
}

std::string_view net_error_kind_description(NetErrorKind kind) {
  switch (kind) {
    case NetErrorKind::NetworkUnreachable: return "network unreachable";
    case NetErrorKind::HostUnreachable: return "host unreachable";
    case NetErrorKind::AddrNotAvailable: return "address not available";
    case NetErrorKind::AddrInUse: return "address in use";
    case NetErrorKind::PermissionDenied: return "permission denied";
    case NetErrorKind::ConnectionRefused: return "connection refused";
    case NetErrorKind::InvalidInput: return "invalid input parameter";
    case NetErrorKind::Unsupported: return "unsupported";
    case NetErrorKind::OutOfMemory: return "out of memory";
    case NetErrorKind::SourceUnspecified: return "the route's source address stayed unspecified";
    // With no default label, compilers can warn when a new kind has no text; Other falls to the
    // return below.
    case NetErrorKind::Other: break;
  }
  return "other error";
}

std::string to_string(const AdvertiseError& e) {
  if (e.kind == AdvertiseError::Kind::Loopback)
    return fmt::format(
        "{} is a loopback address {} cannot reach this end at: bind to the address of the interface that routes to it",
        to_string(e.address), to_string(e.peer));
  return fmt::format("no route to the peer: {}", net_error_kind_description(e.failure));
}

bool is_unspecified_address(const IpAddress& ip) {
  if (ip.is_unspecified()) return true;
  const auto mapped = ip.to_v4_mapped();
  return mapped && mapped->is_unspecified();
}

bool is_loopback_address(const IpAddress& ip) {
  if (ip.is_loopback()) return true;
  const auto mapped = ip.to_v4_mapped();
  return mapped && mapped->is_loopback();
}

Result<IpAddress, NetErrorKind> first_specified_source(
    const std::function<Result<IpAddress, NetErrorKind>()>& attempt) {
  for (int i = 0; i < kRouteAttempts; ++i) {
    auto source = attempt();
    if (!source || !is_unspecified_address(*source)) return source;
  }
  return make_unexpected(NetErrorKind::SourceUnspecified);
}

Result<IpAddress, NetErrorKind> route_source_for(const SocketAddress& peer) {
  return first_specified_source([&] { return route_attempt(peer); });
}

Result<SocketAddress, AdvertiseError> advertised_address_for(const SocketAddress& bound, const SocketAddress& peer) {
  IpAddress candidate = bound.ip();
  if (is_unspecified_address(candidate)) {
    auto source = route_source_for(peer);
    if (!source) return make_unexpected(AdvertiseError{AdvertiseError::Kind::NoRoute, {}, {}, source.error()});
    candidate = *source;
  }
  // Tested after the lookup, so a source the route chose is held to the same rule as a bound
  // address. Loopback to loopback passes.
  if (is_loopback_address(candidate) && !is_loopback_address(peer.ip()))
    return make_unexpected(AdvertiseError{AdvertiseError::Kind::Loopback, candidate, peer.ip(), NetErrorKind::Other});
  return SocketAddress(candidate, bound.port());
}

}  // namespace tovrek::engine
