// Ending a call as its phase calls for (CANCEL, 486 or BYE) with the host's
// causes, holding and resuming it, and asking how it stands.
#include <optional>
#include <string_view>
#include <vector>

#include "tovrek-ffi/call/call_frame.hpp"
#include "tovrek-ffi/runtime/arguments.hpp"
#include "tovrek-ffi/runtime/error_maps.hpp"
#include "tovrek-ua/call/call_commands.hpp"
#include "tovrek-ua/call/reason.hpp"

using tovrek::make_unexpected;
using tovrek::Result;
using tovrek::ffi::ApiError;

namespace tovrek::ffi {
namespace {

// The agent's phases (Calling .. Terminated) are the ABI's 1 to 8; a call
// the agent no longer holds reads as terminated.
constexpr uint32_t kTerminatedCallState = 8;

// Used when a handle is found in the calls table but has no call phase. read_call_state then
// refuses with WrongState instead of inventing a state number.
inline constexpr std::string_view kReferralIsNoCall =
    "the handle names a referral, which is a request to place a call rather than a call: take it with "
    "tovrek_call_accept_transfer or refuse it with tovrek_call_reject_transfer";

// Zero means no cause and gives an empty optional. The bound keeps the cast from cutting a larger
// number into a different cause: 65552 would turn into 16.
Result<std::optional<uint16_t>, ApiError> read_cause(uint32_t cause, std::string_view name) {
  if (cause == 0) return std::optional<uint16_t>{};
  if (cause > 65535) {
    return make_unexpected(
        api_error(TovrekStatus::InvalidArgument, "{} is {}, and a cause is a number up to 65535", name, cause));
  }
  return std::optional<uint16_t>{static_cast<uint16_t>(cause)};
}

// SIP first; the text travels once, with the SIP cause when there is one.
Result<std::vector<ua::Reason>, ApiError> read_hangup_reasons(uint32_t sip_cause, uint32_t q850_cause,
                                                              const char* text, size_t text_len) {
  auto said = read_text_argument(text, text_len, "text");
  if (!said) return make_unexpected(std::move(said.error()));
  // A missing text is no error and counts as an empty one.
  std::string_view words = said->value_or(std::string_view{});
  auto sip = read_cause(sip_cause, "sip_cause");
  if (!sip) return make_unexpected(std::move(sip.error()));
  auto q850 = read_cause(q850_cause, "q850_cause");
  if (!q850) return make_unexpected(std::move(q850.error()));
  std::vector<ua::Reason> reasons;
  // With causes 486 and 17 and the text "busy", the list is SIP 486 with "busy", then Q.850 17
  // without text. With sip_cause 0 it is Q.850 17 alone, carrying "busy". With both causes 0 the
  // list is empty and the text is dropped, though it has still been checked.
  if (*sip) reasons.push_back(ua::Reason::sip(**sip, words));
  if (*q850) reasons.push_back(ua::Reason::q850(**q850, *sip ? std::string_view{} : words));
  return reasons;
}

// hangup, hold and resume: one command on the call at the checked instant.
template <class Command>
Result<void, ApiError> run_call_command(TovrekHandle stack, TovrekHandle call, uint64_t now_ms, Command&& command) {
  return enter_call(stack, call, StackCall{.now_ms = now_ms},
                    [&](ApiStack& s, ua::CallHandle id, const StackFrameContext& frame) -> Result<void, ApiError> {
                      // The instant is dereferenced without a test, which relies on now_ms being
                      // set in the StackCall above. An export that passes an empty StackCall must
                      // not copy this line.
                      auto done = command(s.inner().stack, id, *frame.now);
                      if (!done) return make_unexpected(agent_error_to_status(done.error()));
                      return {};
                    });
}

// Gives no reason of its own; which message ends the call is left to the agent, going by the
// call's phase.
Result<void, ApiError> hangup_call(TovrekHandle stack, TovrekHandle call, uint64_t now_ms) {
  return run_call_command(stack, call, now_ms,
                          [](stack::Stack& running, ua::CallHandle id, Instant now) { return running.call_commands().hangup(id, now); });
}

Result<void, ApiError> hangup_call_for(TovrekHandle stack, TovrekHandle call, uint32_t sip_cause, uint32_t q850_cause,
                                       const char* text, size_t text_len, uint64_t now_ms) {
  // Causes and text are read before the stack is entered, so a bad cause is reported before a bad
  // handle and leaves the call as it was.
  auto reasons = read_hangup_reasons(sip_cause, q850_cause, text, text_len);
  if (!reasons) return make_unexpected(std::move(reasons.error()));
  return run_call_command(stack, call, now_ms, [&](stack::Stack& running, ua::CallHandle id, Instant now) {
    return running.call_commands().hangup_for(id, *reasons, now);
  });
}

// Success means the agent took the command. How the call then stands, at this end and at the
// other, is asked through read_hold_state.
Result<void, ApiError> hold_call(TovrekHandle stack, TovrekHandle call, uint64_t now_ms) {
  return run_call_command(stack, call, now_ms,
                          [](stack::Stack& running, ua::CallHandle id, Instant now) { return running.call_commands().hold(id, now); });
}

Result<void, ApiError> resume_call(TovrekHandle stack, TovrekHandle call, uint64_t now_ms) {
  return run_call_command(stack, call, now_ms,
                          [](stack::Stack& running, ua::CallHandle id, Instant now) { return running.call_commands().resume(id, now); });
}

// Either output may be null when the caller wants only the other; with both null the call still
// checks the handles and that a hold state exists.
Result<void, ApiError> read_hold_state(TovrekHandle stack, TovrekHandle call, uint32_t* out_held_here,
                                       uint32_t* out_held_there) {
  // Lives outside the lambda because the frame's result carries only an error. The state is copied
  // here under the stack mutex and written to the caller after its release.
  ua::Hold hold;
  auto read = enter_call(stack, call, StackCall{},
                         [&](ApiStack& s, ua::CallHandle id, const StackFrameContext&) -> Result<void, ApiError> {
                           auto found = s.inner().stack.hold_state(id);
                           if (!found) {
                             return make_unexpected(ApiError(TovrekStatus::WrongState,
                                                             "the call has described nothing yet, so it is held "
                                                             "neither way"));
                           }
                           hold = *found;
                           return {};
                         });
  // Returning before the writes keeps both outputs untouched on a refusal.
  if (!read) return read;
  if (out_held_here != nullptr) *out_held_here = hold.local ? 1 : 0;
  if (out_held_there != nullptr) *out_held_there = hold.remote ? 1 : 0;
  return {};
}

Result<void, ApiError> read_call_state(TovrekHandle stack, TovrekHandle call, uint32_t* out_state) {
  // Unlike the hold outputs this one is required, and it is tested first because write_call_output
  // dereferences it without a check.
  if (out_state == nullptr) return make_unexpected(null_call_output("out_state"));
  return write_call_output(
      out_state, enter_call(stack, call, StackCall{},
                            [&](ApiStack& s, ua::CallHandle id, const StackFrameContext&) -> Result<uint32_t, ApiError> {
                              // The lookup in enter_call is not enough: a referral's handle
                              // resolves there too, and only the missing phase tells it from a
                              // call.
                              auto phase = s.inner().stack.call_phase(id);
                              if (!phase)
                                return make_unexpected(ApiError(TovrekStatus::WrongState, std::string(kReferralIsNoCall)));
                              // The agent counts phases from 0 and the ABI from 1, so 0 becomes 1
                              // and 7 becomes 8. A phase of 8 or more is held at 8, so callers see
                              // no state outside 1 to 8. Adding a phase to the agent means
                              // revisiting this line.
                              return *phase < kTerminatedCallState ? uint32_t{*phase} + 1u : kTerminatedCallState;
                            }));
}

}  // namespace
}  // namespace tovrek::ffi

