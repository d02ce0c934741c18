#pragma once
// What the stack tells the host back when it takes a received transfer or
// referral, and why it refuses a transfer answered with a call of the host's.
#include <variant>

#include "tovrek-base/result.hpp"
#include "tovrek-ua/agent/error.hpp"
#include "tovrek-ua/agent/ids.hpp"

namespace tovrek::stack {

// The call a received referral asked for, or the refusal; whether the
// referral is gone afterwards (the agent consumed it), placed or not.
template <class Refusal>
struct ReferralPlacement {
  Result<ua::CallHandle, Refusal> placed;
  bool referral_ended = false;
};

// Why the stack refused to answer a transfer with a call the host placed.
struct PlacedTransferRefusal {
  // The id names a referral: it asks this end to place the call it names.
  struct NamesReferral {};
  std::variant<NamesReferral, ua::Error> why;
};

}  // namespace tovrek::stack
