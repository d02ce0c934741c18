// A dialog's next hop: the URI its requests go to (the first route entry,
// else the remote target) is compared with the destination in use; when they
// differ the host is asked to resolve it (ResolveNeeded), its answer becomes
// the destination with the rest kept as alternatives, and a failed hop moves
// the dialog on to the next alternative it can reach.
#include <utility>

#include "tovrek-core/endpoint/endpoint.hpp"
#include "tovrek-core/endpoint/locate/transport_param.hpp"
#include "tovrek-core/uri.hpp"

namespace tovrek::core {
namespace {

std::optional<Transport> transport_param(const SipUri& uri) {
  auto params = Uri::params_iter(uri.params);
  while (auto p = params.next()) {
    if (!escaped_iequals(p->name, "transport")) continue;
    return p->value ? transport_from_param(*p->value) : std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

void Endpoint::check_next_hop(DialogHandle handle) {
  const DialogEntry* entry = dialogs_.entry(handle);
  const Dialog* d = dialog(handle);
  if (!entry || !entry->next_hop || !d) return;
  const Hop& hop = *entry->next_hop;
  const Uri& target = d->route_set.empty() ? d->remote_target : d->route_set.front();
  std::optional<SipUri> parts = target.parts();
  if (!parts) return;
  Host host = parts->lookup_host();
  if (host.kind == Host::Kind::Ip) {
    const uint16_t port = parts->port.value_or(hop.protocol == Transport::Tls ? 5061 : 5060);
    if (hop.destination == SocketAddress(host.ip, port)) return;
  }
  std::optional<Transport> protocol = transport_param(*parts);
  if (!protocol && parts->sips) protocol = Transport::Tls;
  push_event(endpoint_event::ResolveNeeded{handle, std::move(host), parts->port, protocol});
}

void Endpoint::recheck_next_hop(DialogHandle handle, std::optional<std::string_view> target_before) {
  const Dialog* d = dialog(handle);
  if (!d) return;
  if (target_before && d->remote_target.text() == *target_before) return;
  check_next_hop(handle);
}

void Endpoint::resolved(DialogHandle handle, std::span<const SocketAddress> addresses,
                        std::optional<Transport> transport) {
  DialogEntry* entry = dialogs_.entry(handle);
  if (!entry || !entry->next_hop) return;
  Hop& hop = *entry->next_hop;
  const Transport kind = transport.value_or(hop.protocol);
  for (size_t i = 0; i < addresses.size(); ++i) {
    std::optional<TransportId> id = transport_for(kind, addresses[i]);
    if (!id) continue;
    hop.destination = addresses[i];
    hop.transport = *id;
    hop.protocol = kind;
    entry->alternatives.assign(addresses.begin() + static_cast<ptrdiff_t>(i) + 1, addresses.end());
    return;
  }
}

void Endpoint::next_dialog_destination(DialogHandle handle, const Hop& failed) {
  DialogEntry* entry = dialogs_.entry(handle);
  if (!entry || !entry->next_hop || !(*entry->next_hop == failed)) return;
  while (!entry->alternatives.empty()) {
    SocketAddress next = entry->alternatives.front();
    entry->alternatives.erase(entry->alternatives.begin());
    std::optional<TransportId> id = transport_for(failed.protocol, next);
    if (!id) continue;
    entry->next_hop = Hop{next, failed.source, *id, failed.protocol};
    return;
  }
}

}  // namespace tovrek::core