extern "C" TOVREK_API TovrekStatus tovrek_call_hangup(TovrekHandle stack, TovrekHandle call, uint64_t now_ms) {
  return tovrek::ffi::run_export([&] { return tovrek::ffi::hangup_call(stack, call, now_ms); });
}

extern "C" TOVREK_API TovrekStatus tovrek_call_hangup_for(TovrekHandle stack, TovrekHandle call, uint32_t sip_cause,
                                                          uint32_t q850_cause, const char* text, size_t text_len,
                                                          uint64_t now_ms) {
  return tovrek::ffi::run_export(
      [&] { return tovrek::ffi::hangup_call_for(stack, call, sip_cause, q850_cause, text, text_len, now_ms); });
}

extern "C" TOVREK_API TovrekStatus tovrek_call_hold(TovrekHandle stack, TovrekHandle call, uint64_t now_ms) {
  return tovrek::ffi::run_export([&] { return tovrek::ffi::hold_call(stack, call, now_ms); });
}

extern "C" TOVREK_API TovrekStatus tovrek_call_resume(TovrekHandle stack, TovrekHandle call, uint64_t now_ms) {
  return tovrek::ffi::run_export([&] { return tovrek::ffi::resume_call(stack, call, now_ms); });
}

extern "C" TOVREK_API TovrekStatus tovrek_call_hold_state(TovrekHandle stack, TovrekHandle call, uint32_t* out_held_here,
                                                          uint32_t* out_held_there) {
  return tovrek::ffi::run_export(
      [&] { return tovrek::ffi::read_hold_state(stack, call, out_held_here, out_held_there); });
}

// Takes no now_ms, as does the hold state export: both only read, so the frame is entered without
// a clock.
extern "C" TOVREK_API TovrekStatus tovrek_call_state(TovrekHandle stack, TovrekHandle call, uint32_t* out_state) {
  return tovrek::ffi::run_export([&] { return tovrek::ffi::read_call_state(stack, call, out_state); });
}
