// The per-source INVITE rate (a token bucket per seat, 64 seats at most)
// and the host's screening policy, asked only once the rate admits.
#include "tovrek-ua/agent/admission.hpp"

#include <algorithm>
#include <limits>
#include <string>

namespace tovrek::ua {
namespace {

constexpr size_t kSeats = 64;
constexpr core::StatusCode kRefused{480};

using SeatKey = std::variant<IpAddress, core::TransportId>;

// The port is left out: two sources behind one address share a seat.
SeatKey seat_key(const AdmissionSource& source) {
  if (const auto* addr = std::get_if<SocketAddress>(&source)) return addr->ip();
  return std::get<core::TransportId>(source);
}

void refill(AdmissionSeat& seat, const Rate& rate, Instant now) {
  if (rate.interval.is_zero()) {
    seat.tokens = rate.burst;
    seat.refilled = now;
    return;
  }
  if (now < seat.refilled + rate.interval) return;
  uint64_t whole = (now - seat.refilled).as_nanos() / std::max<uint64_t>(rate.interval.as_nanos(), 1);
  uint64_t n = std::min<uint64_t>(whole, std::numeric_limits<uint32_t>::max());
  // Each whole interval brings a whole burst back: the rate is `burst` per
  // interval, not one.
  seat.tokens = static_cast<uint32_t>(std::min<uint64_t>(rate.burst, uint64_t{seat.tokens} + n * rate.burst));
  seat.refilled = seat.refilled.checked_add(rate.interval * n).value_or(now);
}

uint32_t first_tokens(const Rate& rate) { return rate.burst == 0 ? 0 : rate.burst - 1; }

uint64_t saturating_inc(uint64_t v) { return v == std::numeric_limits<uint64_t>::max() ? v : v + 1; }

}  // namespace

std::optional<core::StatusCode> RequestAdmission::admit(const std::optional<AdmissionSource>& from,
                                                        const core::RawMessage& request, Instant now) {
  // An unlimited rate keeps no seats: its zero burst would refuse a source's
  // second request.
  if (from && rate.limited) {
    SeatKey key = seat_key(*from);
    auto seat = std::find_if(seats.begin(), seats.end(), [&](const AdmissionSeat& s) { return s.key == key; });
    if (seat != seats.end()) {
      refill(*seat, rate, now);
      if (seat->tokens == 0) {
        screened_refused_by_rate = saturating_inc(screened_refused_by_rate);
        return kRefused;
      }
      --seat->tokens;
    } else if (seats.size() < kSeats) {
      seats.push_back(AdmissionSeat{now, key, first_tokens(rate)});
    } else {
      for (AdmissionSeat& s : seats) refill(s, rate, now);
      // A seat whose bucket is full again belongs to a source gone idle.
      auto idle = std::find_if(seats.begin(), seats.end(), [&](const AdmissionSeat& s) { return s.tokens >= rate.burst; });
      if (idle == seats.end()) {
        screened_refused_by_crowding = saturating_inc(screened_refused_by_crowding);
        return kRefused;
      }
      *idle = AdmissionSeat{now, key, first_tokens(rate)};
    }
  }
  if (!screen) return std::nullopt;
  std::optional<std::string> text;
  if (const auto* addr = from ? std::get_if<SocketAddress>(&*from) : nullptr) text = to_string(*addr);
  std::optional<core::StatusCode> refused =
      (*screen)(text ? std::optional<std::string_view>(*text) : std::nullopt, request);
  if (refused) screened_refused_by_policy = saturating_inc(screened_refused_by_policy);
  return refused;
}

void RequestAdmission::set_rate(Rate replacement) {
  rate = replacement;
  // Tokens left from a larger burst would let a source past the new limit;
  // an unlimited rate keeps no seats at all.
  if (!rate.limited) {
    seats.clear();
    return;
  }
  for (AdmissionSeat& seat : seats) seat.tokens = std::min(seat.tokens, rate.burst);
}

}  // namespace tovrek::ua
