#pragma once
// The far end's offers inside a call's dialog and the answers to them:
// re-INVITEs and UPDATEs (answered by the call when only directions or
// addresses move, else kept for the host), offers in PRACKs, the host's
// answer or refusal of a kept offer, and its answer to an offer in a
// reliable provisional or a 2xx. A view over the call usage's tables,
// built for one step (calls.session_changes()) and never kept.
#include <optional>

#include "tovrek-base/result.hpp"
#include "tovrek-base/time.hpp"
#include "tovrek-core/endpoint/event.hpp"
#include "tovrek-core/message/raw_message.hpp"
#include "tovrek-core/message/status_code.hpp"
#include "tovrek-core/message/templates.hpp"
#include "tovrek-core/sdp/model.hpp"
#include "tovrek-core/transaction/id.hpp"
#include "tovrek-ua/error.hpp"
#include "tovrek-ua/ids.hpp"
#include "tovrek-ua/agent/usage.hpp"
#include "tovrek-ua/call/call_usage.hpp"

namespace tovrek::ua {

struct HeldOffer;

class CallSessionChanges {
 public:
  using Host = CallUsage;
  explicit CallSessionChanges(CallUsage& calls) : calls_(calls), state_(calls.tables()) {}

  // The pump's stage for a re-INVITE or UPDATE in a call's dialog: refused,
  // answered by the call when only direction or address change, else kept
  // for the host.
  Passed on_call_request(UsageContext& ctx, core::EndpointEvent event, Instant now);
  // End-of-pump sweep: offers held on an UPDATE or PRACK that can no
  // longer be answered go, then the holds that waited go out.
  void sweep_held_answers(UsageContext& ctx, Instant now);
  // A PRACK carrying an offer: answered by the call, else kept for the host.
  void on_in_dialog_offer(UsageContext& ctx, CallHandle call, core::NonInviteServerHandle transaction,
                          std::optional<core::ProvisionalId> provisional, const core::RawMessage& request,
                          Instant now);
  // Answers a PRACK (or an UPDATE) of the call.
  void answer_update(UsageContext& ctx, CallHandle call, core::NonInviteServerHandle transaction,
                     std::optional<core::ProvisionalId> provisional, Instant now,
                     std::optional<core::SharedBytes> sdp = std::nullopt);
  // SessionChanged with the call's descriptions and hold state.
  void session_changed(UsageContext& ctx, CallHandle call, Instant now);
  // An ending call's held offer, never to be answered: 487 on its
  // transaction.
  void terminate_held_offer(UsageContext& ctx, CallHandle call, Instant now);

 private:
  // The host's answer or refusal runs these once its command checked it.
  friend class CallCommands;

  void on_call_request(UsageContext& ctx, CallHandle call, core::TransactionId transaction,
                       const core::RawMessage& request, Instant now);
  // Keeps the offer for the host (dropping an earlier one) and queues Reoffer.
  void hold_offer(UsageContext& ctx, CallHandle call, core::TransactionId transaction,
                  core::sdp::SessionDescription offer, std::optional<core::ProvisionalId> provisional,
                  const core::RawMessage& request);
  // The host's answer to the held offer; a refused send keeps it. The
  // host's own text goes as written unless the hold rule rewrites it.
  Result<void, Error> accept_held_offer(UsageContext& ctx, CallHandle call, core::sdp::SessionDescription answer,
                                        std::optional<core::SharedBytes> host_text, Instant now);
  Result<void, Error> send_held_answer(UsageContext& ctx, CallHandle call, const HeldOffer& held,
                                       core::ResponseTemplate t, Instant now);
  // Sends the answer's text in the PRACK or the ACK and keeps the answer;
  // `written_here` when that text was written from it.
  Result<void, Error> send_session_answer(UsageContext& ctx, CallHandle call, core::sdp::SessionDescription answer,
                                          core::SharedBytes text, bool written_here, Instant now);
  // Forgets the reliable provisional awaiting its PRACK and sends the
  // answer that waited behind it.
  void clear_pending_answer(UsageContext& ctx, CallHandle call, Instant now);
  // A response of the call on one of its server transactions.
  Result<void, Error> build_call_response(UsageContext& ctx, CallHandle call, core::TransactionId transaction,
                                          core::ResponseTemplate response, Instant now);
  // 500 with a Retry-After of 0 to 10 s.
  core::ResponseTemplate retry_later_response(UsageContext& ctx);

  CallUsage& calls_;
  CallUsage::State& state_;
};

// Takes the call's held offer with its index entry; none when it holds none.
std::optional<HeldOffer> take_held_offer(CallRecord& record, CallUsage::State& indexes);

inline CallSessionChanges CallUsage::session_changes() { return CallSessionChanges(*this); }

}  // namespace tovrek::ua
