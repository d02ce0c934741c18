// The role hooks of the endpoint. The client and server handshakes that drive
// the flights after the first ClientHello are not part of this library yet: a
// server ignores every ClientHello, and a client refuses every message from
// the server as unexpected.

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

void DtlsEndpoint::server_accept_client_hello(const HandshakeFragment&, uint16_t, uint64_t, Instant) {}

void DtlsEndpoint::handle_role_message(const PendingMessage&, HandshakeMessage, Instant) {
  fail_handshake({FailureKind::UnexpectedMessage, 0});
}

}  // namespace tovrek::dtls
