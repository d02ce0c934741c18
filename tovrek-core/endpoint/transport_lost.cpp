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
bool terminate(Record* t, uint8_t terminated) {
  if (!t || t->state == terminated) return false;
  t->state = terminated;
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
                    ? terminate(invite_clients_.get(tid.slot()), InviteClient::kTerminated)
                    : terminate(non_invite_clients_.get(tid.slot()), NonInviteClient::kTerminated);
    if (!live) continue;
    std::optional<std::string> call_id = transaction_call_id(tid);
    std::optional<std::string_view> key = call_id ? std::optional<std::string_view>(*call_id) : std::nullopt;
    std::optional<DialogHandle> dialog;
    if (tid.kind == TransactionKind::InviteClient)
      if (const PlacedInvite* placed = placed_invites_.find(InviteClientHandle{tid.index, tid.generation}))
        dialog = placed->dialog;
    hold_failed_transaction(tid, hop);
    const std::optional<DialogHandle> linked =
        tid.kind == TransactionKind::NonInviteClient ? dialog_of(tid) : std::nullopt;
    MachineOutput ended;
    ended.ended = true;
    ended.end_kind = EndKind::TransportFailed;
    if (auto end = emit_output(std::move(ended), hop, tid, false)) end_transaction(tid, *end);
    if (tid.kind == TransactionKind::NonInviteClient) {
      decisions_.record(key, Decision(DecisionReason::FailureTransport));
      push_event(
          endpoint_event::RequestFailed{NonInviteClientHandle{tid.index, tid.generation}, RequestFailure::TransportFailed});
      // A dialog with alternative destinations moves on to the next.
      if (linked) next_dialog_destination(*linked, hop);
    } else {
      report_invite_failure(InviteClientHandle{tid.index, tid.generation}, dialog, RequestFailure::TransportFailed, key);
    }
  }
}

}  // namespace tovrek::core
