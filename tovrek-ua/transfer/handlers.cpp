// The pump's transfer stage: REFERs in a call's dialog and outside any
// dialog, the NOTIFYs of this end's REFER subscriptions, and SUBSCRIBEs
// that refresh or end the implicit subscription of a received REFER.
#include <utility>

#include "tovrek-core/header/text.hpp"
#include "tovrek-ua/agent/usage_context.hpp"
#include "tovrek-ua/call/call_usage.hpp"
#include "tovrek-ua/transfer/records.hpp"

namespace tovrek::ua {
namespace {

namespace ee = core::endpoint_event;
using core::StatusCode;
using Tag = core::Method::Tag;

// An extension method is ruled out before its tag is compared, and a request whose method cannot
// be read matches nothing.
bool refer_method_is(const core::RawMessage& request, Tag tag) {
  auto m = request.request_method();
  return m && !m->is_extension() && m->tag() == tag;
}

bool refer_has_to_tag(const core::RawMessage& request) {
  auto to = request.to_header();
  return to && to->tag().has_value();
}

std::optional<uint32_t> refer_cseq_number(const core::RawMessage& request) {
  auto cseq = request.cseq();
  return cseq ? std::optional(cseq->number) : std::nullopt;
}

}  // namespace

// Returning the event hands it on unhandled, and returning nothing means it was consumed here. A
// branch that answers a request must therefore not return the event as well.
Passed TransferUsage::on_event(UsageContext& ctx, core::EndpointEvent event, Instant now) {
  if (const auto* e = event.get<ee::IncomingInDialog>()) {
    std::optional<CallHandle> owner = ctx.calls().call_of_dialog(e->dialog.slot());
    if (refer_method_is(e->request, Tag::Refer)) {
      // A REFER in a dialog that belongs to no call is passed on without an answer.
      if (!owner) return event;
      return on_refer_in_dialog(ctx, *owner, *e, now);
    }
    if (!is_refer_event(e->request)) return event;
    if (refer_method_is(e->request, Tag::Notify)) {
      if (!owner) return event;
      const CallTransfer* part = ctx.calls().contains(*owner) ? find_call_part(*owner) : nullptr;
      if (!part || !part->refer_subscription) return event;
      std::optional<uint32_t> id = event_id(e->request);
      const std::optional<uint32_t>& ours = part->refer_subscription->id;
      // The ids are compared only when both sides have one. A NOTIFY without an id is therefore
      // taken for the call's subscription, while one naming another REFER is passed on.
      if (id && ours && *id != *ours) return event;
      on_refer_notify(ctx, *owner, e->transaction, e->request, now);
      return std::nullopt;
    }
    if (refer_method_is(e->request, Tag::Subscribe)) {
      on_refer_subscribe(ctx, e->transaction, e->dialog, e->request, now);
      return std::nullopt;
    }
    return event;
  }
  if (const auto* e = event.get<ee::IncomingOutOfDialog>()) {
    // A To tag marks a request meant for an existing dialog, so it is not treated as a new
    // referral or subscription.
    if (refer_has_to_tag(e->request)) return event;
    if (refer_method_is(e->request, Tag::Refer))
      return state_->referrals_on ? on_refer_out_of_dialog(ctx, *e, now) : Passed{event};
    if (refer_method_is(e->request, Tag::Subscribe) && is_refer_event(e->request)) {
      // Such a subscription is made only by a REFER.
      ctx.respond_status(e->transaction, StatusCode(403), now);
      return std::nullopt;
    }
    return event;
  }
  if (const auto* e = event.get<ee::TransactionTerminated>()) {
    // A REFER in a call's dialog that ended before the application answered.
    // The entry goes with the transaction, whether or not the call still
    // waits on it.
    if (e->transaction.kind != core::TransactionKind::NonInviteServer) return event;
    auto refer = state_->received_refers.find(e->transaction);
    if (refer == state_->received_refers.end()) return event;
    // The call is copied out before the entry is erased, since erasing makes the iterator
    // unusable.
    const CallHandle id = refer->second;
    state_->received_refers.erase(refer);
    // The handle is rebuilt from the transaction's index and generation so that it can be compared
    // with the pending one. If the call has since taken a newer REFER, or has already answered
    // this one, the two differ: the map entry goes, the referral stays and the event is passed on.
    const core::NonInviteServerHandle ended{e->transaction.index, e->transaction.generation};
    CallTransfer* part = ctx.calls().contains(id) ? find_call_part(id) : nullptr;
    if (part && part->received_referral && part->received_referral->referral.pending == ended) {
      part->received_referral.reset();
      return std::nullopt;
    }
  }
  return event;
}

Passed TransferUsage::on_refer_in_dialog(UsageContext& ctx, CallHandle call, const ee::IncomingInDialog& e,
                                         Instant now) {
  std::optional<ReferRequest> request = ReferRequest::read(e.request);
  if (!request) {
    ctx.respond_status(e.transaction, StatusCode(400), now);
    return std::nullopt;
  }
  CallTransfer& record = call_part(call);
  // A call holds one unfinished referral at a time, so a second REFER gets 491. A finished one is
  // simply replaced below.
  if (record.received_referral && !record.received_referral->referral.finished) {
    ctx.respond_status(e.transaction, StatusCode(491), now);
    return std::nullopt;
  }
  // The call's state is not checked: the application decides.
  Referral referral;
  referral.refer_id = refer_cseq_number(e.request);
  referral.pending = e.transaction;
  // The event is built before the request is moved into the record, because it reads the target
  // and the Replaces flag from it.
  event::TransferRequested raised{call, request->target, request->replaces.has_value(), e.request};
  record.received_referral = ReceivedReferral{referral, std::move(request)};
  // This entry is what lets the end of the transaction find the call again. Without it, a REFER
  // that ended unanswered would stay pending and block later ones with 491.
  state_->received_refers.insert_or_assign(core::TransactionId(e.transaction), call);
  // No expiry runs while the application has yet to decide.
  set_call_transfer_timer(ctx, call, std::nullopt);
  ctx.push_event(std::move(raised));
  return std::nullopt;
}

Passed TransferUsage::on_refer_out_of_dialog(UsageContext& ctx, const ee::IncomingOutOfDialog& e, Instant now) {
  // Admission comes before any parsing or account lookup, and its status is sent as it is.
  if (std::optional<StatusCode> refused = ctx.admit(e.request, now)) {
    ctx.respond_status(e.transaction, *refused, now);
    return std::nullopt;
  }
  std::optional<ReferRequest> request = ReferRequest::read(e.request);
  std::optional<StatusCode> refusal;
  std::optional<AccountId> account;
  // The order of the checks sets the answer: the first that fails decides the status. This one
  // must stay first, since the next reads the target of a request that was parsed.
  if (!request || e.request.count(core::KnownName::Contact) != 1) {
    refusal = StatusCode(400);
  } else if (request->target.scheme().kind == core::Scheme::Kind::Other) {
    refusal = StatusCode(403);
  } else if (account = ctx.account_for_request(e.request); !account) {
    // The limit is tested last, so a REFER that is malformed or addressed to no account gets its
    // own status even when the table is full. It bounds how many referral records senders outside
    // any dialog can create.
    refusal = StatusCode(404);
  } else if (state_->referrals.size() >= kMaxReferrals) {
    refusal = StatusCode(486);
  }
  if (refusal) {
    ctx.respond_status(e.transaction, *refusal, now);
    return std::nullopt;
  }
  // A handle is taken only after every check has passed, so refused REFERs use none up.
  const CallHandle id = ctx.next_call_handle();
  TransferRecord record;
  record.referral.refer_id = refer_cseq_number(e.request);
  record.referral.pending = e.transaction;
  record.account = *account;
  std::optional<Bytes> referred_by;
  // Referred-By is copied out here because the request is moved into the record a few lines
  // further on.
  if (request->referred_by) referred_by = Bytes(request->referred_by->begin(), request->referred_by->end());
  event::ReferralRequested raised{id, *account, request->target, request->replaces.has_value(), std::move(referred_by),
                                  e.request};
  record.request = std::move(request);
  state_->referrals.insert_or_assign(id, std::move(record));
  // The application has one transaction timeout to decide. After that handle_timeout removes the
  // record, answers 408 and reports the lapse.
  set_referral_decision(id, now + ctx.transaction_timeout());
  ctx.push_event(std::move(raised));
  return std::nullopt;
}

void TransferUsage::on_refer_subscribe(UsageContext& ctx, core::NonInviteServerHandle transaction,
                                       core::DialogHandle dialog, const core::RawMessage& subscribe, Instant now) {
  // The dialog is looked up among the calls first and only then among the referral records, which
  // are searched one by one and matched on their dialog.
  std::optional<CallHandle> id;
  if (std::optional<CallHandle> owner = ctx.calls().call_of_dialog(dialog.slot())) {
    id = *owner;
  } else {
    for (const auto& [key, record] : state_->referrals)
      if (record.dialog == dialog) id = key;
  }
  std::optional<Referral> referral = id ? this->referral(ctx, *id) : std::nullopt;
  // The id is optional on both sides and refuses the request only when both are there and differ.
  // A referral without an expiry, or one already finished, has no subscription to refresh and gets
  // 403 too.
  std::optional<uint32_t> asked_id = event_id(subscribe);
  if (!referral || !referral->expires || referral->finished ||
      (asked_id && referral->refer_id && *asked_id != *referral->refer_id)) {
    ctx.respond_status(transaction, StatusCode(403), now);
    return;
  }
  uint32_t interval = 3600;
  // 3600 s is both the default and the ceiling: a request for 7200 gives 3600, one for 600 gives
  // 600, and a missing or oversized value gives 3600.
  if (auto expires = subscribe.expires(); expires && expires->fits) interval = std::min(expires->value, interval);
  std::optional<std::pair<core::DialogHandle, std::string>> in = referral_dialog(ctx, *id, now);
  if (!in) return;
  core::ResponseTemplate ok(StatusCode(200));
  ok.contact(in->second);
  ok.header(core::KnownName::Expires, std::to_string(interval));
  (void)ctx.endpoint().respond(transaction, ok, now);
  // Zero ends the subscription: after the 200 comes a last NOTIFY with the latest known status,
  // and no new expiry is set.
  if (interval == 0) {
    notify_referral(ctx, *id, "terminated;reason=timeout", referral->last_status, now);
    return;
  }
  // The same number goes into the 200, the timer and the NOTIFY, so both ends count down the same
  // time. For 600 the state reads "active;expires=600".
  set_referral_expiry(ctx, *id, now + Duration::from_secs(interval));
  send_refer_notify(ctx, *id, sipfrag_line(referral->last_status), "active;expires=" + std::to_string(interval), now);
}

}  // namespace tovrek::ua
