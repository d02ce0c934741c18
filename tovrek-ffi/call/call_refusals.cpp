// Refusing an incoming call with a final response, or sending the caller
// elsewhere with a 3xx that lists where to.
#include <string>
#include <string_view>

#include "tovrek-core/uri_error.hpp"
#include "tovrek-ffi/call/call_arguments.hpp"
#include "tovrek-ffi/call/call_frame.hpp"
#include "tovrek-ffi/runtime/arguments.hpp"
#include "tovrek-ffi/runtime/error_maps.hpp"
#include "tovrek-ua/call/call_commands.hpp"
#include "tovrek-ua/call/redirect.hpp"

using tovrek::make_unexpected;
using tovrek::Result;
using tovrek::ffi::ApiError;

namespace tovrek::ffi {
namespace {

// The comma-separated targets, in the host's order; empty pieces skipped.
Result<ua::RedirectTargets, ApiError> read_redirect_targets(uint32_t status_code, const char* targets,
                                                            size_t targets_len, const char* reason,
                                                            size_t reason_len) {
  // Two range checks give two messages: 700 is refused as no status code at all, while 486 is a
  // real code and is refused as no redirection.
  if (status_code < 100 || status_code > 699) {
    return make_unexpected(
        api_error(TovrekStatus::InvalidArgument, "status_code is {}, which is not a status code", status_code));
  }
  if (status_code < 300 || status_code > 399) {
    return make_unexpected(
        api_error(TovrekStatus::InvalidArgument, "a {} is not a redirection: those are 300 to 399", status_code));
  }
  ua::RedirectTargets out;
  // The checks above leave only 300 to 399, so narrowing to 16 bits loses nothing.
  out.status = static_cast<uint16_t>(status_code);
  auto list = read_text_argument(targets, targets_len, "targets");
  if (!list) return make_unexpected(std::move(list.error()));
  // An absent list reads as empty text, so the loop does not run and the result carries no
  // targets.
  std::string_view rest = list->value_or(std::string_view{});
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view piece = rest.substr(0, comma);
    // The rest is shortened before the blank-piece test, because that test skips to the next pass
    // and would otherwise see the same piece forever. For "sip:a, ,sip:b" the passes see "sip:a",
    // then " " which is skipped, then "sip:b"; the last finds no comma, so substr takes everything
    // left and the emptied rest ends the loop.
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    size_t first = piece.find_first_not_of(" \t");
    if (first == std::string_view::npos) continue;
    // Trims both ends. For " sip:a " the first kept character is at 1 and the last at 5, so the
    // length is 5 - 1 + 1 = 5. The last position is always found here, since a blank piece has
    // already been skipped.
    piece = piece.substr(first, piece.find_last_not_of(" \t") - first + 1);
    auto uri = core::Uri::parse(piece);
    // One bad piece refuses the whole list, and the message quotes that piece, so a redirection
    // never goes out with some of the host's targets dropped.
    if (!uri) {
      return make_unexpected(api_error(TovrekStatus::InvalidArgument, "{} in targets is not a URI: {}", piece,
                                       core::to_string(uri.error())));
    }
    out.push(std::move(*uri));
  }
  auto why = read_text_argument(reason, reason_len, "reason");
  if (!why) return make_unexpected(std::move(why.error()));
  if (*why) out.reason = Bytes((*why)->begin(), (*why)->end());
  return out;
}

Result<void, ApiError> reject_call(TovrekHandle stack, TovrekHandle call, uint32_t status_code, uint64_t now_ms) {
  return enter_call(stack, call, StackCall{.now_ms = now_ms},
                    [&](ApiStack& s, ua::CallHandle id, const StackFrameContext& frame) -> Result<void, ApiError> {
                      // The code is checked before the command, so one that refusal_status turns
                      // down sends nothing and the host gets that error.
                      auto status = refusal_status(status_code);
                      if (!status) return make_unexpected(std::move(status.error()));
                      auto sent = s.inner().stack.call_commands().reject(id, *status, *frame.now);
                      if (!sent) return make_unexpected(agent_error_to_status(sent.error()));
                      return {};
                    });
}

Result<void, ApiError> redirect_call(TovrekHandle stack, TovrekHandle call, uint32_t status_code, const char* targets,
                                     size_t targets_len, const char* reason, size_t reason_len, uint64_t now_ms) {
  // Targets and reason are read before the call is entered, so a bad argument is reported ahead of
  // anything enter_call may refuse. reject_call differs: it checks its code inside the frame.
  auto redirect = read_redirect_targets(status_code, targets, targets_len, reason, reason_len);
  if (!redirect) return make_unexpected(std::move(redirect.error()));
  return enter_call(stack, call, StackCall{.now_ms = now_ms},
                    [&](ApiStack& s, ua::CallHandle id, const StackFrameContext& frame) -> Result<void, ApiError> {
                      // Moves the targets out of the enclosing function's local, so this body must
                      // not run twice on the same redirect.
                      auto sent = s.inner().stack.call_commands().redirect(id, std::move(*redirect), *frame.now);
                      if (!sent) return make_unexpected(agent_error_to_status(sent.error()));
                      return {};
                    });
}

}  // namespace
}  // namespace tovrek::ffi

extern "C" TOVREK_API TovrekStatus tovrek_call_reject(TovrekHandle stack, TovrekHandle call, uint32_t status_code,
                                                      uint64_t now_ms) {
  return tovrek::ffi::run_export([&] { return tovrek::ffi::reject_call(stack, call, status_code, now_ms); });
}

extern "C" TOVREK_API TovrekStatus tovrek_call_redirect(TovrekHandle stack, TovrekHandle call, uint32_t status_code,
                                                        const char* targets, size_t targets_len, const char* reason,
                                                        size_t reason_len, uint64_t now_ms) {
  return tovrek::ffi::run_export([&] {
    return tovrek::ffi::redirect_call(stack, call, status_code, targets, targets_len, reason, reason_len, now_ms);
  });
}
