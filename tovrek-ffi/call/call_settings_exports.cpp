// What a call carries without a new exchange: the application's header
// fields on its later messages, the focus flag on this end's Contact, the far
// end's conference URI, and a subscription to that conference.
#include <string>
#include <utility>
#include <vector>

#include "tovrek-core/message/header_name.hpp"
#include "tovrek-ffi/account/account_config.hpp"
#include "tovrek-ffi/call/call_frame.hpp"
#include "tovrek-ffi/runtime/error_maps.hpp"
#include "tovrek-ffi/runtime/text_out.hpp"
#include "tovrek-ua/call/call_commands.hpp"

using tovrek::make_unexpected;
using tovrek::Result;
using tovrek::ffi::ApiError;

namespace tovrek::ffi {
namespace {

// Goes with the NotAFocus status when the call has no conference URI to give.
constexpr std::string_view kNotAFocus = "the far end of the call did not say it is a conference focus";

Result<void, ApiError> set_call_headers(TovrekHandle stack, TovrekHandle call, const TovrekHeader* headers,
                                        size_t headers_len) {
  // No time is passed: neither this body nor the focus and conference URI ones below read the
  // frame's clock, which is why their frame parameter has no name.
  return enter_call(stack, call, StackCall{},
                    [&](ApiStack& s, ua::CallHandle id, const StackFrameContext&) -> Result<void, ApiError> {
                      // The whole list is read before anything is set, so one bad field refuses
                      // the request and the command is not called.
                      auto list = read_extra_headers(headers, headers_len, ua::HeaderForm::Other, false);
                      if (!list) return make_unexpected(std::move(list.error()));
                      std::vector<std::pair<core::HeaderName, std::string>> fields;
                      fields.reserve(list->size());
                      for (auto& [name, value] : *list) {
                        // A name that lookup knows takes the HeaderName it returns, and only the
                        // rest go through other(). The value is moved because the list is local
                        // and not read again, while the name is still needed for the lookup.
                        auto known = core::HeaderName::lookup(name);
                        fields.emplace_back(known ? *known : core::HeaderName::other(name), std::move(value));
                      }
                      // Passes the fields as one list in the host's order. An empty list that was
                      // read without error still reaches the command.
                      auto set = s.inner().stack.call_commands().set_call_headers(id, fields);
                      if (!set) return make_unexpected(agent_error_to_status(set.error()));
                      return {};
                    });
}

Result<void, ApiError> set_call_focus(TovrekHandle stack, TovrekHandle call, uint32_t focus) {
  // Only 0 and 1 are taken. A 2 is refused before the call is entered, not read as true, so a
  // stray value cannot switch the flag on.
  if (focus > 1) return make_unexpected(api_error(TovrekStatus::InvalidArgument, "focus is {}, and it is one or zero", focus));
  return enter_call(stack, call, StackCall{},
                    [&](ApiStack& s, ua::CallHandle id, const StackFrameContext&) -> Result<void, ApiError> {
                      // After the check above, 1 becomes true and 0 can only become false.
                      auto set = s.inner().stack.call_commands().set_focus(id, focus == 1);
                      if (!set) return make_unexpected(agent_error_to_status(set.error()));
                      return {};
                    });
}

Result<void, ApiError> read_conference_uri(TovrekHandle stack, TovrekHandle call, char* buffer, size_t capacity,
                                           size_t* out_len) {
  return enter_call(stack, call, StackCall{},
                    [&](ApiStack& s, ua::CallHandle id, const StackFrameContext&) -> Result<void, ApiError> {
                      auto uri = s.inner().stack.call_commands().call_conference_uri(id);
                      // A missing URI has a status of its own, so the host can tell a far end that
                      // is no focus from a call that could not be entered.
                      if (!uri) return make_unexpected(ApiError(TovrekStatus::NotAFocus, std::string(kNotAFocus)));
                      // The text is made within this expression and lives until copy_text_out has
                      // returned, so the host's buffer is filled while it is still there. The
                      // result of the copy is the result of the export.
                      return copy_text_out(core::to_string(*uri), buffer, capacity, out_len);
                    });
}

Result<void, ApiError> subscribe_call_conference(TovrekHandle stack, TovrekHandle call, TovrekHandle* out_subscription,
                                                 uint64_t now_ms) {
  // Checked before anything is sent: without a place for the handle, the subscription would be
  // made and the host would have no way to name it.
  if (out_subscription == nullptr) return make_unexpected(null_call_output("out_subscription"));
  // Two steps meet here: enter_call yields the new handle or an error, and write_call_output takes
  // that result together with the host's pointer and leaves only success or failure to report.
  return write_call_output(
      out_subscription,
      enter_call(stack, call, StackCall{.now_ms = now_ms},
                 [&](ApiStack& s, ua::CallHandle id, const StackFrameContext& frame) -> Result<TovrekHandle, ApiError> {
                   StackInner& inner = s.inner();
                   // The slot comes first: a full table subscribes nothing.
                   return mint_reserved(inner.subscriptions,
                                        "this stack has handed out every subscription handle it has room for",
                                        [&]() -> Result<uint32_t, ApiError> {
                                          // Yields the agent's own 32-bit number for the
                                          // subscription. mint_reserved stands between it and the
                                          // host, which is given a TovrekHandle from
                                          // inner.subscriptions and not this number.
                                          auto made = inner.stack.call_commands().subscribe_conference(id, *frame.now);
                                          // A refusal by the agent goes out through mint_reserved
                                          // as the error, so no handle is returned for a
                                          // subscription that was not made.
                                          if (!made) return make_unexpected(agent_error_to_status(made.error()));
                                          return *made;
                                        });
                 }));
}

}  // namespace
}  // namespace tovrek::ffi

extern "C" TOVREK_API TovrekStatus tovrek_call_set_headers(TovrekHandle stack, TovrekHandle call,
                                                           const TovrekHeader* headers, size_t headers_len) {
  return tovrek::ffi::run_export([&] { return tovrek::ffi::set_call_headers(stack, call, headers, headers_len); });
}

extern "C" TOVREK_API TovrekStatus tovrek_call_set_focus(TovrekHandle stack, TovrekHandle call, uint32_t focus) {
  return tovrek::ffi::run_export([&] { return tovrek::ffi::set_call_focus(stack, call, focus); });
}

// A far end that is no focus gives NotAFocus, and the buffer is then not written by this path.
extern "C" TOVREK_API TovrekStatus tovrek_call_conference_uri(TovrekHandle stack, TovrekHandle call, char* buffer,
                                                              size_t capacity, size_t* out_len) {
  return tovrek::ffi::run_export(
      [&] { return tovrek::ffi::read_conference_uri(stack, call, buffer, capacity, out_len); });
}

// The output pointer comes before the time in this signature, and a null one is refused before the
// stack is entered.
extern "C" TOVREK_API TovrekStatus tovrek_call_subscribe_conference(TovrekHandle stack, TovrekHandle call,
                                                                    TovrekHandle* out_subscription, uint64_t now_ms) {
  return tovrek::ffi::run_export(
      [&] { return tovrek::ffi::subscribe_call_conference(stack, call, out_subscription, now_ms); });
}
