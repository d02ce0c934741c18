#pragma once
// A call's session timer (RFC 4028): the interval in force and which end
// refreshes (when it acts next is kept by the call usage's timer index);
// and the header fields that ask for one.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tovrek-base/time.hpp"
#include "tovrek-core/message/header_name.hpp"
#include "tovrek-core/message/raw_message.hpp"
#include "tovrek-ua/ids.hpp"

namespace tovrek::ua {

struct CallRecord;

enum class Refresher : uint8_t { ThisEnd, OtherEnd };

// RFC 4028 section 5: no interval below it is asked for or accepted.
inline constexpr Duration kMinSessionInterval = Duration::from_secs(90);

struct SessionTimer {
  Duration interval;
  std::optional<Duration> min_se;
  Refresher refresher = Refresher::ThisEnd;
  bool retried = false;  // the INVITE was already re-sent after a 422

  // The Session-Expires of a 2xx inside the dialog; none without a timer.
  static std::optional<std::string> answer_headers(const CallRecord& call);

  // When the timer acts next: half the interval from now when this end
  // refreshes, else the interval less the expiry margin (a third, at most
  // 32 s).
  static Instant refresh_in(const SessionTimer& timer, Instant now);
  // A quarter of the interval, exactly: 1800 s gives 450 s.
  static Duration quarter(Duration interval);

  // The Session-Expires value: the seconds, then ";refresher=uac" or
  // ";refresher=uas" naming the end by its role in the dialog's first
  // INVITE (none: no parameter). `placed`: this end sent that INVITE.
  static std::string session_expires_value(uint64_t seconds, std::optional<Refresher> refresher, bool placed);

  // The fields an INVITE or a refresh carries, in order: Supported
  // "timer, replaces"; Session-Expires when an interval is asked for (its
  // refresher only once the call has a dialog and a timer); Min-SE when the
  // call's timer holds one above 90 s.
  static std::vector<std::pair<core::HeaderName, std::string>> request_headers(const CallRecord& call,
                                                                              std::optional<Duration> interval);
};

// A message's first Session-Expires: its seconds and the refresher it
// names (none: unspecified), seen from an end that did or did not place
// the call. None when absent or not a 32-bit number.
struct SessionExpires {
  uint32_t seconds = 0;
  std::optional<Refresher> refresher;
};
std::optional<SessionExpires> read_session_expires(const core::RawMessage& message, bool placed);
// A field of that name lists the option tag "timer".
bool has_timer_option(const core::RawMessage& message, const core::HeaderName& name);

}  // namespace tovrek::ua
