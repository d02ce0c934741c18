#pragma once
// The frame of the account exports: the stack frame with the account handle
// looked up in the stack's accounts table, and the numbers the account
// queries hand out.
#include <cstdint>
#include <utility>

#include "tovrek-base/result.hpp"
#include "tovrek-ffi/handle/api_stack.hpp"
#include "tovrek-ffi/runtime/frame.hpp"
#include "tovrek-ffi/runtime/status.hpp"
#include "tovrek-ua/ids.hpp"

namespace tovrek::ffi {

// Runs `body(ApiStack&, ua::AccountId, const StackFrameContext&)` under the
// stack mutex once the account handle resolved; a handle refusal is recorded
// like any other refusal after the stack.
template <class Body, class AfterUnlock = NothingAfterUnlock>
auto enter_account(TovrekHandle stack, TovrekHandle account, const StackCall& call, Body&& body,
                   AfterUnlock&& after_unlock = {}) {
  return enter_stack(
      api_stacks(), stack, call,
      [&](ApiStack& s, const StackFrameContext& frame)
          -> std::invoke_result_t<Body, ApiStack&, ua::AccountId, const StackFrameContext&> {
        auto id = s.inner().accounts.lookup(account);
        if (!id) return make_unexpected(std::move(id.error()));
        return std::forward<Body>(body)(s, ua::AccountId{*id}, frame);
      },
      std::forward<AfterUnlock>(after_unlock));
}

// The agent's registration state byte (255: no registration) as
// TovrekRegistrationState.
TovrekRegistrationState registration_state_number(uint8_t agent_state);

inline ApiError null_account_output(std::string_view name) {
  return api_error(TovrekStatus::InvalidArgument, "{} is null", name);
}

}  // namespace tovrek::ffi
