// The role hooks of the endpoint: which role handles a complete handshake
// message, and the states in which the record layer treats input specially.
// The roles themselves are in client.cpp and server.cpp.

#include "tovrek-dtls/endpoint.hpp"

namespace tovrek::dtls {

bool DtlsEndpoint::server_awaiting_client_hello() const {
  auto* s = std::get_if<ServerRoleData>(&role_);
  return s && s->state == ServerState::AwaitClientHello;
}

bool DtlsEndpoint::awaiting_only_finished() const {
  if (auto* s = std::get_if<ServerRoleData>(&role_)) return s->state == ServerState::AwaitFinished;
  return std::get<ClientRoleData>(role_).state == ClientState::AwaitFinished;
}

void DtlsEndpoint::handle_role_message(const PendingMessage& message, HandshakeMessage parsed, Instant now) {
  if (auto* c = std::get_if<ClientRoleData>(&role_))
    client_message(*c, message, parsed, now);
  else
    server_message(std::get<ServerRoleData>(role_), message, parsed, now);
}

}  // namespace tovrek::dtls
