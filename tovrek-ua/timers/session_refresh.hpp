#pragma once
// A call's session timer and its refreshes: the interval the 200 of a
// received INVITE names, the retry after a 422, this end's refresh when
// the timer comes, the far end's refresh re-arming it, and the expiry
// that ends the call. A view over the call usage's tables, built for one
// step (calls.session_refresh()) and never kept.
#include <optional>
#include <string>
#include <utility>

#include "tovrek-base/time.hpp"
#include "tovrek-core/message/raw_message.hpp"
#include "tovrek-ua/ids.hpp"
#include "tovrek-ua/call/call_usage.hpp"
#include "tovrek-ua/timers/session_timer.hpp"

namespace tovrek::ua {

class SessionRefresh {
 public:
  using Host = CallUsage;
  explicit SessionRefresh(CallUsage& calls) : calls_(calls), state_(calls.tables()) {}

  // The call's session timer and when it acts next (its index holds that
  // time); none clears it, and a missing call has none.
  void set_session_timer(CallHandle call, std::optional<SessionTimer> timer, std::optional<Instant> due);
  // The tick's step: each session timer due at `now` sends this end's
  // refresh, or ends its call with a BYE when the far end's never came.
  void tick_session_timers(UsageContext& ctx, Instant now);
  // This end refreshes and the timer came: the refresh goes out in the
  // call's dialog, or waits a quarter interval while the call cannot carry
  // it. `retry`: it goes out again after a 491.
  void on_session_timer(UsageContext& ctx, CallHandle call, bool retry, Instant now);
  // A re-INVITE or UPDATE of the far end refreshed the session: its
  // Session-Expires (not below 90 s) and refresher, and the timer re-armed.
  void session_refreshed(CallHandle call, const core::RawMessage& request, Instant now);
  // The callee's side of the initial INVITE: the Session-Expires value of
  // the 200 with who refreshes, and the call's timer armed; none when the
  // INVITE does not take the "timer" option or neither end asks for an
  // interval. Never below the floor nor below the INVITE's own Min-SE.
  std::optional<std::pair<std::string, Refresher>> negotiate_session_timer(UsageContext& ctx, CallHandle call,
                                                                          const core::RawMessage& invite,
                                                                          Instant now);
  // One retry with the 422's Min-SE; false when none went out.
  bool retry_after_422(UsageContext& ctx, CallHandle call, const core::RawMessage& response, Instant now);

 private:
  CallUsage& calls_;
  CallUsage::State& state_;
};

inline SessionRefresh CallUsage::session_refresh() { return SessionRefresh(*this); }

}  // namespace tovrek::ua
