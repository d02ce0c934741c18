// The contacts of the accounts on a WebSocket link, rewritten to the
// link's .invalid host name once the link is made. An account write, so
// the agent's own: the WebSocket usage asks for it through its context.
#include <algorithm>
#include <string>
#include <string_view>

#include "tovrek-ua/agent/agent.hpp"
#include "tovrek-ua/agent/agent_parts.hpp"
#include "tovrek-ua/websocket/handshake.hpp"
#include "tovrek-ua/websocket/link.hpp"

namespace tovrek::ua {
namespace {

// Whether the account reaches the server of a link made by a bind.
bool on_link_server(const AccountConfig& account, core::Transport protocol, const SocketAddress& remote) {
  return account.stream_protocol == protocol && account.destination == remote;
}

bool names_transport_param(const core::Uri& uri) {
  const auto parts = uri.parts();
  return parts && parts->has_param("transport");
}

}  // namespace

void Agent::rewrite_websocket_contacts(core::TransportId transport, const WebSocketLink& link) {
  std::string lowered = core::to_string(link.protocol);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(), [](char c) { return static_cast<char>(c | 0x20); });
  for (auto& [id, account] : accounts_) {
    const bool by_server = on_link_server(account, link.protocol, link.remote);
    const bool on_link = by_server || account.transport == transport;
    const std::string_view text = account.contact.text();
    const auto span = uri_hostport_span(text);
    if (!span) continue;
    bool rewrite = false;
    if (uri_names_address(account.contact, link.local)) {
      rewrite = on_link;
    } else if (by_server) {
      const std::string_view hostport = text.substr(span->begin, span->end - span->begin);
      const auto split = core::parse_hostport(hostport);
      rewrite = split && split->host.kind != core::UriHost::Kind::Name;
    }
    if (!rewrite) continue;
    std::string next(text.substr(0, span->begin));
    next += link.host_name;
    if (!names_transport_param(account.contact)) next += ";transport=" + lowered;
    next += text.substr(span->end);
    if (auto parsed = core::Uri::parse(next)) {
      account.contact = std::move(*parsed);
      account_lookup_.mark_stale();
    }
  }
}

}  // namespace tovrek::ua
