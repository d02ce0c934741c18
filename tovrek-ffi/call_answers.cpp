// Ringing and answering an incoming call: with the application's own
// description, or with media the stack runs on a socket the host names.
#include <memory>
#include <optional>

#include "tovrek-ffi/arguments.hpp"
#include "tovrek-ffi/call_frame.hpp"
#include "tovrek-ffi/error_maps.hpp"
#include "tovrek-ua/agent/agent.hpp"

using tovrek::make_unexpected;
using tovrek::Result;
using tovrek::ffi::ApiError;

namespace tovrek::ffi {
namespace {

// A description is bytes, not text: no UTF-8 check.
Result<std::optional<core::SharedBytes>, ApiError> read_answer_sdp(const uint8_t* sdp, size_t sdp_len) {
  // The reader has three outcomes: an error for an argument it refuses, no value, or a view of the
  // host's bytes.
  auto bytes = read_bytes_argument(sdp, sdp_len, "sdp");
  if (!bytes) return make_unexpected(std::move(bytes.error()));
  // No value is handed on as an empty optional, not as an error, because the two exports differ
  // here: ringing goes ahead without a description, answering is refused.
  if (!*bytes) return std::optional<core::SharedBytes>{};
  // The bytes are copied into a shared, immutable buffer, so the agent can keep the description
  // after the export has returned and the host has reused its own memory.
  return std::optional<core::SharedBytes>{std::make_shared<const Bytes>((*bytes)->begin(), (*bytes)->end())};
}

}  // namespace
}  // namespace tovrek::ffi

extern "C" TOVREK_API TovrekStatus tovrek_call_ring(TovrekHandle stack, TovrekHandle call, const uint8_t* sdp,
                                                    size_t sdp_len, uint64_t now_ms) {
  using namespace tovrek::ffi;
  return run_export([&]() -> Result<void, ApiError> {
    // The body dereferences `frame.now` without a check, so it relies on the call time passed
    // here.
    return enter_call(stack, call, StackCall{.now_ms = now_ms},
                      [&](ApiStack& s, tovrek::ua::CallHandle id, const StackFrameContext& frame) -> Result<void, ApiError> {
                        auto description = read_answer_sdp(sdp, sdp_len);
                        if (!description) return make_unexpected(std::move(description.error()));
                        // The description may be empty here; whether the call can ring in its
                        // present state is the agent's decision, and its refusal is mapped to a
                        // status below.
                        auto sent = s.inner().agent.ring(id, std::move(*description), *frame.now);
                        if (!sent) return make_unexpected(agent_error_to_status(sent.error()));
                        return {};
                      });
  });
}

extern "C" TOVREK_API TovrekStatus tovrek_call_answer(TovrekHandle stack, TovrekHandle call, const uint8_t* sdp,
                                                      size_t sdp_len, uint64_t now_ms) {
  using namespace tovrek::ffi;
  return run_export([&]() -> Result<void, ApiError> {
    return enter_call(stack, call, StackCall{.now_ms = now_ms},
                      [&](ApiStack& s, tovrek::ua::CallHandle id, const StackFrameContext& frame) -> Result<void, ApiError> {
                        auto description = read_answer_sdp(sdp, sdp_len);
                        if (!description) return make_unexpected(std::move(description.error()));
                        // This check runs once the handles have resolved, so a bad stack or call
                        // handle is reported before a missing description. Refusing here leaves
                        // the call untouched, and the host can answer again with a description.
                        if (!*description) {
                          return make_unexpected(ApiError(tovrek::ffi::TovrekStatus::InvalidArgument,
                                                          "answering a call needs a session description"));
                        }
                        auto sent = s.inner().agent.answer(id, std::move(*description), *frame.now);
                        if (!sent) return make_unexpected(agent_error_to_status(sent.error()));
                        return {};
                      });
  });
}
