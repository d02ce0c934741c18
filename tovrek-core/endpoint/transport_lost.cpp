// A transport that closed, failed, broke its framing or stopped answering
// keep-alives takes with it everything that depended on it: the client
// transactions on it end with a transport failure. Server transactions end
// by their own timers.
#include <vector>

#include "tovrek-core/endpoint/endpoint.hpp"

namespace tovrek::core {
namespace {

template <class Table>
void on_transport(const Table& table, TransactionKind kind, TransportId transport, std::vector<TransactionId>& out) {
  const auto& slots = table.slots();
  for (size_t i = 0; i < slots.size() && i <= UINT32_MAX; ++i)
    if (slots[i].record && slots[i].record->hop.transport == transport)
      out.emplace_back(kind, static_cast<uint32_t>(i), slots[i].generation);
}

// Marks the transaction terminated with its timers cleared; false when it
// already was (it is then left alone).
template <class Record>
bool terminate(Record* t) {
  if (!t || t->state == Record::State::Terminated) return false;
  t->state = Record::State::Terminated;
  t->armed.clear();
  return true;
}

}  // namespace

void Endpoint::transport_lost(TransportId id) {
  if (auto record = remove_transport(id)) {
    Decision d(DecisionReason::TransportLost);
    d.address = record->remote.value_or(record->local);
    d.protocol = record->kind;
    decisions_.record(std::nullopt, std::move(d));
  }

  std::vector<TransactionId> hit;
  on_transport(invite_clients_, TransactionKind::InviteClient, id, hit);
  on_transport(non_invite_clients_, TransactionKind::NonInviteClient, id, hit);
  for (TransactionId tid : hit) {
    const Hop hop = transaction_destination(tid);
    bool live = tid.kind == TransactionKind::InviteClient
                    ? terminate(invite_clients_.get(tid.slot()))
                    : terminate(non_invite_clients_.get(tid.slot()));
    if (!live) continue;
    ClientFailure noted = note_client_failure(tid, hop);
    MachineOutput ended;
    ended.ended = true;
    ended.end_kind = EndKind::TransportFailed;
    if (auto end = emit_output(std::move(ended), hop, tid, false)) end_transaction(tid, *end);
    report_client_failure(tid, noted, RequestFailure::TransportFailed, hop);
  }
}

}  // namespace tovrek::core
