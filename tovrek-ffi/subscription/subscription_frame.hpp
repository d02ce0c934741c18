#pragma once
// The frame of the subscription exports: the stack frame with the
// subscription handle looked up in the stack's subscriptions table.
#include <type_traits>
#include <utility>

#include "tovrek-base/result.hpp"
#include "tovrek-ffi/handle/api_stack.hpp"
#include "tovrek-ffi/runtime/frame.hpp"
#include "tovrek-ua/ids.hpp"

namespace tovrek::ffi {

// Runs `body(ApiStack&, ua::SubscriptionHandle, const StackFrameContext&)`
// under the stack mutex once the handle resolved; a handle refusal is
// recorded like any other refusal after the stack.
template <class Body>
auto enter_subscription(TovrekHandle stack, TovrekHandle subscription, const StackCall& call, Body&& body) {
  return enter_stack(
      api_stacks(), stack, call,
      [&](ApiStack& s, const StackFrameContext& frame)
          -> std::invoke_result_t<Body, ApiStack&, ua::SubscriptionHandle, const StackFrameContext&> {
        auto id = s.inner().subscriptions.lookup(subscription);
        if (!id) return make_unexpected(std::move(id.error()));
        return std::forward<Body>(body)(s, ua::SubscriptionHandle{*id}, frame);
      });
}

}  // namespace tovrek::ffi
