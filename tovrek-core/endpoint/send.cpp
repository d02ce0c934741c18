// Starting requests outside a dialog: the client transaction that carries a
// built request, and its first copy on the outbound queue.
#include "tovrek-core/endpoint/build.hpp"
#include "tovrek-core/endpoint/endpoint.hpp"

namespace tovrek::core {

// The transaction is made before anything is queued, so a request that yields no key returns the
// error and sends nothing. What goes out is the copy the new transaction hands back, not the
// argument.
Result<NonInviteClientHandle, SendError> Endpoint::start_request(const RawMessage& request, const Hop& hop,
                                                                 Instant now) {
  set_now(now);
  auto made = non_invite_client_new(non_invite_clients_, client_index_, request, hop, config_.timers, now);
  if (!made) return make_unexpected(SendError::not_keyable(made.error()));
  queue_message(std::move(made->request), hop);
  return NonInviteClientHandle{made->handle.index, made->handle.generation};
}

Result<InviteClientHandle, SendError> Endpoint::start_invite(const RawMessage& request, const Hop& hop, Instant now) {
  set_now(now);
  auto made = invite_client_new(invite_clients_, client_index_, request, hop, config_.timers, now);
  if (!made) return make_unexpected(SendError::not_keyable(made.error()));
  InviteClientHandle invite{made->handle.index, made->handle.generation};
  bool secure = hop.protocol == Transport::Tls || hop.protocol == Transport::Wss;
  // Each INVITE started here gets a set for the dialogs its responses may fork into;
  // retire_dialog_set finds it by this handle when the transaction ends.
  dialog_sets_.insert(DialogSet(invite, request, secure));
  queue_message(std::move(made->request), hop);
  return invite;
}

Result<NonInviteClientHandle, SendError> Endpoint::send_request(const RequestTemplate& tmpl, Instant now) {
  set_now(now);
  auto built = build_request(*this, tmpl, nullptr);
  if (!built) return make_unexpected(built.error());
  return start_request(built->message, built->hop, now);
}

// Differs from send_request only in giving build_request the credentials; it too starts a
// transaction of its own.
Result<NonInviteClientHandle, SendError> Endpoint::send_request_with(const RequestTemplate& tmpl,
                                                                     const Credentials& credentials, Instant now) {
  set_now(now);
  auto built = build_request(*this, tmpl, &credentials);
  if (!built) return make_unexpected(built.error());
  return start_request(built->message, built->hop, now);
}

Result<InviteClientHandle, SendError> Endpoint::send_invite(const RequestTemplate& tmpl, Instant now) {
  set_now(now);
  // Checked before the request is built, so a call over the limit costs no building. start_invite
  // does not check it, so code that calls that method directly has to do so itself.
  if (at_dialog_limit()) return make_unexpected(SendError::limit_reached(config_.max_dialogs));
  auto built = build_request(*this, tmpl, nullptr);
  if (!built) return make_unexpected(built.error());
  return start_invite(built->message, built->hop, now);
}

}  // namespace tovrek::core
