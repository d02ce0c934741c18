// Whether a call's first offer/answer exchange is done.
#include "tovrek-ua/call/call_records.hpp"
#include "tovrek-ua/call/call_usage.hpp"

namespace tovrek::ua {

bool CallUsage::call_has_both_sdp(CallHandle call) const {
  auto found = state_->calls.find(call);
  return found != state_->calls.end() && found->second.offer_answer.local_sdp.has_value() &&
         found->second.offer_answer.remote_sdp.has_value();
}

}  // namespace tovrek::ua
