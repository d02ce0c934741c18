#pragma once
// The offers a call sends itself inside its dialog: hold and resume, and
// the offers the host's commands build (the media side's new descriptions,
// a recording session's re-offers); what becomes of each (its 2xx, a
// refusal, a 491 and the resend after it, a challenge or a wait for a
// stream transport), and the holds deferred while another exchange is open. A view over the call usage's tables,
// built for one step (calls.reoffers()) and never kept.
#include <cstdint>
#include <optional>

#include "tovrek-base/result.hpp"
#include "tovrek-base/time.hpp"
#include "tovrek-core/message/raw_message.hpp"
#include "tovrek-core/message/status_code.hpp"
#include "tovrek-core/sdp/model.hpp"
#include "tovrek-core/transaction/id.hpp"
#include "tovrek-ua/error.hpp"
#include "tovrek-ua/ids.hpp"
#include "tovrek-ua/call/call_usage.hpp"
#include "tovrek-ua/call/session_change.hpp"

namespace tovrek::ua {

class CallReoffers {
 public:
  using Host = CallUsage;
  explicit CallReoffers(CallUsage& calls) : calls_(calls), state_(calls.tables()) {}

  // Hold and resume: deferred while an exchange is open; nothing is sent
  // for the state in force.
  Result<void, Error> send_reinvite(UsageContext& ctx, CallHandle call, bool hold, Instant now);

  // End-of-pump sweep: session changes whose challenge went unanswered
  // fail.
  void sweep_held_session_changes(UsageContext& ctx, Instant now);
  // The tick's step: the session changes whose wait after a 491 is over go
  // out again.
  void tick_change_retries(UsageContext& ctx, Instant now);
  std::optional<Instant> change_retry_at(CallHandle call) const;
  // Arms (none disarms) the call's resend after a 491; a missing call has
  // none.
  void set_change_retry(CallHandle call, std::optional<Instant> at);
  // The holds that waited for an exchange to close go out.
  void send_deferred_holds(UsageContext& ctx, Instant now);

  // Records this end's refresh (or any change) as pending on `transaction`.
  void note_pending_change(CallHandle call, core::TransactionId transaction,
                           std::optional<core::sdp::SessionDescription> offer, PendingSessionChange change);
  // The outcomes of this end's re-INVITE or UPDATE: its 2xx, a refusal
  // (401 and 407 kept for the challenge), a 491, and a failure without one.
  void on_ack(UsageContext& ctx, CallHandle call, core::TransactionId transaction, core::SharedBytes body,
              Instant now);
  void on_glare_response(UsageContext& ctx, CallHandle call, core::TransactionId transaction,
                         std::optional<core::StatusCode> status, std::optional<core::RawMessage> response,
                         Instant now);
  void on_session_change_refused(UsageContext& ctx, CallHandle call, core::TransactionId transaction,
                                 Duration retry_in, std::optional<core::RawMessage> response, Instant now);
  void retry_after_glare(UsageContext& ctx, CallHandle call, core::TransactionId transaction,
                         std::optional<core::StatusCode> status, std::optional<core::RawMessage> response,
                         Instant now);
  void retry_session_change(UsageContext& ctx, CallHandle call, Instant now);
  // The change went out again with credentials on `transaction`.
  void attach_session_change_request(CallHandle call, core::TransactionId old_key, core::TransactionId transaction);
  // Drops the call's pending session change and its retry; reports nothing.
  void clear_session_change(CallHandle call);
  // A session change's resend waits for a stream transport.
  void hold_session_change_for_stream(CallHandle call, core::TransactionId transaction);

 private:
  // The host's re-offers run these once its command built the offer.
  friend class CallCommands;

  struct ReofferFlags {
    bool hold = false;
    bool retried_after_glare = false;
    ChangePurpose purpose = ChangePurpose::Media;
  };
  Result<void, Error> build_reoffer(UsageContext& ctx, CallHandle call, core::sdp::SessionDescription offer,
                                    ReofferFlags flags, const HeaderList& extra, Instant now);
  // Keeps the offer without a transaction; the call's dialog.
  std::optional<core::DialogHandle> park_pending_offer(CallHandle call, core::sdp::SessionDescription offer,
                                                       ReofferFlags flags);

  CallUsage& calls_;
  CallUsage::State& state_;
};

inline CallReoffers CallUsage::reoffers() { return CallReoffers(*this); }

}  // namespace tovrek::ua
