// The endpoint's only notion of time passing: every deadline-queue entry and
// every transaction timer due at `now` fires, in a fixed order, and what they
// produce leaves through the two queues.
#include "tovrek-core/endpoint/endpoint.hpp"
#include "tovrek-core/message/writer.hpp"

namespace tovrek::core {
namespace {

constexpr Duration kPongWait = Duration::from_secs(10);

}  // namespace

namespace {

// Appends the handle of every occupied slot whose earliest timer is due.
template <class Table>
void collect_due(const Table& table, TransactionKind kind, Instant now, std::vector<TransactionId>& due) {
  const auto& slots = table.slots();
  for (size_t i = 0; i < slots.size() && i <= UINT32_MAX; ++i) {
    const auto& slot = slots[i];
    if (!slot.record) continue;
    auto t = slot.record->next_deadline();
    if (t && *t <= now) due.emplace_back(kind, static_cast<uint32_t>(i), slot.generation);
  }
}

void saturating_increment(uint64_t& counter) {
  if (counter < UINT64_MAX) counter += 1;
}

}  // namespace

void Endpoint::process_timers(Instant now) {
  set_now(now);
  // Phase 1: the deadline queue. Entries queued while this runs and already
  // due fire in the same phase.
  while (auto due = deadlines_.pop_due(now)) fire_deadline(due->second, now);

  // Phase 2: the transactions, one timer per transaction per scan, until a
  // scan finds nothing due (a timer armed with no delay fires in the next).
  for (;;) {
    due_.clear();
    collect_due(invite_clients_, TransactionKind::InviteClient, now, due_);
    collect_due(non_invite_clients_, TransactionKind::NonInviteClient, now, due_);
    collect_due(invite_servers_, TransactionKind::InviteServer, now, due_);
    collect_due(non_invite_servers_, TransactionKind::NonInviteServer, now, due_);
    if (due_.empty()) break;
    // Handling may retire others; the list is copied out so the handlers
    // can use the scratch freely.
    std::vector<TransactionId> round = std::move(due_);
    due_ = {};
    for (TransactionId id : round) {
      switch (id.kind) {
        case TransactionKind::InviteClient: invite_client_timer(id, now); break;
        case TransactionKind::NonInviteClient: non_invite_client_timer(id, now); break;
        case TransactionKind::InviteServer: invite_server_timer(id, now); break;
        case TransactionKind::NonInviteServer: non_invite_server_timer(id, now); break;
      }
    }
    round.clear();
    due_ = std::move(round);
  }
}

void Endpoint::invite_client_timer(TransactionId id, Instant now) {
  InviteClient* t = invite_clients_.get(id.slot());
  if (!t) return;
  auto earliest = t->next_deadline();
  if (!earliest || *earliest > now) return;
  MachineOutput out = t->on_timer(now);
  const Hop hop = t->hop;
  const bool retransmission = out.retransmission;
  const bool timed_out = out.ended && out.end_kind == EndKind::TimedOut;
  InviteClientHandle invite{id.index, id.generation};
  std::optional<std::string> call_id = timed_out ? transaction_call_id(id) : std::nullopt;
  std::optional<DialogHandle> dialog;
  if (timed_out)
    if (const PlacedInvite* placed = placed_invites_.find(invite)) dialog = placed->dialog;
  if (timed_out) hold_failed_transaction(id, hop);
  auto end = emit_output(std::move(out), hop, id, retransmission);
  if (!end) return;
  end_transaction(id, *end);
  if (!timed_out) return;
  saturating_increment(counters_.transactions_timed_out);
  report_invite_failure(invite, dialog, RequestFailure::Timeout,
                        call_id ? std::optional<std::string_view>(*call_id) : std::nullopt);
}

void Endpoint::non_invite_client_timer(TransactionId id, Instant now) {
  NonInviteClient* t = non_invite_clients_.get(id.slot());
  if (!t) return;
  auto earliest = t->next_deadline();
  if (!earliest || *earliest > now) return;
  MachineOutput out = t->on_timer(now);
  const Hop hop = t->hop;
  const bool retransmission = out.retransmission;
  const bool timed_out = out.ended && out.end_kind == EndKind::TimedOut;
  std::optional<std::string> call_id = timed_out ? transaction_call_id(id) : std::nullopt;
  if (timed_out) hold_failed_transaction(id, hop);
  const std::optional<DialogHandle> dialog = timed_out ? dialog_of(id) : std::nullopt;
  auto end = emit_output(std::move(out), hop, id, retransmission);
  if (!end) return;
  end_transaction(id, *end);
  if (!timed_out) return;
  saturating_increment(counters_.transactions_timed_out);
  decisions_.record(call_id ? std::optional<std::string_view>(*call_id) : std::nullopt,
                    Decision(DecisionReason::FailureTimeout));
  push_event(endpoint_event::RequestFailed{NonInviteClientHandle{id.index, id.generation}, RequestFailure::Timeout});
  // The dialog's next request tries its next address.
  if (dialog) next_dialog_destination(*dialog, hop);
}

void Endpoint::invite_server_timer(TransactionId id, Instant now) {
  InviteServer* t = invite_servers_.get(id.slot());
  if (!t) return;
  auto earliest = t->next_deadline();
  if (!earliest || *earliest > now) return;
  MachineOutput out = t->on_timer(now);
  const Hop hop = t->hop;
  const bool retransmission = out.retransmission;
  const bool timed_out = out.ended && out.end_kind == EndKind::TimedOut;
  std::optional<std::string> call_id = timed_out ? transaction_call_id(id) : std::nullopt;
  // The response that went unacknowledged, for its status.
  std::optional<DecisionMessage> unacknowledged;
  if (timed_out && t->last_response) unacknowledged = DecisionMessage::of(t->last_response->view(), MessageDirection::Out);
  auto end = emit_output(std::move(out), hop, id, retransmission);
  if (!end) return;
  end_transaction(id, *end);
  if (!timed_out) return;
  // H, or L without the ACK of the 2xx.
  saturating_increment(counters_.transactions_timed_out);
  Decision d(DecisionReason::TransactionUnacknowledged);
  d.message = unacknowledged;
  d.address = hop.destination;
  d.protocol = hop.protocol;
  decisions_.record(call_id ? std::optional<std::string_view>(*call_id) : std::nullopt, std::move(d));
}

void Endpoint::non_invite_server_timer(TransactionId id, Instant now) {
  NonInviteServer* t = non_invite_servers_.get(id.slot());
  if (!t) return;
  auto earliest = t->next_deadline();
  if (!earliest || *earliest > now) return;
  MachineOutput out = t->on_timer(now);
  const Hop hop = t->hop;
  run_server_actions(std::move(out), hop, id);
}

void Endpoint::answer_deadline_due(NonInviteServerHandle h, Instant now) {
  NonInviteServer* t = non_invite_servers_.get(h.slot());
  if (!t) return;
  t->answer_deadline.reset();
  if (t->state != NonInviteServer::kTrying && t->state != NonInviteServer::kProceeding) return;
  if (!t->request) return;
  const RawMessage request = *t->request;
  const Hop hop = t->hop;
  std::string tag = local_tag_for(h);
  OutgoingResponse timeout = build_response_headers(request, StatusCode(408));
  add_to_tag(timeout, tag);
  auto written = write_response(std::move(timeout));
  if (!written) return;
  t = non_invite_servers_.get(h.slot());
  auto out = t ? t->on_response(*written, now) : std::nullopt;
  if (!out) return;
  run_server_actions(std::move(*out), hop, h);
  forget_pending(h);
  decisions_.record(decision_call_id(request.view()), Decision(DecisionReason::RequestAnsweredTimeout));
}

void Endpoint::fire_deadline(const DeadlineEntry& entry, Instant now) {
  switch (entry.kind) {
    case DeadlineKind::Keepalive: keepalive_due(entry.a, now); return;
    case DeadlineKind::PongWait: pong_overdue(entry.a); return;
    case DeadlineKind::ReliableProvisional: provisional_due(entry.a, entry.b, now); return;
    case DeadlineKind::AnswerDeadline: answer_deadline_due(NonInviteServerHandle{entry.a, entry.b}, now); return;
  }
}

void Endpoint::keepalive_due(TransportId id, Instant now) {
  TransportRecord* record = transport_record_mut(id);
  if (!record) return;
  record->keepalive_wait.reset();
  if (record->framer) record->framer->clear_half_ping();
  static constexpr uint8_t kPing[] = {'\r', '\n', '\r', '\n'};
  push_transmit(OutboundMessage{record->remote.value_or(record->local), std::nullopt,
                                std::make_shared<const Bytes>(std::begin(kPing), std::end(kPing)), id, record->kind});
  if (auto interval = keepalive_interval_for(id))
    record->keepalive_wait = deadlines_.insert(now + jittered(*interval), DeadlineEntry{DeadlineKind::Keepalive, id, 0});
  if (record->pong_seen) {
    bool pending = record->pong_wait && deadlines_.find(*record->pong_wait) != nullptr;
    if (!pending) record->pong_wait = deadlines_.insert(now + kPongWait, DeadlineEntry{DeadlineKind::PongWait, id, 0});
  }
}

void Endpoint::pong_overdue(TransportId id) {
  TransportRecord* record = transport_record_mut(id);
  if (!record) return;
  record->pong_wait.reset();
  Decision d(DecisionReason::TransportFlowDead);
  d.address = record->remote.value_or(record->local);
  d.protocol = record->kind;
  decisions_.record(std::nullopt, std::move(d));
  push_event(endpoint_event::FlowFailed{id});
  transport_lost(id);
}

}  // namespace tovrek::core
