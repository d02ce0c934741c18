// An out-of-dialog MESSAGE on an account's behalf. The message-send handle's
// slot is taken before the stack sends, so a full table sends nothing; the
// "message sent" event later names the handle and releases it.
#include "tovrek-ffi/runtime/arguments.hpp"
#include "tovrek-ffi/account/account_frame.hpp"
#include "tovrek-ffi/runtime/error_maps.hpp"
#include "tovrek-ua/message/message_commands.hpp"

namespace tovrek::ffi {
namespace {

// Every argument is read and refused in a fixed order before the stack is entered, so with several
// faults the host hears of the first. Success means the stack accepted the message; its outcome
// comes later as an event.
Result<void, ApiError> account_message(TovrekHandle stack, TovrekHandle account, const char* target, size_t target_len,
                                       const char* content_type, size_t content_type_len, const uint8_t* body,
                                       size_t body_len, TovrekHandle* out_message, uint64_t now_ms) {
  // Without an output the host could not match the later event to this message, so nothing is
  // sent.
  if (out_message == nullptr) return make_unexpected(null_account_output("out_message"));
  auto to = read_uri_argument(target, target_len, "target");
  if (!to) return make_unexpected(std::move(to.error()));
  auto type = read_required_text(content_type, content_type_len, "content_type");
  if (!type) return make_unexpected(std::move(type.error()));
  auto bytes = read_bytes_argument(body, body_len, "body");
  if (!bytes) return make_unexpected(std::move(bytes.error()));
  // A body that was not given is sent as an empty one, not refused.
  const ByteSpan content = bytes->value_or(ByteSpan());

  TovrekHandle minted = TOVREK_HANDLE_NONE;
  auto sent = enter_account(
      stack, account, StackCall{.now_ms = now_ms},
      [&](ApiStack& s, ua::AccountId id, const StackFrameContext& frame) -> Result<void, ApiError> {
        // The handle and the send stand or fall together: the callback runs against a reserved
        // slot, and the id it returns is what the handle will name.
        auto handle = mint_reserved(
            s.inner().message_sends, "this stack has handed out every message handle it has room for",
            [&]() -> Result<uint32_t, ApiError> {
              auto message = s.inner().stack.message_commands().send_message(id, *to, *type, content, *frame.now);
              // The agent's error is mapped to a status inside the callback, so that it leaves
              // through the same result as a full table.
              if (!message) return make_unexpected(agent_error_to_status(message.error()));
              return *message;
            });
        if (!handle) return make_unexpected(std::move(handle.error()));
        // Kept in a local until the frame has ended, as the host's output is written only on
        // success.
        minted = *handle;
        return {};
      });
  // Either refusal, a full table or a failed send, ends here with the output untouched.
  if (!sent) return sent;
  *out_message = minted;
  return {};
}

}  // namespace
}  // namespace tovrek::ffi

extern "C" TOVREK_API TovrekStatus tovrek_account_message(TovrekHandle stack, TovrekHandle account, const char* target,
                                                          size_t target_len, const char* content_type,
                                                          size_t content_type_len, const uint8_t* body, size_t body_len,
                                                          TovrekHandle* out_message, uint64_t now_ms) {
  return tovrek::ffi::run_export([&] {
    return tovrek::ffi::account_message(stack, account, target, target_len, content_type, content_type_len, body,
                                        body_len, out_message, now_ms);
  });
}
