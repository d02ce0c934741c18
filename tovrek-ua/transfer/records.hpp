#pragma once
// A REFER received outside any call, held until the application decides
// and, once accepted, until its implicit subscription ends.
#include <optional>

#include "tovrek-base/net.hpp"
#include "tovrek-base/time.hpp"
#include "tovrek-core/transaction/hop.hpp"
#include "tovrek-core/endpoint/dialog_handle.hpp"
#include "tovrek-ua/agent/account.hpp"
#include "tovrek-ua/agent/ids.hpp"
#include "tovrek-ua/transfer/referral.hpp"

namespace tovrek::ua {

struct TransferRecord {
  Referral referral;
  std::optional<ReferRequest> request;  // until the application answers
  Instant lapse_at;                     // an unanswered referral is refused 408 then
  std::optional<core::DialogHandle> dialog;  // made by the 202; none with Refer-Sub: false
  AccountId account = 0;
};

// How the application places the referred call: its own header fields
// (never Replaces or Referred-By, which the referral supplies) and route.
struct ReferralCallOptions {
  HeaderList headers;
  core::TransportId transport = 0;
  std::optional<SocketAddress> destination;
  bool keep_all_forks = false;
};

// At most this many are held at once.
inline constexpr size_t kMaxReferrals = 16;

}  // namespace tovrek::ua
