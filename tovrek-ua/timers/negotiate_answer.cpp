// The callee's session timer (RFC 4028 section 9): what the 200 of the
// initial INVITE carries, and the timer it arms.
#include <algorithm>
#include <utility>

#include "tovrek-base/text.hpp"
#include "tovrek-core/header/text.hpp"
#include "tovrek-ua/agent/usage_context.hpp"
#include "tovrek-ua/call/call_records.hpp"
#include "tovrek-ua/timers/session_refresh.hpp"

namespace tovrek::ua {
namespace {

// The INVITE's Min-SE, when it reads.
std::optional<Duration> asked_min_se(const core::RawMessage& invite) {
  auto value = invite.header(core::KnownName::MinSe);
  if (!value) return std::nullopt;
  auto seconds = core::parse_delta_seconds(core::split_params(*value).main);
  // A Min-SE that cannot be read or does not fit counts as absent, so it sets no lower limit on
  // the answer.
  if (!seconds || !seconds->fits) return std::nullopt;
  return Duration::from_secs(seconds->value);
}

}  // namespace

std::optional<SessionExpires> read_session_expires(const core::RawMessage& message, bool placed) {
  auto value = message.header(core::KnownName::SessionExpires);
  if (!value) return std::nullopt;
  core::ParamsSplit split = core::split_params(*value);
  auto seconds = core::parse_delta_seconds(split.main);
  // A number that does not fit, or one with a zero digit count, reads as no Session-Expires at
  // all, and callers go on as if the field were missing.
  if (!seconds || !seconds->fits || seconds->digits == 0) return std::nullopt;
  SessionExpires out{seconds->value, std::nullopt};
  // Any other refresher value leaves the field empty. The negotiation then picks this end, while
  // session_refreshed keeps the refresher it already had.
  if (auto named = core::Params::find(split.params, "refresher")) {
    // "uac" is the end that sent the dialog's first INVITE.
    if (ascii_iequals(named->view(), "uac")) out.refresher = placed ? Refresher::ThisEnd : Refresher::OtherEnd;
    if (ascii_iequals(named->view(), "uas")) out.refresher = placed ? Refresher::OtherEnd : Refresher::ThisEnd;
  }
  return out;
}

bool has_timer_option(const core::RawMessage& message, const core::HeaderName& name) {
  core::HeaderValues values = message.header_values(name);
  while (auto v = values.next())
    if (ascii_iequals(core::trim_blank(*v), "timer")) return true;
  return false;
}

std::optional<std::pair<std::string, Refresher>> SessionRefresh::negotiate_session_timer(UsageContext& ctx,
                                                                                        CallHandle call,
                                                                                        const core::RawMessage& invite,
                                                                                        Instant now) {
  if (!has_timer_option(invite, core::KnownName::Supported) && !has_timer_option(invite, core::KnownName::Require))
    return std::nullopt;
  // This end received the INVITE, so placed is false and "uac" reads as the other end.
  const std::optional<SessionExpires> asked = read_session_expires(invite, false);
  std::optional<Duration> configured;
  const auto& calls = state_.calls;
  auto found = calls.find(call);
  // An accountless call has no configured interval, so only a Session-Expires from the caller can
  // start a timer for it.
  if (found != calls.end() && !found->second.accountless)
    if (const AccountConfig* account = ctx.account(found->second.account)) configured = account->session_interval;

  Duration interval;
  Refresher refresher = Refresher::ThisEnd;
  // The caller supports timers but asks for none: the account's own interval is offered, and this
  // end stays the refresher.
  if (!asked) {
    if (!configured) return std::nullopt;
    interval = *configured;
  } else {
    interval = Duration::from_secs(asked->seconds);
    // With 1800 s configured, a caller asking for 3600 s gets 1800 s, and one asking for 60 s gets
    // 90 s. A Min-SE of 2400 s would then lift either result to 2400 s, above the configured
    // value.
    if (configured) interval = std::max(std::min(interval, *configured), kMinSessionInterval);
    refresher = asked->refresher.value_or(Refresher::ThisEnd);
  }
  // The caller will not take less than its own Min-SE.
  if (std::optional<Duration> floor = asked_min_se(invite)) interval = std::max(interval, *floor);

  if (found != calls.end()) {
    // A min_se of exactly 90 s adds no Min-SE field to later requests, since request_headers
    // writes only larger ones.
    const SessionTimer timer{interval, kMinSessionInterval, refresher, false};
    set_session_timer(call, timer, SessionTimer::refresh_in(timer, now));
  }
  // The role is named from the callee's side: 1800 s refreshed by this end gives
  // "1800;refresher=uas".
  return std::pair{SessionTimer::session_expires_value(interval.secs(), refresher, false), refresher};
}

}  // namespace tovrek::ua
