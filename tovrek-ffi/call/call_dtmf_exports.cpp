// Keypad digits sent on a call: in the media (telephone events when the call
// agreed them, else tones), by INFO with either body, or as tones mixed into
// the audio the call sends.
#include <string>
#include <string_view>

#include "tovrek-base/text.hpp"
#include "tovrek-ffi/call/call_frame.hpp"
#include "tovrek-ffi/runtime/arguments.hpp"
#include "tovrek-ffi/runtime/error_maps.hpp"
#include "tovrek-ua/call/call_commands.hpp"

using tovrek::make_unexpected;
using tovrek::Result;
using tovrek::ffi::ApiError;

namespace tovrek::ffi {
namespace {

// The values are the method numbers callers pass. send_call_dtmf casts the argument straight to
// this type, so renumbering an entry would change what existing callers get.
enum class DtmfMethod : uint32_t { Media = 1, DtmfRelayInfo = 2, DtmfInfo = 3, Tones = 4 };

// A duration of 0 becomes 100 ms. Both limits are inclusive: 40 and 10000 pass, 39 and 10001 are
// refused.
constexpr uint32_t kDefaultDigitMs = 100;
constexpr uint32_t kShortestDigitMs = 40;
constexpr uint32_t kLongestDigitMs = 10000;
// Letters are listed in upper case only, so a character must go through ascii_upper before the
// search; "a" is then found and sent as "A".
constexpr std::string_view kKeypad = "0123456789*#ABCD";

// The digits as upper-case ASCII keys; the first character that is not a
// key is refused by its position, counted in characters.
Result<std::string, ApiError> read_keypad_digits(std::string_view text) {
  std::string keys;
  size_t position = 0;
  // Positions count from zero, so "12x" is refused as digit 2. An empty text skips the loop and
  // gives an empty string, not an error.
  for (size_t at = 0; at < text.size(); ++position) {
    const Utf8Step step = decode_utf8_step(text, at);
    // The 0xFF bound guards the narrowing cast: without it U+0131 would be cut to 0x31 and taken
    // for the key "1". Bytes that decode to no scalar are refused as well.
    const bool key = step.scalar && *step.scalar <= 0xFF &&
                     kKeypad.find(ascii_upper(static_cast<char>(*step.scalar))) != std::string_view::npos;
    if (!key) {
      return make_unexpected(
          api_error(tovrek::ffi::TovrekStatus::InvalidArgument, "digit {} is not one of the sixteen a keypad has", position));
    }
    keys.push_back(ascii_upper(static_cast<char>(*step.scalar)));
    at += step.length;
  }
  return keys;
}

Result<uint32_t, ApiError> read_digit_duration(uint32_t duration_ms) {
  const uint32_t ms = duration_ms == 0 ? kDefaultDigitMs : duration_ms;
  if (ms < kShortestDigitMs) {
    return make_unexpected(api_error(tovrek::ffi::TovrekStatus::InvalidArgument,
                                     "a tone of {} ms is shorter than the {} ms equipment recognises", ms,
                                     kShortestDigitMs));
  }
  if (ms > kLongestDigitMs) {
    return make_unexpected(api_error(tovrek::ffi::TovrekStatus::InvalidArgument, "a tone of {} ms is longer than any key is held", ms));
  }
  return ms;
}

// Methods 1 and 4 run on the call's media session, entered on this thread.
Result<void, ApiError> queue_in_media(stack::Stack& running, ua::CallHandle call, std::string_view keys, uint32_t ms,
                                      DtmfMethod method) {
  // The result has two layers. An empty outer one means the call has no media to use and becomes
  // WrongState; a filled one holds the engine's own outcome, checked after it. The last argument
  // is true for method 4 alone.
  auto queued = running.send_dtmf_in_media(call, keys, Duration::from_millis(ms), method == DtmfMethod::Tones);
  if (!queued) {
    return make_unexpected(ApiError(TovrekStatus::WrongState,
                                    "this call has no media to put a digit in: it was not placed or answered with a "
                                    "media address of its own, or its negotiation has not settled yet"));
  }
  if (!*queued) return make_unexpected(engine_error_to_status(queued->error()));
  return {};
}

Result<void, ApiError> send_call_dtmf(TovrekHandle stack, TovrekHandle call, const char* digits, size_t digits_len,
                                      uint32_t method, uint32_t duration_ms, uint64_t now_ms) {
  // This check must stay ahead of the cast to DtmfMethod. It also runs before the stack is
  // entered, so a bad method is reported before a bad handle.
  if (method < 1 || method > 4) {
    return make_unexpected(api_error(
        TovrekStatus::InvalidArgument,
        "{} is not a way to send a digit; they are 1 for the media, 2 for INFO with application/dtmf-relay, 3 for "
        "INFO with application/dtmf and 4 for the tones in the audio",
        method));
  }
  const auto way = static_cast<DtmfMethod>(method);
  return enter_call(stack, call, StackCall{.now_ms = now_ms},
                    [&](ApiStack& s, ua::CallHandle id, const StackFrameContext& frame) -> Result<void, ApiError> {
                      // Digits and duration are read inside the frame, after the call has
                      // resolved, so a bad handle is reported ahead of a bad digit. All of it is
                      // checked before anything is sent, so "12x" sends no digits at all.
                      auto text = read_required_text(digits, digits_len, "digits");
                      if (!text) return make_unexpected(std::move(text.error()));
                      auto keys = read_keypad_digits(*text);
                      if (!keys) return make_unexpected(std::move(keys.error()));
                      auto ms = read_digit_duration(duration_ms);
                      if (!ms) return make_unexpected(std::move(ms.error()));
                      stack::Stack& running = s.inner().stack;
                      // The media path takes no instant; the INFO path below passes the one the
                      // frame made from now_ms.
                      if (way == DtmfMethod::Media || way == DtmfMethod::Tones) return queue_in_media(running, id, *keys, *ms, way);
                      // Only methods 2 and 3 get this far, so the flag is false for an
                      // application/dtmf-relay body and true for application/dtmf. Errors come
                      // from the user agent here, hence a different map from the media path.
                      auto sent = running.call_commands().send_dtmf(id, *keys, way == DtmfMethod::DtmfInfo, *ms, *frame.now);
                      if (!sent) return make_unexpected(agent_error_to_status(sent.error()));
                      return {};
                    });
}

}  // namespace
}  // namespace tovrek::ffi

extern "C" TOVREK_API TovrekStatus tovrek_call_send_dtmf(TovrekHandle stack, TovrekHandle call, const char* digits,
                                                         size_t digits_len, uint32_t method, uint32_t duration_ms,
                                                         uint64_t now_ms) {
  return tovrek::ffi::run_export([&] {
    return tovrek::ffi::send_call_dtmf(stack, call, digits, digits_len, method, duration_ms, now_ms);
  });
}
