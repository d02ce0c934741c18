// The endpoint's side of the server transactions: creating them on the hop a
// request came over, the steps for retransmitted requests and ACKs, the
// answer deadline of non-INVITE requests, this end's To tags, and handing
// built responses to the machines.
#include "tovrek-core/endpoint/endpoint.hpp"

namespace tovrek::core {

Result<InviteServerHandle, HeaderError> Endpoint::invite_server_new(const RawMessage& request, const Hop& hop,
                                                                    Instant now) {
  set_now(now);
  auto created = core::invite_server_new(invite_servers_, server_index_, merged_index_, request, hop, config_.timers);
  if (!created) return make_unexpected(created.error());
  InviteServerHandle h{created->handle.index, created->handle.generation};
  // The 100 goes out before anything else of this transaction.
  MachineOutput out;
  out.message = std::move(created->trying);
  (void)emit_output(std::move(out), hop, h, false);
  return h;
}

Result<NonInviteServerHandle, HeaderError> Endpoint::non_invite_server_new(const RawMessage& request, const Hop& hop,
                                                                           Instant now) {
  set_now(now);
  auto created = core::non_invite_server_new(non_invite_servers_, server_index_, merged_index_, request, hop,
                                             config_.timers);
  if (!created) return make_unexpected(created.error());
  return NonInviteServerHandle{created->handle.index, created->handle.generation};
}

void Endpoint::server_retransmission(TransactionId id) {
  MachineOutput out;
  Hop hop;
  if (id.kind == TransactionKind::InviteServer) {
    const InviteServer* t = invite_servers_.get(id.slot());
    if (!t) return;
    out = t->on_request();
    hop = t->hop;
  } else if (id.kind == TransactionKind::NonInviteServer) {
    const NonInviteServer* t = non_invite_servers_.get(id.slot());
    if (!t) return;
    out = t->on_request();
    hop = t->hop;
  } else {
    return;
  }
  const bool retransmission = out.retransmission;
  (void)emit_output(std::move(out), hop, id, retransmission);
}

bool Endpoint::invite_server_ack(InviteServerHandle h, Instant now) {
  set_now(now);
  InviteServer* t = invite_servers_.get(h.slot());
  if (!t) return false;
  auto step = t->on_ack(now);
  const Hop hop = t->hop;
  run_server_actions(std::move(step.output), hop, h);
  return step.to_dialog;
}

void Endpoint::invite_server_acknowledged(InviteServerHandle h) {
  if (InviteServer* t = invite_servers_.get(h.slot())) (void)t->ack_seen();
}

void Endpoint::arm_answer_deadline(NonInviteServerHandle h, Instant now) {
  NonInviteServer* t = non_invite_servers_.get(h.slot());
  if (!t) return;
  if (t->answer_deadline) deadlines_.remove(*t->answer_deadline);
  t->answer_deadline = deadlines_.insert(now + t->timers.t1.saturating_mul(64),
                                         DeadlineEntry{DeadlineKind::AnswerDeadline, h.index, h.generation});
}

std::string Endpoint::local_tag_for(TransactionId id) {
  if (auto tag = local_tag(id)) return *tag;
  std::string tag = random_token();
  set_local_tag(id, tag);
  return tag;
}

bool Endpoint::hand_response(TransactionId id, const RawMessage& response, const Hop&, Instant now) {
  set_now(now);
  std::optional<MachineOutput> out;
  Hop hop;
  if (id.kind == TransactionKind::InviteServer) {
    InviteServer* t = invite_servers_.get(id.slot());
    if (!t) return false;
    out = t->on_response(response, now);
    hop = t->hop;
  } else if (id.kind == TransactionKind::NonInviteServer) {
    NonInviteServer* t = non_invite_servers_.get(id.slot());
    if (!t) return false;
    out = t->on_response(response, now);
    hop = t->hop;
  } else {
    return false;
  }
  if (!out) return false;
  run_server_actions(std::move(*out), hop, id);
  return true;
}

std::optional<DialogHandle> Endpoint::dialog_of_invite(InviteServerHandle h) const { return early_dialog_of_invite(h); }

std::optional<InviteServer::State> Endpoint::invite_server_state(SlotHandle h) const {
  const InviteServer* t = invite_servers_.get(h);
  return t ? std::optional(t->state) : std::nullopt;
}

std::optional<TransactionId> Endpoint::incoming_offer(DialogHandle dialog) const {
  auto it = incoming_offers_.find(dialog);
  return it == incoming_offers_.end() ? std::nullopt : std::optional(it->second);
}

}  // namespace tovrek::core
