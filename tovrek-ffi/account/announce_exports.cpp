// Announced calls: the host says a call from a caller is on its way to an
// account. The announcement handle's slot is taken before the agent acts, so
// a full table leaves nothing waiting; a call that has already arrived is
// named by its call handle instead.
#include "tovrek-ffi/runtime/arguments.hpp"
#include "tovrek-ffi/runtime/error_maps.hpp"
#include "tovrek-ffi/stack/account_frame.hpp"

using tovrek::make_unexpected;
using tovrek::Result;
using tovrek::ffi::ApiError;

extern "C" TOVREK_API TovrekStatus tovrek_account_announce(TovrekHandle stack, TovrekHandle account, const char* caller,
                                                           size_t caller_len, TovrekHandle* out_announcement,
                                                           TovrekHandle* out_call, uint64_t now_ms) {
  using namespace tovrek::ffi;
  return run_export([&]() -> Result<void, ApiError> {
    if (out_announcement == nullptr || out_call == nullptr) {
      return make_unexpected(ApiError(tovrek::ffi::TovrekStatus::InvalidArgument,
                                      "out_announcement and out_call are both written and neither may be null"));
    }
    auto from = read_uri_argument(caller, caller_len, "caller");
    if (!from) return make_unexpected(std::move(from.error()));

    TovrekHandle announcement = TOVREK_HANDLE_NONE;
    TovrekHandle call = TOVREK_HANDLE_NONE;
    auto done = enter_account(
        stack, account, StackCall{.now_ms = now_ms},
        [&](ApiStack& s, tovrek::ua::AccountId id, const StackFrameContext& frame) -> Result<void, ApiError> {
          StackInner& inner = s.inner();
          auto reserved =
              inner.announced_calls.reserve("this stack has handed out every announcement handle it has room for");
          if (!reserved) return make_unexpected(std::move(reserved.error()));
          auto announced = inner.core.agent().announce(id, *from, *frame.now);
          if (!announced || announced->call) inner.announced_calls.unreserve(*reserved);
          if (!announced) return make_unexpected(agent_error_to_status(announced.error()));
          if (announced->call) {
            auto named = inner.calls.handle_for(*announced->call, "this stack has no room left to name the call");
            if (!named) return make_unexpected(std::move(named.error()));
            call = *named;
            return {};
          }
          inner.announced_calls.fill(*reserved, announced->announcement);
          announcement = *reserved;
          return {};
        });
    if (!done) return done;
    *out_announcement = announcement;
    *out_call = call;
    return {};
  });
}

extern "C" TOVREK_API TovrekStatus tovrek_announcement_forget(TovrekHandle stack, TovrekHandle announcement) {
  using namespace tovrek::ffi;
  return run_export([&]() -> Result<void, ApiError> {
    return enter_stack(api_stacks(), stack, StackCall{},
                       [&](ApiStack& s, const StackFrameContext&) -> Result<void, ApiError> {
                         auto id = s.inner().announced_calls.lookup(announcement);
                         if (!id) return make_unexpected(std::move(id.error()));
                         if (!s.inner().core.agent().forget_announcement(*id)) {
                           return make_unexpected(ApiError(
                               tovrek::ffi::TovrekStatus::WrongState,
                               "this announcement had already been answered by a call or had already run out of time"));
                         }
                         // The slot stays: a second forget of the handle is told the same.
                         return {};
                       });
  });
}
