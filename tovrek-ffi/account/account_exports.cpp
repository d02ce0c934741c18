// Adding and removing accounts. The configuration is read whole before the
// stack sees it, so a refused add leaves no account, no media entry and no
// handle behind; removal forgets the account and sends nothing.
#include "tovrek-ffi/account/account_config.hpp"
#include "tovrek-ffi/account/account_frame.hpp"
#include "tovrek-ffi/nat/stack_nat.hpp"

namespace tovrek::ffi {
namespace {

// Runs inside the stack frame, because it reads the live transports and then changes both the
// stack and the handle table. On success the two agree: one account in the stack and one handle
// naming it. On any refusal neither keeps anything.
Result<TovrekHandle, ApiError> add_account_locked(StackInner& inner, const TovrekAccountConfig& config,
                                                  stack::AccountExtras extras) {
  // The view holds bare pointers into the stack, so it must not outlive this call.
  AccountStackView view{&inner.stack.bound_transports(), &inner.stack.wall_clock()};
  auto read = read_account_config_locked(config, std::move(extras), view);
  if (!read) return make_unexpected(std::move(read.error()));
  // Only the account member is moved out here; the extras beside it stay in the result and are
  // handed on below.
  ua::AccountConfig account = std::move(read->account);
  // The stack's User-Agent leads the host's own REGISTER fields.
  if (inner.settings.user_agent) account.headers.insert(account.headers.begin(), {"User-Agent", *inner.settings.user_agent});

  // The table stores the account's id, so the stack has to create the account before a handle can
  // be allocated for it.
  ua::AccountId id = inner.stack.add_account(std::move(account), read->extras);
  auto handle = inner.accounts.handle_slot_allocate(id, "no room for another account on this stack");
  if (!handle) {
    // With no handle the host could never name or remove this account, so the add is undone before
    // the refusal is returned.
    inner.stack.remove_account(id);
    return make_unexpected(std::move(handle.error()));
  }
  return *handle;
}

Result<void, ApiError> account_add(TovrekHandle stack, const TovrekAccountConfig* config, TovrekHandle* out_account) {
  // Checked before anything is created, since a null output would leave an account whose handle
  // nobody received.
  if (out_account == nullptr) return make_unexpected(null_account_output("out_account"));
  // This part needs nothing from the stack, so a bad configuration is refused without entering it.
  auto unlocked = read_account_config_unlocked(config);
  if (!unlocked) return make_unexpected(std::move(unlocked.error()));
  // The handle travels through this local so that the host's output is written only after the
  // whole call has succeeded.
  TovrekHandle minted = TOVREK_HANDLE_NONE;
  auto added = enter_stack(api_stacks(), stack, StackCall{},
                           [&](ApiStack& s, const StackFrameContext&) -> Result<void, ApiError> {
                             auto handle = add_account_locked(s.inner(), unlocked->first, std::move(unlocked->second));
                             if (!handle) return make_unexpected(std::move(handle.error()));
                             minted = *handle;
                             // An account added after a socket's public address became known advertises it.
                             refresh_reachable_addresses(s.inner(), s.clock().log_instant());
                             return {};
                           });
  // On this path the host's output keeps whatever value it had before the call.
  if (!added) return added;
  *out_account = minted;
  return {};
}

Result<void, ApiError> account_remove(TovrekHandle stack, TovrekHandle account) {
  return enter_stack(api_stacks(), stack, StackCall{},
                     [&](ApiStack& s, const StackFrameContext&) -> Result<void, ApiError> {
                       // The handle is resolved first, so one the table refuses ends the call
                       // before the stack is asked to remove anything.
                       auto id = s.inner().accounts.take(account);
                       if (!id) return make_unexpected(std::move(id.error()));
                       s.inner().stack.remove_account(*id);
                       return {};
                     });
}

}  // namespace
}  // namespace tovrek::ffi

extern "C" TOVREK_API TovrekStatus tovrek_account_add(TovrekHandle stack, const TovrekAccountConfig* config,
                                                      TovrekHandle* out_account) {
  return tovrek::ffi::run_export([&] { return tovrek::ffi::account_add(stack, config, out_account); });
}

extern "C" TOVREK_API TovrekStatus tovrek_account_remove(TovrekHandle stack, TovrekHandle account) {
  return tovrek::ffi::run_export([&] { return tovrek::ffi::account_remove(stack, account); });
}
