// Failover (RFC 3263 section 4.3): a request sent outside any dialog that
// timed out, lost its transport or met a 503 is held; the user agent, which
// knows the located targets, names the next destination, and the request
// goes there rebuilt on a new client transaction. The same resend carries
// the answer to a challenge.
#include "tovrek-core/endpoint/build.hpp"
#include "tovrek-core/endpoint/endpoint.hpp"
#include "tovrek-core/endpoint/failover/rebuild.hpp"

namespace tovrek::core {

void Endpoint::hold_for_failover(TransactionId id, RawMessage request, const Hop& hop) {
  // Requests inside a dialog follow the dialog's own next hop.
  if (dialog_of(id)) return;
  if (id.kind == TransactionKind::InviteClient && placed_invites_.find(InviteClientHandle{id.index, id.generation}))
    return;
  failover_.hold(id, std::move(request), hop);
}

void Endpoint::hold_failed_transaction(TransactionId id, const Hop& hop) {
  const std::optional<RawMessage>* request = nullptr;
  if (id.kind == TransactionKind::InviteClient) {
    if (const InviteClient* t = invite_clients_.get(id.slot())) request = &t->request;
  } else if (id.kind == TransactionKind::NonInviteClient) {
    if (const NonInviteClient* t = non_invite_clients_.get(id.slot())) request = &t->request;
  }
  if (!request || !*request) return;
  hold_for_failover(id, **request, hop);
}

Result<TransactionId, SendError> Endpoint::failover_next(TransactionId id, const SocketAddress& destination,
                                                         Instant now) {
  set_now(now);
  auto record = failover_.take(id);
  if (!record) return make_unexpected(SendError::unknown_transport());
  const RawMessage& request = record->request;
  auto method = request.request_method();
  if (!method) return make_unexpected(SendError::missing_field("method"));
  if (*method == Method::Tag::Invite && at_dialog_limit())
    return make_unexpected(SendError::limit_reached(config_.max_dialogs));

  // The record's own transport while it still fits the destination, else
  // the first of its kind that does.
  const Transport kind = record->hop.protocol;
  std::optional<TransportId> chosen;
  if (const TransportRecord* own = transport_record(record->hop.transport);
      own && own->kind == kind && (!own->remote || *own->remote == destination))
    chosen = record->hop.transport;
  else
    chosen = transport_for(kind, destination);
  if (!chosen) return make_unexpected(SendError::unknown_transport());

  if (request.count(KnownName::CSeq) != 1) return make_unexpected(SendError::missing_field("CSeq"));
  auto cseq = request.cseq();
  if (!cseq) return make_unexpected(SendError::missing_field("CSeq"));

  const TransportRecord* transport = transport_record(*chosen);
  const std::string via = via_value(*chosen, transport->kind, transport->local, new_branch());
  auto rebuilt = rebuild_request_with_body(request.view(), via, cseq->number, {});
  if (!rebuilt) return make_unexpected(SendError::build_failed(rebuilt.error()));
  const Hop hop{destination, std::nullopt, *chosen, kind};
  auto compacted = compact_request(*this, std::move(*rebuilt), hop);
  if (!compacted) return make_unexpected(SendError::build_failed(compacted.error()));
  return resend_request(*method, *compacted, hop, std::nullopt, now);
}

Result<TransactionId, SendError> Endpoint::resend_request(const Method& method, const RawMessage& request,
                                                          const Hop& hop, std::optional<DialogHandle> dialog,
                                                          Instant now) {
  set_now(now);
  if (method != Method::Tag::Invite) {
    auto sent = start_request(request, hop, now);
    if (!sent) return make_unexpected(sent.error());
    return TransactionId(*sent);
  }
  if (!dialog) {
    auto sent = start_invite(request, hop, now);
    if (!sent) return make_unexpected(sent.error());
    return TransactionId(*sent);
  }
  auto made = invite_client_new(invite_clients_, client_index_, request, hop, config_.timers, now);
  if (!made) return make_unexpected(SendError::not_keyable(made.error()));
  InviteClientHandle invite{made->handle.index, made->handle.generation};
  placed_invites_.insert(invite, *dialog, request);
  queue_message(std::move(made->request), hop);
  return TransactionId(invite);
}

}  // namespace tovrek::core
