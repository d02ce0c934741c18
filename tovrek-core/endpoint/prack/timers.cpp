// Retransmission of the reliable provisional responses this end sent (RFC
// 3262 section 3): each is sent again at T1, 2xT1, 4xT1, ... with no cap at
// T2, on streams too, until its PRACK arrives or the INVITE is answered
// finally; at 64xT1 without a PRACK the INVITE is answered 500.
#include "tovrek-core/endpoint/endpoint.hpp"
#include "tovrek-core/transaction/invite_client.hpp"

namespace tovrek::core {

void Endpoint::arm_provisional_timer(uint32_t index, uint32_t generation, Instant now) {
  ReliableProvisionalRecord* record = reliable_provisionals_.get({index, generation});
  if (!record || !record->sent()) return;
  const Duration interval = backoff(config_.timers.t1, record->retransmissions);
  record->timer = deadlines_.insert(now + interval, DeadlineEntry{DeadlineKind::ReliableProvisional, index, generation});
}

void Endpoint::stop_provisionals(InviteServerHandle invite) {
  for (SlotHandle h : reliable_provisionals_.of_invite(invite)) {
    ReliableProvisionalRecord* record = reliable_provisionals_.get(h);
    if (!record) continue;
    record->final_sent = true;
    if (record->timer) deadlines_.remove(*record->timer);
    record->timer.reset();
  }
}

bool Endpoint::provisionals_unacknowledged(InviteServerHandle invite) const {
  return reliable_provisionals_.unacknowledged(invite);
}

void Endpoint::release_provisional(uint32_t index, uint32_t generation) {
  auto record = reliable_provisionals_.remove({index, generation});
  if (record && record->timer) deadlines_.remove(*record->timer);
}

void Endpoint::provisional_due(uint32_t index, uint32_t generation, Instant now) {
  ReliableProvisionalRecord* record = reliable_provisionals_.get({index, generation});
  if (!record || !record->sent()) return;
  // The entry that fired is out of the queue already.
  record->timer.reset();
  if (now >= *record->give_up) {
    auto gone = reliable_provisionals_.remove({index, generation});
    if (counters_.transactions_timed_out < UINT64_MAX) counters_.transactions_timed_out += 1;
    if (gone && gone->invite) answer_unacknowledged(*gone->invite, now);
    return;
  }
  if (!record->response) return;
  const TransactionId invite = record->invite ? TransactionId(*record->invite) : TransactionId();
  decisions_.record_message(record->response->view(), DecisionReason::ResponseRetransmitted, MessageDirection::Out,
                            record->hop.destination, record->hop.protocol);
  count_retransmission(false, record->invite ? std::optional(invite) : std::nullopt);
  push_transmit(OutboundMessage::from_hop(record->hop, record->response->shared_bytes()));
  if (record->retransmissions < UINT32_MAX) record->retransmissions += 1;
  arm_provisional_timer(index, generation, now);
}

}  // namespace tovrek::core
