#pragma once
// Who sent the input being handled, and the per-source INVITE rate with the
// host's screening policy that judge it.
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "tovrek-base/net.hpp"
#include "tovrek-base/time.hpp"
#include "tovrek-core/transaction/hop.hpp"
#include "tovrek-core/message/raw_message.hpp"
#include "tovrek-core/message/status_code.hpp"

namespace tovrek::ua {

// The far end's socket address, or for a stream bound without naming its
// far end, the stream's transport.
using AdmissionSource = std::variant<SocketAddress, core::TransportId>;

struct Rate {
  bool limited = true;
  uint32_t burst = 10;
  Duration interval = Duration::from_secs(2);
  static Rate unlimited() { return {false, 0, {}}; }
};

struct AdmissionSeat {
  Instant refilled;
  std::variant<IpAddress, core::TransportId> key;
  uint32_t tokens = 0;
};

// The host's INVITE screening: given the source ("host:port", none for a
// stream without a far end) and the request, none admits, a status refuses.
using ScreenPolicy =
    std::function<std::optional<core::StatusCode>(std::optional<std::string_view> source, const core::RawMessage&)>;

struct RequestAdmission {
  Rate rate;
  std::vector<AdmissionSeat> seats;  // at most 64
  std::optional<AdmissionSource> source;
  std::optional<core::TransportId> source_transport;
  std::optional<ScreenPolicy> screen;
  uint64_t screened_refused_by_policy = 0;
  uint64_t screened_refused_by_rate = 0;
  uint64_t screened_refused_by_crowding = 0;
  uint64_t screened_refused_by_replaces = 0;

  // Judges a new INVITE (or an out-of-dialog REFER) from `source`: none
  // admits, a status refuses. Without a source no seat is taken and only
  // the policy is asked.
  std::optional<core::StatusCode> admit(const std::optional<AdmissionSource>& source, const core::RawMessage& request,
                                        Instant now);
  // Replaces the rate; no seat keeps more than the new burst.
  void set_rate(Rate replacement);
};

}  // namespace tovrek::ua
