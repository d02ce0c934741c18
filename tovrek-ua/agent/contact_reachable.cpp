#include "tovrek-ua/agent/contact_reachable.hpp"

namespace tovrek::ua {
namespace {

Error unreachable(const IpAddress& advertised, const IpAddress& peer) {
  return Error(error::UnreachableAddress{advertised, peer});
}

}  // namespace

bool reaches_only_this_host(const IpAddress& address) {
  if (std::optional<IpAddress> v4 = address.to_v4_mapped()) return v4->is_loopback();
  return address.is_loopback();
}

bool names_no_host(const IpAddress& address) {
  if (std::optional<IpAddress> v4 = address.to_v4_mapped()) return v4->is_unspecified();
  return address.is_unspecified();
}

Result<void, Error> check_contact_reachable(const core::Uri& contact, const SocketAddress& destination) {
  std::optional<core::SipUri> parts = contact.parts();
  if (!parts || parts->host.kind == core::UriHost::Kind::Name) return {};
  const IpAddress& advertised = parts->host.address;
  const IpAddress& peer = destination.ip();
  if (names_no_host(advertised) || (reaches_only_this_host(advertised) && !reaches_only_this_host(peer)))
    return make_unexpected(unreachable(advertised, peer));
  return {};
}

Result<void, Error> check_sdp_addresses(const core::sdp::SessionDescription& sdp, const SocketAddress& destination) {
  const IpAddress& peer = destination.ip();
  if (reaches_only_this_host(peer)) return {};
  auto refused = [&](const std::optional<core::sdp::Connection>& c) -> std::optional<IpAddress> {
    if (!c) return std::nullopt;
    std::optional<IpAddress> ip = c->ip_addr();
    if (ip && reaches_only_this_host(*ip)) return ip;
    return std::nullopt;
  };
  if (auto ip = refused(sdp.connection)) return make_unexpected(unreachable(*ip, peer));
  for (const core::sdp::MediaDescription& m : sdp.media)
    if (auto ip = refused(m.connection)) return make_unexpected(unreachable(*ip, peer));
  return {};
}

}  // namespace tovrek::ua
