// A placed INVITE refused with 422 (RFC 4028 section 6): sent once more
// asking for the far end's Min-SE. The timer it arms has this end
// refreshing, so a call still ringing when it falls due waits instead of
// expiring.
#include <algorithm>

#include "tovrek-core/header/text.hpp"
#include "tovrek-ua/agent/usage_context.hpp"
#include "tovrek-ua/call/call_records.hpp"
#include "tovrek-ua/call/request.hpp"
#include "tovrek-ua/timers/session_refresh.hpp"

namespace tovrek::ua {

bool SessionRefresh::retry_after_422(UsageContext& ctx, CallHandle call, const core::RawMessage& response,
                                     Instant now) {
  auto value = response.header(core::KnownName::MinSe);
  if (!value) return false;
  auto seconds = core::parse_delta_seconds(core::split_params(*value).main);
  if (!seconds || !seconds->fits) return false;
  const Duration m = std::max(kMinSessionInterval, Duration::from_secs(seconds->value));

  auto found = state_.calls.find(call);
  if (found == state_.calls.end()) return false;
  CallRecord& record = found->second;
  // One retry: a second 422 fails the call.
  if ((record.refresh.session_timer && record.refresh.session_timer->retried) || !record.addressing.request ||
      !ctx.account(record.account))
    return false;
  const std::optional<core::InviteClientHandle> old = record.signalling.invite_client_transaction;
  record.refresh.requested_interval = m;
  if (record.signalling.cseq != UINT32_MAX) ++record.signalling.cseq;
  set_session_timer(call, SessionTimer{m, m, Refresher::ThisEnd, true}, now + Duration::from_millis(m.secs() * 500));
  const CallRequest request = *state_.calls.at(call).addressing.request;
  if (!calls_.build_invite(ctx, state_.calls.at(call).account, request, call, now)) return false;
  if (old) state_.invite_transactions.erase(core::TransactionId(*old));
  return true;
}

}  // namespace tovrek::ua
