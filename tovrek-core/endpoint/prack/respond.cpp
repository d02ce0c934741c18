// This end as UAS of reliable provisional responses (RFC 3262 section 3): a
// 101-199 to an INVITE that offered 100rel goes out with Require: 100rel and
// an RSeq, one at a time, and is resent until its PRACK arrives; the PRACK
// is matched by its RAck and answered by the user agent.
#include <fmt/format.h>

#include "tovrek-core/endpoint/endpoint.hpp"
#include "tovrek-core/message/writer.hpp"

namespace tovrek::core {
namespace {

// The remainder plus one is never 0: remainder 0 gives 1, and 2147483646 gives 2147483647.
constexpr uint32_t kLargestFirstRSeq = 2147483647;

}  // namespace

Result<ProvisionalId, RespondError> Endpoint::respond_reliably(InviteServerHandle transaction,
                                                              const ResponseTemplate& tmpl, Instant now) {
  set_now(now);
  const InviteServer* t = invite_servers_.get(transaction.slot());
  if (!t || !t->request) return make_unexpected(RespondError::of(RespondError::Kind::NoSuchTransaction));
  // The request and hop are copied because t is not used beyond this point; the transaction is
  // looked up afresh before sending.
  const RawMessage invite = *t->request;
  const Hop hop = t->hop;
  const uint16_t code = tmpl.status.code();
  if (code < 101 || code > 199) return make_unexpected(RespondError::of(RespondError::Kind::NotProvisional));
  if (!invite.list_contains(KnownName::Supported, "100rel") && !invite.list_contains(KnownName::Require, "100rel"))
    return make_unexpected(RespondError::of(RespondError::Kind::NotOffered));
  // Holds each INVITE to one outstanding reliable response; the next must wait for the PRACK.
  if (provisionals_unacknowledged(transaction))
    return make_unexpected(RespondError::of(RespondError::Kind::StillUnacknowledged));
  // The PRACK will be matched on this CSeq, so an INVITE with none or several is refused.
  auto cseq = invite.count(KnownName::CSeq) == 1 ? invite.cseq() : make_unexpected(HeaderError{});
  if (!cseq) return make_unexpected(RespondError::build_failed(BuildError::missing_field("CSeq")));
  const std::string tag = local_tag_for(transaction);

  // The first RSeq is random in 1..2^31-1 (RFC 3262 section 3); each later
  // one of the INVITE counts on, even past a response that failed to go.
  const uint32_t candidate = random_u32() % kLargestFirstRSeq + 1;
  // An existing counter is left alone and the candidate discarded. If the first response drew
  // 5000, the second carries 5001.
  auto [counter, fresh] = reliable_provisionals_.next_rseq().try_emplace(transaction, candidate);
  (void)fresh;
  const uint32_t rseq = counter->second;
  counter->second = rseq == UINT32_MAX ? rseq : rseq + 1;

  ResponseTemplate reliable = tmpl;
  reliable.header(KnownName::Require, "100rel");
  reliable.header(KnownName::RSeq, fmt::format("{}", rseq));
  auto response = build_response(invite, reliable, tag);
  if (!response) return make_unexpected(RespondError::build_failed(response.error()));
  // The dialog is obtained before anything is sent, so a failure here puts no response on the
  // wire.
  auto dialog = uas_dialog(invite, tag, tmpl.status, hop);
  if (!dialog) return make_unexpected(RespondError::build_failed(BuildError::missing_field("Contact")));
  unanswered_invites_.erase(transaction);

  InviteServer* live = invite_servers_.get(transaction.slot());
  if (!live) return make_unexpected(RespondError::of(RespondError::Kind::NoSuchTransaction));
  auto out = live->on_response(*response, now);
  if (!out) return make_unexpected(RespondError::of(RespondError::Kind::TooLate));
  run_server_actions(std::move(*out), hop, transaction);

  ReliableProvisionalRecord record;
  // Setting give_up also marks the record as sent, which makes insert list it under its INVITE.
  // With the usual T1 of 500 ms the limit is 32 seconds.
  record.give_up = now + config_.timers.t1.saturating_mul(64);
  record.response = *response;
  record.invite = transaction;
  record.hop = hop;
  record.method = std::string(cseq->method.as_str());
  record.dialog = *dialog;
  record.rseq = rseq;
  record.cseq = cseq->number;
  SlotHandle h = reliable_provisionals_.insert(std::move(record));
  // Must follow the insert, because the timer code finds the record by its handle. With no
  // retransmissions counted yet, the first interval is T1.
  arm_provisional_timer(h.index, h.generation, now);
  return ProvisionalId{*dialog, h, rseq};
}

// Looks in the PRACK's dialog for a record whose RSeq, CSeq number and method all equal the RAck.
// A match is only reported as an event, leaving the answer to respond_prack; no dialog, no single
// readable RAck or no match is answered 481 here.
void Endpoint::match_prack(NonInviteServerHandle transaction, std::optional<DialogHandle> dialog,
                           const RawMessageView& prack, Instant now) {
  set_now(now);
  if (dialog && prack.count(KnownName::RAck) == 1) {
    if (auto rack = prack.rack()) {
      for (SlotHandle h : reliable_provisionals_.of_dialog(*dialog)) {
        ReliableProvisionalRecord* r = reliable_provisionals_.get(h);
        // A second PRACK for a response already acknowledged finds nothing here and ends in the
        // 481.
        if (!r || (r->sent() && r->acknowledged)) continue;
        if (r->dialog != *dialog || r->rseq != rack->rseq || r->cseq != rack->cseq ||
            r->method != rack->method.as_str())
          continue;
        if (r->sent()) {
          // The record stays in the table, only marked, so that respond_prack can still undo this.
          // The timer key is needed to take the entry out of the queue, hence the reset comes
          // last.
          r->acknowledged = true;
          if (r->timer) deadlines_.remove(*r->timer);
          r->timer.reset();
        }
        push_event(endpoint_event::IncomingPrack{transaction, ProvisionalId{*dialog, h, r->rseq},
                                                 RawMessage::to_shared(prack)});
        return;
      }
    }
  }
  (void)respond(transaction, ResponseTemplate(StatusCode(481)), now);
}

Result<void, RespondError> Endpoint::respond_prack(NonInviteServerHandle transaction, const ProvisionalId& provisional,
                                                   const ResponseTemplate& tmpl, Instant now) {
  // The answer goes first: if it cannot be sent, the record keeps its state and the caller gets
  // the error.
  auto answered = respond(transaction, tmpl, now);
  if (!answered) return answered;
  const uint16_t code = tmpl.status.code();
  if (code >= 200 && code < 300) return {};
  ReliableProvisionalRecord* r = reliable_provisionals_.get(provisional.record);
  if (!r || !r->sent() || !r->acknowledged) return {};
  // A refused PRACK acknowledges nothing: the 1xx is resent again, the
  // doubling going on from where it stopped.
  r->acknowledged = false;
  // After a final response to the INVITE the 1xx is not resent. Otherwise the kept count sets the
  // interval: after three retransmissions the next wait is 8xT1. give_up is untouched, so a
  // refusal does not extend the time limit.
  if (!r->final_sent) {
    if (r->timer) deadlines_.remove(*r->timer);
    r->timer.reset();
    arm_provisional_timer(provisional.record.index, provisional.record.generation, now);
  }
  return {};
}

// Reached from provisional_due, which has already removed the expired record. The 500 carries the
// local tag, if one exists, so that it belongs to the same dialog as the 1xx.
void Endpoint::answer_unacknowledged(InviteServerHandle transaction, Instant now) {
  const InviteServer* t = invite_servers_.get(transaction.slot());
  if (!t || !t->request) return;
  const RawMessage invite = *t->request;
  const Hop hop = t->hop;
  OutgoingResponse head = build_response_headers(invite, StatusCode(500));
  if (auto tag = local_tag(transaction)) add_to_tag(head, *tag);
  auto response = write_response(std::move(head));
  if (!response) return;
  // Looked up before the cleanup below forgets the pending INVITE.
  const std::optional<DialogHandle> dialog = dialog_of_invite(transaction);
  InviteServer* live = invite_servers_.get(transaction.slot());
  auto out = live->on_response(*response, now);
  // If the transaction no longer takes a response, the dialog and the bookkeeping are left as they
  // are.
  if (!out) return;
  // The 500 is the INVITE's final response.
  stop_provisionals(transaction);
  unanswered_invites_.erase(transaction);
  forget_pending(transaction);
  if (auto end = emit_output(std::move(*out), hop, transaction, false)) end_transaction(transaction, *end);
  // The expired record is gone from the table, so only another sent response still waiting for its
  // PRACK holds the dialog open here.
  if (dialog && !provisionals_unacknowledged(transaction)) {
    if (Dialog* d = dialog_mut(*dialog)) d->state = DialogState::Terminated;
    finish_dialog(*dialog, DialogEnd::Refused);
  }
}

}  // namespace tovrek::core
