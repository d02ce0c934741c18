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

// Appends the handle of every record of `table` whose earliest timer is due,
// in slot order.
template <class Table>
void collect_due(const Table& table, TransactionKind kind, Instant now, std::vector<SlotHandle>& scratch,
                 std::vector<TransactionId>& due) {
  scratch.clear();
  table.collect_due(now, scratch);
  for (SlotHandle h : scratch) due.emplace_back(kind, h.index, h.generation);
}

// Fires the earliest timer of the record a handle names when it is due.
template <class Table>
std::optional<FiredTimer> fire_due(Table& table, SlotHandle h, Instant now) {
  auto* t = table.get(h);
  if (!t) return std::nullopt;
  auto earliest = t->next_deadline();
  if (!earliest || *earliest > now) return std::nullopt;
  MachineOutput out = t->on_timer(now);
  return FiredTimer{std::move(out), t->hop};
}

void saturating_increment(uint64_t& counter) {
  if (counter < UINT64_MAX) counter += 1;
}

std::optional<std::string_view> view_of(const std::optional<std::string>& text) {
  return text ? std::optional<std::string_view>(*text) : std::nullopt;
}

}  // namespace

void Endpoint::process_timers(Instant now) {
  set_now(now);
  // The deadline queue first. Entries queued while this runs and already
  // due fire in the same phase.
  while (auto due = deadlines_.pop_due(now)) fire_deadline(due->second, now);

  // Then the transactions, one timer per transaction per round, until a
  // round finds nothing due (a timer armed with no delay fires in the next).
  // A round goes by kind, then slot.
  for (;;) {
    due_.clear();
    collect_due(invite_clients_, TransactionKind::InviteClient, now, due_slots_, due_);
    collect_due(non_invite_clients_, TransactionKind::NonInviteClient, now, due_slots_, due_);
    collect_due(invite_servers_, TransactionKind::InviteServer, now, due_slots_, due_);
    collect_due(non_invite_servers_, TransactionKind::NonInviteServer, now, due_slots_, due_);
    if (due_.empty()) break;
    // Handling may retire others; the list is moved out so the handlers
    // can use the scratch freely.
    std::vector<TransactionId> round = std::move(due_);
    due_ = {};
    for (TransactionId id : round) transaction_timer(id, now);
    round.clear();
    due_ = std::move(round);
  }
}

std::optional<FiredTimer> Endpoint::fire_transaction_timer(TransactionId id, Instant now) {
  switch (id.kind) {
    case TransactionKind::InviteClient: return fire_due(invite_clients_, id.slot(), now);
    case TransactionKind::NonInviteClient: return fire_due(non_invite_clients_, id.slot(), now);
    case TransactionKind::InviteServer: return fire_due(invite_servers_, id.slot(), now);
    case TransactionKind::NonInviteServer: return fire_due(non_invite_servers_, id.slot(), now);
  }
  return std::nullopt;
}

void Endpoint::transaction_timer(TransactionId id, Instant now) {
  std::optional<FiredTimer> fired = fire_transaction_timer(id, now);
  if (!fired) return;
  const bool timed_out = fired->output.ended && fired->output.end_kind == EndKind::TimedOut;
  // What the report of a time-out needs is taken before the transaction goes.
  std::optional<TimeoutNote> note;
  if (timed_out) note = note_timeout(id, fired->hop);
  const bool retransmission = fired->output.retransmission;
  auto end = emit_output(std::move(fired->output), fired->hop, id, retransmission);
  if (!end) return;
  end_transaction(id, *end);
  if (!note) return;
  saturating_increment(counters_.transactions_timed_out);
  if (id.is_client()) {
    report_client_failure(id, note->client, RequestFailure::Timeout, fired->hop);
    return;
  }
  // H, or L without the ACK of the 2xx.
  Decision d(DecisionReason::TransactionUnacknowledged);
  d.message = note->unacknowledged;
  d.address = fired->hop.destination;
  d.protocol = fired->hop.protocol;
  decisions_.record(view_of(note->client.call_id), std::move(d));
}

std::optional<TimeoutNote> Endpoint::note_timeout(TransactionId id, const Hop& hop) {
  if (id.is_client()) return TimeoutNote{note_client_failure(id, hop), std::nullopt};
  if (id.kind != TransactionKind::InviteServer) return std::nullopt;
  TimeoutNote note{ClientFailure{transaction_call_id(id), std::nullopt}, std::nullopt};
  // The response that went unacknowledged, for its status.
  if (const InviteServer* t = invite_servers_.get(id.slot()); t && t->last_response)
    note.unacknowledged = DecisionMessage::of(t->last_response->view(), MessageDirection::Out);
  return note;
}

ClientFailure Endpoint::note_client_failure(TransactionId id, const Hop& hop) {
  ClientFailure failure{transaction_call_id(id), std::nullopt};
  if (id.kind == TransactionKind::InviteClient) {
    if (const PlacedInvite* placed = placed_invites_.find(InviteClientHandle{id.index, id.generation}))
      failure.dialog = placed->dialog;
  } else {
    failure.dialog = dialog_of(id);
  }
  hold_failed_transaction(id, hop);
  return failure;
}

void Endpoint::report_client_failure(TransactionId id, const ClientFailure& noted, RequestFailure failure,
                                     const Hop& hop) {
  if (id.kind == TransactionKind::InviteClient) {
    report_invite_failure(InviteClientHandle{id.index, id.generation}, noted.dialog, failure, view_of(noted.call_id));
    return;
  }
  decisions_.record(view_of(noted.call_id), Decision(failure == RequestFailure::Timeout
                                                         ? DecisionReason::FailureTimeout
                                                         : DecisionReason::FailureTransport));
  push_event(endpoint_event::RequestFailed{NonInviteClientHandle{id.index, id.generation}, failure});
  // The dialog's next request tries its next address.
  if (noted.dialog) next_dialog_destination(*noted.dialog, hop);
}

void Endpoint::answer_deadline_due(NonInviteServerHandle h, Instant now) {
  NonInviteServer* t = non_invite_servers_.get(h.slot());
  if (!t) return;
  t->answer_deadline.reset();
  if (t->state != NonInviteServer::State::Trying && t->state != NonInviteServer::State::Proceeding) return;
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
    case DeadlineKind::Keepalive: keepalive_due(entry.id, now); return;
    case DeadlineKind::PongWait: pong_overdue(entry.id); return;
    case DeadlineKind::ReliableProvisional: provisional_due(entry.id, entry.generation, now); return;
    case DeadlineKind::AnswerDeadline:
      answer_deadline_due(NonInviteServerHandle{entry.id, entry.generation}, now);
      return;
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
