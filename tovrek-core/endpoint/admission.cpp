// Room for a received request before it gets a server transaction: the
// server-transaction limit, the call limit for new INVITEs and the limit of
// open requests inside one dialog. A refused request is answered 503
// statelessly and leaves nothing behind, so each retransmission is refused
// again on its own.
#include <fmt/format.h>

#include <string>
#include <utility>

#include "tovrek-core/endpoint/endpoint.hpp"
#include "tovrek-core/message/writer.hpp"

namespace tovrek::core {
namespace {

constexpr uint32_t kOpenRequestsPerDialog = 16;

Decision refusal(DecisionReason reason, const RawMessage& request) {
  Decision d(reason);
  d.message = DecisionMessage::of(request.view(), MessageDirection::In);
  return d;
}

}  // namespace

bool Endpoint::admit_request(const RawMessage& request, const Hop& hop) {
  if (is_method(request, Method::Tag::Cancel) && find_cancel_target(request.view())) return false;

  std::optional<DialogHandle> in_dialog;
  if (auto did = DialogId::of_request(request.view())) in_dialog = find_dialog(*did);

  if (!in_dialog) {
    bool call_limit = is_method(request, Method::Tag::Invite) && at_dialog_limit();
    auto full = [&] { return invite_servers_.live() + non_invite_servers_.live() >= config_.max_server_transactions; };
    // A completed transaction only absorbs retransmissions: a new request
    // has the better claim to its slot.
    if (!call_limit)
      while (full() && retire_oldest_completed_server()) {
      }
    if (!full() && !call_limit) return false;
    if (counters_.requests_refused_at_limit < UINT64_MAX) counters_.requests_refused_at_limit += 1;
    decisions_.record(std::nullopt, refusal(DecisionReason::RequestRefusedOverload, request));
    push_event(endpoint_event::Overloaded{counters_.requests_refused_at_limit});
    // Full of transactions or of calls, the peer is told when to come back.
    send_stateless(request, StatusCode(503), std::nullopt, std::string_view("2"), hop);
    return true;
  }

  if (is_method(request, Method::Tag::Invite)) return false;
  const Dialog* d = dialog(*in_dialog);
  const DialogEntry* entry = dialogs_.entry(*in_dialog);
  if (!d || !entry) return false;
  if (is_method(request, Method::Tag::Bye)) {
    if (!d->remote_seq || request.count(KnownName::CSeq) != 1) return false;
    auto cseq = request.cseq();
    if (!cseq || cseq->number >= *d->remote_seq) return false;
  }
  if (entry->open_requests < kOpenRequestsPerDialog) return false;
  decisions_.record(d->id.call_id, refusal(DecisionReason::RequestRefusedDialog, request));
  send_stateless(request, StatusCode(503), std::nullopt, "1", hop);
  return true;
}

bool Endpoint::retire_oldest_completed_server() {
  // Only Timer J is armed on a non-INVITE server, and only once it has
  // answered: the first timer due belongs to the oldest completed one.
  if (std::optional<SlotHandle> first = std::as_const(non_invite_servers_).first_timed()) {
    const NonInviteServer* t = std::as_const(non_invite_servers_).get(*first);
    if (t && t->state == NonInviteServer::State::Completed) {
      end_transaction(NonInviteServerHandle{first->index, first->generation}, TransactionEnd::Completed);
      return true;
    }
  }
  // An INVITE server in Confirmed has its ACK and waits out Timer I.
  std::optional<SlotHandle> oldest;
  std::optional<Instant> oldest_due;
  const auto& slots = invite_servers_.slots();
  for (size_t i = 0; i < slots.size() && i <= UINT32_MAX; ++i) {
    const auto& slot = slots[i];
    if (!slot.record || slot.record->state != InviteServer::State::Confirmed) continue;
    std::optional<Instant> due = slot.record->next_deadline();
    if (!oldest || (due && (!oldest_due || *due < *oldest_due))) {
      oldest = SlotHandle{static_cast<uint32_t>(i), slot.generation};
      oldest_due = due;
    }
  }
  if (!oldest) return false;
  end_transaction(InviteServerHandle{oldest->index, oldest->generation}, TransactionEnd::Completed);
  return true;
}

ResponseTemplate Endpoint::retry_after_random() {
  uint32_t n = random_u32() % 11;
  ResponseTemplate tmpl(StatusCode(500));
  tmpl.header(KnownName::RetryAfter, fmt::format("{}", n));
  return tmpl;
}

bool Endpoint::refuse_update_during_offer(DialogHandle dialog, NonInviteServerHandle update, const Hop& hop,
                                          Instant now) {
  if (!incoming_offer(dialog)) return false;
  answer_with_template(update, retry_after_random(), hop, now);
  return true;
}

}  // namespace tovrek::core
