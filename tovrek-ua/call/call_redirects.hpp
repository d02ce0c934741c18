#pragma once
// Redirects: a received call turned away with a 3xx that names where to
// call instead, and a placed call sent on to the targets a 3xx names. A
// view over the call usage's tables, built for one step (calls.redirects())
// and never kept.
#include <optional>

#include "tovrek-base/result.hpp"
#include "tovrek-base/time.hpp"
#include "tovrek-core/message/raw_message.hpp"
#include "tovrek-ua/error.hpp"
#include "tovrek-ua/ids.hpp"
#include "tovrek-ua/call/call_usage.hpp"
#include "tovrek-ua/call/redirect.hpp"

namespace tovrek::ua {

class CallRedirects {
 public:
  using Host = CallUsage;
  explicit CallRedirects(CallUsage& calls) : calls_(calls), state_(calls.tables()) {}

  // The INVITE sent to the next redirect target; false when none went out.
  bool follow_redirect(UsageContext& ctx, CallHandle call, const std::optional<core::RawMessage>& response,
                       Instant now);

 private:
  CallUsage& calls_;
  CallUsage::State& state_;
};

inline CallRedirects CallUsage::redirects() { return CallRedirects(*this); }

}  // namespace tovrek::ua
