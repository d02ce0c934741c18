// Asking the far end to transfer a call, blind to a target or attended to the
// far end of another call, and refusing a transfer or referral the far end
// asked of this end (taking one is the placing exports' work).
#include <string>

#include "tovrek-core/uri_error.hpp"
#include "tovrek-ffi/call/call_arguments.hpp"
#include "tovrek-ffi/call/call_frame.hpp"
#include "tovrek-ffi/runtime/arguments.hpp"
#include "tovrek-ffi/runtime/error_maps.hpp"
#include "tovrek-ua/transfer/transfer_commands.hpp"

using tovrek::make_unexpected;
using tovrek::Result;
using tovrek::ffi::ApiError;

namespace tovrek::ffi {
namespace {

Result<void, ApiError> transfer_call(TovrekHandle stack, TovrekHandle call, const char* target, size_t target_len,
                                     uint64_t now_ms) {
  return enter_call(stack, call, StackCall{.now_ms = now_ms},
                    [&](ApiStack& s, ua::CallHandle id, const StackFrameContext& frame) -> Result<void, ApiError> {
                      // The target is read inside the frame, when the call is already resolved, so
                      // what enter_call refuses is reported ahead of a bad target.
                      auto text = read_required_text(target, target_len, "target");
                      if (!text) return make_unexpected(std::move(text.error()));
                      auto uri = core::Uri::parse(*text);
                      // The message carries both the host's text and the parser's reason, so the
                      // host can see which part of the target was wrong. Nothing has been sent at
                      // this point.
                      if (!uri) {
                        return make_unexpected(api_error(TovrekStatus::InvalidArgument,
                                                         "target is {}, which is not a URI: {}", *text,
                                                         core::to_string(uri.error())));
                      }
                      auto sent = s.inner().stack.transfer_commands().transfer(id, *uri, *frame.now);
                      if (!sent) return make_unexpected(agent_error_to_status(sent.error()));
                      return {};
                    });
}

Result<void, ApiError> transfer_call_to(TovrekHandle stack, TovrekHandle call, TovrekHandle other, uint64_t now_ms) {
  // Both calls are looked up under the one stack handle, so they must belong to the same stack.
  return enter_call_pair(stack, call, other, StackCall{.now_ms = now_ms},
                         [&](ApiStack& s, ua::CallHandle id, ua::CallHandle other_id,
                             const StackFrameContext& frame) -> Result<void, ApiError> {
                           // The order of the two ids matters: the request goes out on `id`, and
                           // the far end of `other_id` is where that call is to go.
                           auto sent = s.inner().stack.transfer_commands().transfer_to(id, other_id, *frame.now);
                           if (!sent) return make_unexpected(agent_error_to_status(sent.error()));
                           return {};
                         });
}

Result<void, ApiError> reject_call_transfer(TovrekHandle stack, TovrekHandle call, uint32_t status_code,
                                            uint64_t now_ms) {
  return enter_call(stack, call, StackCall{.now_ms = now_ms},
                    [&](ApiStack& s, ua::CallHandle id, const StackFrameContext& frame) -> Result<void, ApiError> {
                      // Checked first, so a code that cannot refuse leaves the transfer or
                      // referral as it was, still open to be answered.
                      auto status = refusal_status(status_code);
                      if (!status) return make_unexpected(std::move(status.error()));
                      StackInner& inner = s.inner();
                      // The result has two separate parts: whether the refusal was sent, and
                      // whether the referral has ended. Either may hold without the other, so both
                      // are looked at.
                      stack::Stack::ReferralRefusal refused = inner.stack.reject_transfer(id, *status, *frame.now);
                      // A referral the agent no longer holds is gone, refused or not: its handle goes stale.
                      if (refused.referral_ended) (void)inner.calls.take(call);
                      // Looked at only after the handle is dropped. Returning on this error first
                      // would leave the handle in inner.calls for a referral that has already
                      // ended.
                      if (!refused.sent) return make_unexpected(agent_error_to_status(refused.sent.error()));
                      return {};
                    });
}

}  // namespace
}  // namespace tovrek::ffi

// The target must be present and parse as a URI; the time is the host's own clock reading for this
// call.
extern "C" TOVREK_API TovrekStatus tovrek_call_transfer(TovrekHandle stack, TovrekHandle call, const char* target,
                                                        size_t target_len, uint64_t now_ms) {
  return tovrek::ffi::run_export([&] { return tovrek::ffi::transfer_call(stack, call, target, target_len, now_ms); });
}

// `call` is the one asked to transfer and `other` the one it is transferred to, so swapping them
// asks the wrong far end.
extern "C" TOVREK_API TovrekStatus tovrek_call_transfer_to(TovrekHandle stack, TovrekHandle call, TovrekHandle other,
                                                           uint64_t now_ms) {
  return tovrek::ffi::run_export([&] { return tovrek::ffi::transfer_call_to(stack, call, other, now_ms); });
}

// The handle may be stale afterwards even when an error comes back, since a referral can end
// although its refusal was not sent.
extern "C" TOVREK_API TovrekStatus tovrek_call_reject_transfer(TovrekHandle stack, TovrekHandle call,
                                                               uint32_t status_code, uint64_t now_ms) {
  return tovrek::ffi::run_export(
      [&] { return tovrek::ffi::reject_call_transfer(stack, call, status_code, now_ms); });
}
