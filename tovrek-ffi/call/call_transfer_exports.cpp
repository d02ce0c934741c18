// Asking the far end to transfer a call, blind to a target or attended to the
// far end of another call, and refusing a transfer or referral the far end
// asked of this end (taking one is the placing exports' work).
#include <string>

#include "tovrek-core/uri_error.hpp"
#include "tovrek-ffi/call/call_arguments.hpp"
#include "tovrek-ffi/runtime/arguments.hpp"
#include "tovrek-ffi/runtime/error_maps.hpp"
#include "tovrek-ffi/stack/call_frame.hpp"
#include "tovrek-ua/agent/agent.hpp"

using tovrek::make_unexpected;
using tovrek::Result;
using tovrek::ffi::ApiError;

extern "C" TOVREK_API TovrekStatus tovrek_call_transfer(TovrekHandle stack, TovrekHandle call, const char* target,
                                                        size_t target_len, uint64_t now_ms) {
  using namespace tovrek::ffi;
  return run_export([&]() -> Result<void, ApiError> {
    return enter_call(
        stack, call, StackCall{.now_ms = now_ms},
        [&](ApiStack& s, tovrek::ua::CallHandle id, const StackFrameContext& frame) -> Result<void, ApiError> {
          auto text = read_required_text(target, target_len, "target");
          if (!text) return make_unexpected(std::move(text.error()));
          auto uri = tovrek::core::Uri::parse(*text);
          if (!uri) {
            return make_unexpected(api_error(tovrek::ffi::TovrekStatus::InvalidArgument, "target is {}, which is not a URI: {}",
                                             *text, tovrek::core::to_string(uri.error())));
          }
          auto sent = s.inner().core.agent().transfer(id, *uri, *frame.now);
          if (!sent) return make_unexpected(agent_error_to_status(sent.error()));
          return {};
        });
  });
}

extern "C" TOVREK_API TovrekStatus tovrek_call_transfer_to(TovrekHandle stack, TovrekHandle call, TovrekHandle other,
                                                           uint64_t now_ms) {
  using namespace tovrek::ffi;
  return run_export([&]() -> Result<void, ApiError> {
    return enter_call_pair(stack, call, other, StackCall{.now_ms = now_ms},
                           [&](ApiStack& s, tovrek::ua::CallHandle id, tovrek::ua::CallHandle other_id,
                               const StackFrameContext& frame) -> Result<void, ApiError> {
                             auto sent = s.inner().core.agent().transfer_to(id, other_id, *frame.now);
                             if (!sent) return make_unexpected(agent_error_to_status(sent.error()));
                             return {};
                           });
  });
}

extern "C" TOVREK_API TovrekStatus tovrek_call_reject_transfer(TovrekHandle stack, TovrekHandle call,
                                                               uint32_t status_code, uint64_t now_ms) {
  using namespace tovrek::ffi;
  return run_export([&]() -> Result<void, ApiError> {
    return enter_call(
        stack, call, StackCall{.now_ms = now_ms},
        [&](ApiStack& s, tovrek::ua::CallHandle id, const StackFrameContext& frame) -> Result<void, ApiError> {
          auto status = refusal_status(status_code);
          if (!status) return make_unexpected(std::move(status.error()));
          StackInner& inner = s.inner();
          const bool referral = inner.core.agent().referral_kind(id) == 1;
          auto sent = inner.core.agent().reject_referral(id, *status, *frame.now);
          // A referral the agent no longer holds is gone, refused or not: its handle goes stale.
          if (referral && inner.core.agent().referral_kind(id) == 0) (void)inner.calls.take(call);
          if (!sent) return make_unexpected(agent_error_to_status(sent.error()));
          return {};
        });
  });
}
