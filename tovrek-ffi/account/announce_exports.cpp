// Announced calls: the host says a call from a caller is on its way to an
// account. The announcement handle's slot is taken before the stack acts, so
// a full table leaves nothing waiting; a call that has already arrived is
// named by its call handle instead.
#include "tovrek-ffi/runtime/arguments.hpp"
#include "tovrek-ffi/account/account_frame.hpp"
#include "tovrek-ffi/runtime/error_maps.hpp"
#include "tovrek-ua/announce/announce_commands.hpp"

namespace tovrek::ffi {
namespace {

// On success exactly one output carries a handle and the other is TOVREK_HANDLE_NONE: the
// announcement while the call is still awaited, or the call if it has already arrived. On any
// failure neither output is written.
Result<void, ApiError> account_announce(TovrekHandle stack, TovrekHandle account, const char* caller,
                                        size_t caller_len, TovrekHandle* out_announcement, TovrekHandle* out_call,
                                        uint64_t now_ms) {
  // Both pointers are required because the host cannot know beforehand which of the two outcomes
  // it will get.
  if (out_announcement == nullptr || out_call == nullptr) {
    return make_unexpected(ApiError(TovrekStatus::InvalidArgument,
                                    "out_announcement and out_call are both written and neither may be null"));
  }
  // The caller's URI is parsed before the stack is entered, so bad text costs no slot.
  auto from = read_uri_argument(caller, caller_len, "caller");
  if (!from) return make_unexpected(std::move(from.error()));

  // Both start as none, and the body below sets just one of them, which is how the host tells the
  // outcomes apart.
  TovrekHandle announcement = TOVREK_HANDLE_NONE;
  TovrekHandle call = TOVREK_HANDLE_NONE;
  auto done = enter_account(
      stack, account, StackCall{.now_ms = now_ms},
      [&](ApiStack& s, ua::AccountId id, const StackFrameContext& frame) -> Result<void, ApiError> {
        StackInner& inner = s.inner();
        // A reserved slot must end in one of two ways: filled with the announcement's id, or given
        // back. Each path out of this body after this point has to do one or the other, or the
        // table loses room for good.
        auto reserved =
            inner.announced_calls.reserve("this stack has handed out every announcement handle it has room for");
        if (!reserved) return make_unexpected(std::move(reserved.error()));
        auto announced = inner.stack.announce_commands().announce(id, *from, *frame.now);
        // Two outcomes need no announcement handle: the stack refused, or the call was already
        // there. The slot is given back ahead of both branches, so their early returns cannot leak
        // it.
        if (!announced || announced->call) inner.announced_calls.unreserve(*reserved);
        if (!announced) return make_unexpected(agent_error_to_status(announced.error()));
        if (announced->call) {
          // The call may already have a handle or may need one, and a call table without room
          // turns into a refusal here.
          auto named = inner.calls.handle_for(*announced->call, "this stack has no room left to name the call");
          if (!named) return make_unexpected(std::move(named.error()));
          call = *named;
          return {};
        }
        // From here the reserved handle resolves to the announcement's id, which is what
        // announcement_forget looks up.
        inner.announced_calls.fill(*reserved, announced->announcement);
        announcement = *reserved;
        return {};
      });
  // Outputs are written together after the frame has ended, so a failure leaves both as the host
  // had them.
  if (!done) return done;
  *out_announcement = announcement;
  *out_call = call;
  return {};
}

Result<void, ApiError> announcement_forget(TovrekHandle stack, TovrekHandle announcement) {
  return enter_stack(api_stacks(), stack, StackCall{},
                     [&](ApiStack& s, const StackFrameContext&) -> Result<void, ApiError> {
                       // A handle the table does not know gives the table's own refusal, which
                       // differs from the WrongState below for a known handle whose announcement
                       // is over.
                       auto id = s.inner().announced_calls.lookup(announcement);
                       if (!id) return make_unexpected(std::move(id.error()));
                       // False means nothing was left waiting under this id. That is reported as a
                       // state error, not as a bad handle.
                       if (!s.inner().stack.announce_commands().forget_announcement(*id)) {
                         return make_unexpected(ApiError(
                             TovrekStatus::WrongState,
                             "this announcement had already been answered by a call or had already run out of time"));
                       }
                       // The slot stays: a second forget of the handle is told the same.
                       return {};
                     });
}

}  // namespace
}  // namespace tovrek::ffi

extern "C" TOVREK_API TovrekStatus tovrek_account_announce(TovrekHandle stack, TovrekHandle account, const char* caller,
                                                           size_t caller_len, TovrekHandle* out_announcement,
                                                           TovrekHandle* out_call, uint64_t now_ms) {
  return tovrek::ffi::run_export([&] {
    return tovrek::ffi::account_announce(stack, account, caller, caller_len, out_announcement, out_call, now_ms);
  });
}

extern "C" TOVREK_API TovrekStatus tovrek_announcement_forget(TovrekHandle stack, TovrekHandle announcement) {
  return tovrek::ffi::run_export([&] { return tovrek::ffi::announcement_forget(stack, announcement); });
}
