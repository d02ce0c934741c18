#include "tovrek-ua/agent/contact_reachable.hpp"

namespace tovrek::ua {

Result<void, Error> check_contact_reachable(const core::Uri& contact, const SocketAddress& destination) {
  std::optional<core::SipUri> parts = contact.parts();
  if (!parts || parts->host.kind == core::UriHost::Kind::Name) return {};
  const IpAddress& advertised = parts->host.address;
  const IpAddress& peer = destination.ip();
  if (advertised.is_unspecified() || (advertised.is_loopback() && !peer.is_loopback()))
    return make_unexpected(Error(error::UnreachableAddress{advertised, peer}));
  return {};
}

}  // namespace tovrek::ua
