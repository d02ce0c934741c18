// The endpoint's only notion of time passing: every deadline-queue entry and
// every transaction timer due at `now` fires, in a fixed order, and what they
// produce leaves through the two queues.
#include "tovrek-core/endpoint/endpoint.hpp"

namespace tovrek::core {
namespace {

constexpr Duration kPongWait = Duration::from_secs(10);

}  // namespace

void Endpoint::process_timers(Instant now) {
  set_now(now);
  // Entries queued while this runs and already due fire in the same pass.
  while (auto due = deadlines_.pop_due(now)) fire_deadline(due->second, now);
}

void Endpoint::fire_deadline(const DeadlineEntry& entry, Instant now) {
  switch (entry.kind) {
    case DeadlineKind::Keepalive: keepalive_due(entry.a, now); return;
    case DeadlineKind::PongWait: pong_overdue(entry.a); return;
    case DeadlineKind::ReliableProvisional:
    case DeadlineKind::AnswerDeadline:
      // Their owners (reliable provisional responses, non-INVITE servers)
      // act on these; without them the entry has nothing left to do.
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
