/*
 * Builds the refusals that handle checks give the host, each pairing a fixed status with its
 * message. The registry and the handle tables share them, so one kind of failure reads the same
 * from either. handle_kind_refused is the slow half of check_handle_kind and works out which of
 * its two tests failed.
 */
#include "tovrek-ffi/runtime/handle.hpp"

namespace tovrek::ffi {

std::string_view handle_kind_text(HandleKind kind) {
  switch (kind) {
    case HandleKind::Stack: return "a stack";
    case HandleKind::Account: return "an account";
    case HandleKind::Call: return "a call";
    case HandleKind::CallMedia: return "a call's media";
    case HandleKind::Subscription: return "a subscription";
    case HandleKind::AnnouncedCall: return "an announced call";
    case HandleKind::PendingDialog: return "a dialog waiting to be resolved";
    case HandleKind::MessageSend: return "a message send";
    case HandleKind::LocalConference: return "a local conference";
  }
  // Reached only by a value outside the enum, such as raw kind 9; handle_kind_refused tests
  // is_handle() first, so it never passes one.
  return "";
}

std::string to_string(HandleKind kind) { return std::string(handle_kind_text(kind)); }

ApiError not_a_handle() { return ApiError(TovrekStatus::InvalidHandle, "not a handle from this library"); }

ApiError wrong_handle_kind(HandleKind kind) {
  return api_error(TovrekStatus::InvalidHandle, "this handle names {}, and that is not what was asked for here",
                   handle_kind_text(kind));
}

ApiError minted_by_another_stack() {
  return ApiError(TovrekStatus::InvalidHandle,
                  "the handle was minted by another stack, and a handle names something only on the stack that "
                  "minted it");
}

ApiError handle_gone() { return ApiError(TovrekStatus::StaleHandle, "what the handle named is gone"); }

ApiError inside_stack_frame() {
  return ApiError(TovrekStatus::Busy,
                  "this thread is inside a frame of a call on this stack, and the stack's work may need that call's "
                  "media: call into the stack once the frame is done");
}

std::optional<ApiError> handle_kind_refused(const HandleFields& fields, HandleKind expected) {
  // Must come first, since kinds 9 to 15 have no name to report. An Account handle where Call is
  // expected passes here and is refused below as "an account".
  if (!fields.is_handle()) return not_a_handle();
  if (fields.handle_kind() != expected) return wrong_handle_kind(fields.handle_kind());
  return std::nullopt;
}

}  // namespace tovrek::ffi
