// Whether a call's first offer/answer exchange is done.
#include "tovrek-ua/agent/agent.hpp"

namespace tovrek::ua {

bool Agent::call_has_both_sdp(CallHandle call) const {
  auto found = calls_.state().calls.find(call);
  return found != calls_.state().calls.end() && found->second.local_sdp.has_value() && found->second.remote_sdp.has_value();
}

}  // namespace tovrek::ua
