#pragma once
// DTMF by INFO in a call's dialog: the keys the host sends, one INFO at a
// time, and the keys the far end sends. A view over the call usage's
// tables, built for one step (calls.dtmf()) and never kept.
#include <cstdint>
#include <string_view>

#include "tovrek-base/result.hpp"
#include "tovrek-base/time.hpp"
#include "tovrek-core/endpoint/event.hpp"
#include "tovrek-core/message/status_code.hpp"
#include "tovrek-core/transaction/id.hpp"
#include "tovrek-ua/agent/dtmf_info.hpp"
#include "tovrek-ua/error.hpp"
#include "tovrek-ua/ids.hpp"
#include "tovrek-ua/agent/usage.hpp"
#include "tovrek-ua/call/call_usage.hpp"

namespace tovrek::ua {

class CallDtmf {
 public:
  // The router builds the view from the usage it holds.
  using Host = CallUsage;
  explicit CallDtmf(CallUsage& calls) : calls_(calls), state_(calls.tables()) {}

  // The final outcome of a call's INFO: DtmfSent, then the next key after a
  // 2xx; any other status drops the keys left.
  void on_dtmf_info_response(UsageContext& ctx, core::TransactionId transaction, CallHandle call,
                             core::StatusCode status, Instant now);
  // The pump's DTMF stage: a DTMF INFO received in a call's dialog.
  Passed dtmf_info_stage(UsageContext& ctx, core::EndpointEvent event, Instant now);

  // Sends one key's INFO in the call's dialog: the host's first key, or
  // the next after a 2xx.
  Result<void, Error> send_dtmf_info(UsageContext& ctx, CallHandle call, DtmfKey key, Instant now);

 private:
  CallUsage& calls_;
  CallUsage::State& state_;
};

inline CallDtmf CallUsage::dtmf() { return CallDtmf(*this); }

}  // namespace tovrek::ua
