// The host's INVITE screening: a callback shown each new INVITE, with the
// stack mutex held, that passes it (200) or refuses it with a final status.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tovrek-ffi/call/screen_policy.hpp"
#include "tovrek-ffi/handle/api_stack.hpp"
#include "tovrek-ffi/runtime/frame.hpp"

namespace tovrek::ffi {

std::optional<core::StatusCode> HostScreenPolicy::screen(std::optional<std::string_view> source,
                                                         const core::RawMessage& invite) const {
  // The source text lives until the callback returns, as the request says.
  std::string source_text = source ? std::string(*source) : std::string();
  TovrekScreenRequest request{};
  request.size = sizeof request;
  request.stack = stack_;
  request.source = source ? source_text.data() : nullptr;
  request.source_len = source ? source_text.size() : 0;
  ByteSpan bytes = invite.bytes();
  request.message = bytes.data();
  request.message_len = bytes.size();
  uint32_t answer = callback_(&request, user_data_);
  if (answer == 200) return std::nullopt;
  // Anything but a final refusal is an answer not understood: never a pass.
  if (answer >= 400 && answer <= 699) return core::StatusCode(static_cast<uint16_t>(answer));
  return core::StatusCode(500);
}

ua::ScreenPolicy HostScreenPolicy::as_agent_policy() const {
  return [policy = *this](std::optional<std::string_view> source, const core::RawMessage& invite) {
    return policy.screen(source, invite);
  };
}

namespace {

Result<void, ApiError> set_screen(TovrekHandle stack, TovrekScreenCallback callback, void* user_data) {
  return enter_stack(api_stacks(), stack, StackCall{},
                     [&](ApiStack& s, const StackFrameContext&) -> Result<void, ApiError> {
                       std::optional<ua::ScreenPolicy> policy;
                       if (callback != nullptr) policy = HostScreenPolicy(callback, stack, user_data).as_agent_policy();
                       s.inner().stack.set_screen(std::move(policy));
                       return {};
                     });
}

}  // namespace
}  // namespace tovrek::ffi

extern "C" TOVREK_API TovrekStatus tovrek_stack_screen(TovrekHandle stack, TovrekScreenCallback callback,
                                                       void* user_data) {
  return tovrek::ffi::run_export([&] { return tovrek::ffi::set_screen(stack, callback, user_data); });
}
