// The host's views into a stack: its log lines, the unpseudonymised trace,
// the diagnostic records as JSON, the health counters and the recording of
// everything the stack receives and sends.
#include <limits>
#include <memory>
#include <string>

#include "tovrek-core/diag/recording.hpp"
#include "tovrek-ffi/handle/api_stack.hpp"
#include "tovrek-ffi/runtime/arguments.hpp"
#include "tovrek-ffi/runtime/frame.hpp"
#include "tovrek-ffi/runtime/text_out.hpp"
#include "tovrek-ffi/runtime/versioned.hpp"

namespace tovrek::ffi {
namespace {

constexpr VersionedStruct kCountersShape{"tovrek_counters", 232, 232};

// The host's log callback behind the log's sink interface; each record is
// built on the delivering thread's stack.
class HostLogSink : public engine::LogSink {
 public:
  // The handle is kept as the host passed it, so a callback shared by several stacks can tell
  // whose line it gets.
  HostLogSink(TovrekLogCallback callback, TovrekHandle stack, void* user_data)
      : callback_(callback), stack_(stack), user_data_(user_data) {}
  // The text pointers borrow from the log's record and no terminator is added, so the host has to
  // go by the lengths and copy what it keeps after the callback returns.
  void deliver(const engine::LogRecord& line) override {
    TovrekLogRecord record{};
    record.size = sizeof(TovrekLogRecord);
    record.stack = stack_;
    record.level = line.level;
    record.target = line.target.data();
    record.target_len = line.target.size();
    record.message = line.message.data();
    record.message_len = line.message.size();
    record.suppressed = line.suppressed;
    callback_(&record, user_data_);
  }

 private:
  TovrekLogCallback callback_;
  TovrekHandle stack_;
  void* user_data_;
};

// Calls made this way name no time from the host; the frame works with StackCall's defaults.
StackCall diagnostics_call() { return StackCall{}; }

// Reads the inner state, so it belongs under the stack mutex, which counters_out holds through
// enter_stack. The engine's health, screening and signalling figures come from a single counters()
// result, so they are taken together; dropped events and farewells are the ABI's own tally.
TovrekCounters counters_of(ApiStack& stack) {
  StackInner& s = stack.inner();
  const stack::Stack::Counters counted = s.stack.counters();
  const engine::HealthCounters& h = counted.health;
  const stack::Stack::Counters::Screened& a = counted.screened;
  const core::EndpointCounters& e = counted.signalling;
  TovrekCounters c{};
  c.registrations_attempted = h.registrations_attempted;
  c.registrations_succeeded = h.registrations_succeeded;
  c.registrations_failed_rejected = h.registrations_failed_rejected;
  c.registrations_failed_bad_credentials = h.registrations_failed_bad_credentials;
  c.registrations_failed_unreachable = h.registrations_failed_unreachable;
  c.registrations_failed_redirected = h.registrations_failed_redirected;
  c.calls_ended_local_hangup = h.calls_ended_local_hangup;
  c.calls_ended_remote_hangup = h.calls_ended_remote_hangup;
  c.calls_ended_refused = h.calls_ended_refused;
  c.calls_ended_cancelled = h.calls_ended_cancelled;
  c.calls_ended_unreachable = h.calls_ended_unreachable;
  c.calls_ended_fork_lost = h.calls_ended_fork_lost;
  c.calls_ended_abandoned = h.calls_ended_abandoned;
  c.calls_ended_expired = h.calls_ended_expired;
  c.media_gaps = h.media_gaps;
  c.jitter_buffer_events = h.jitter_buffer_events;
  c.stream_transport_wanted = h.stream_transport_wanted;
  c.active_calls = h.active_calls;
  // This figure and the next are losses on the ABI's side and are not taken from the engine's
  // counters.
  c.events_dropped = s.events_dropped;
  c.farewells_dropped = s.event_state.farewells.dropped();
  c.screened_refused_by_policy = a.by_policy;
  c.screened_refused_by_rate = a.by_rate;
  c.screened_refused_by_crowding = a.by_crowding;
  c.screened_refused_by_replaces = a.by_replaces;
  c.requests_retransmitted = e.requests_retransmitted;
  c.responses_retransmitted = e.responses_retransmitted;
  c.transactions_timed_out = e.transactions_timed_out;
  c.requests_refused_at_limit = e.requests_refused_at_limit;
  return c;
}

// Level 0 and a null callback both mean no log: level 4 with a null callback removes the sink just
// as level 0 with a callback does. A level above 5 is refused before the stack is entered, so the
// earlier sink stays.
Result<void, ApiError> set_log(TovrekHandle stack, uint32_t level, TovrekLogCallback callback, void* user_data) {
  if (level > TOVREK_LOG_LEVEL_TRACE) {
    return make_unexpected(
        api_error(TovrekStatus::InvalidArgument, "{} is not a log level; TOVREK_LOG_LEVEL_TRACE is 5, the most", level));
  }
  return enter_stack(api_stacks(), stack, diagnostics_call(),
                     [&](ApiStack& s, const StackFrameContext&) -> Result<void, ApiError> {
                       if (callback != nullptr && level != 0) {
                         // A new sink is built for each such call, as the callback, handle and
                         // user data are fixed in it. The narrowing to eight bits loses nothing
                         // once level is at most 5.
                         s.log_state().set_sink(std::make_shared<HostLogSink>(callback, stack, user_data),
                                                static_cast<uint8_t>(level));
                       } else {
                         s.log_state().clear_sink();
                       }
                       return {};
                     });
}

// 0 returns before the stack is entered and changes nothing; 3 and above are refused. What remains
// is 1 or 2, so the comparison with 1 turns the trace on for 1 and off for 2.
Result<void, ApiError> set_diagnostic_trace(TovrekHandle stack, uint32_t on) {
  if (on == 0) return {};
  if (on > 2) {
    return make_unexpected(
        api_error(TovrekStatus::InvalidArgument, "on is {}, and a toggle is 0 to leave it, 1 for on or 2 for off", on));
  }
  return enter_stack(api_stacks(), stack, diagnostics_call(),
                     [&](ApiStack& s, const StackFrameContext&) -> Result<void, ApiError> {
                       s.log_state().set_diagnostic_trace(on == 1);
                       return {};
                     });
}

// The text is built into a local under the stack mutex and copied to the host's buffer after it is
// released, so a large copy does not hold up other calls. When the text cannot be built, this
// function leaves buffer and out_len as they were.
Result<void, ApiError> diagnostics_json_out(TovrekHandle stack, char* buffer, size_t capacity, size_t* out_len) {
  std::string json;
  auto built = enter_stack(api_stacks(), stack, diagnostics_call(),
                           [&](ApiStack& s, const StackFrameContext&) -> Result<void, ApiError> {
                             json = s.inner().stack.diagnostics_json();
                             return {};
                           });
  if (!built) return built;
  return copy_text_out(json, buffer, capacity, out_len);
}

// The struct's size is checked before anything is read, and the host's struct is written after the
// stack is left, so a failed read leaves it as it was.
Result<void, ApiError> counters_out(TovrekHandle stack, TovrekCounters* out_counters) {
  if (auto size = kCountersShape.checked_size(out_counters); !size) return make_unexpected(std::move(size.error()));
  TovrekCounters counters{};
  // Like the poll, this read asks that its refusals not be recorded.
  StackCall call{.now_ms = std::nullopt, .records_refusals = false};
  auto read = enter_stack(api_stacks(), stack, call, [&](ApiStack& s, const StackFrameContext&) -> Result<void, ApiError> {
    counters = counters_of(s);
    return {};
  });
  if (!read) return read;
  return write_back_versioned(kCountersShape, out_counters, counters);
}

// The note is read before the stack is entered, so a bad one starts no recording. A note left out
// reaches the engine as an empty optional, which is no reason for a refusal here.
Result<void, ApiError> recording_start(TovrekHandle stack, const char* note, size_t note_len) {
  auto text = read_text_argument(note, note_len, "note");
  if (!text) return make_unexpected(std::move(text.error()));
  return enter_stack(api_stacks(), stack, diagnostics_call(),
                     [&](ApiStack& s, const StackFrameContext&) -> Result<void, ApiError> {
                       s.inner().stack.start_recording(*text);
                       return {};
                     });
}

// Stopping, copying and clearing run in one stay under the stack mutex, so no other call can start
// or clear a recording between the copy and the clearing.
Result<void, ApiError> recording_stop(TovrekHandle stack, char* buffer, size_t capacity, size_t* out_len) {
  return enter_stack(api_stacks(), stack, diagnostics_call(),
                     [&](ApiStack& s, const StackFrameContext&) -> Result<void, ApiError> {
                       stack::Stack& running = s.inner().stack;
                       auto finished = running.stop_recording();
                       // The result has two layers: an empty outer one means that nothing was
                       // recording, and an error inside means that there was a recording but it
                       // could not be produced.
                       if (!finished) {
                         return make_unexpected(ApiError(TovrekStatus::WrongState, "no recording is running on this stack"));
                       }
                       if (!*finished) {
                         return make_unexpected(api_error(TovrekStatus::WrongState,
                                                          "the recording could not be produced: {}",
                                                          core::to_string(finished->error())));
                       }
                       std::string text = core::recording_text(***finished);
                       auto copied = copy_text_out(text, buffer, capacity, out_len);
                       // A recording that did not fit stays for the next stop.
                       if (copied) running.clear_recording();
                       return copied;
                     });
}

}  // namespace
}  // namespace tovrek::ffi

// Like the other exports here, this hands its arguments on and lets run_export turn the outcome
// into a status.
extern "C" TOVREK_API TovrekStatus tovrek_stack_log(TovrekHandle stack, uint32_t level, TovrekLogCallback callback,
                                                    void* user_data) {
  return tovrek::ffi::run_export([&] { return tovrek::ffi::set_log(stack, level, callback, user_data); });
}

extern "C" TOVREK_API TovrekStatus tovrek_stack_diagnostic_trace(TovrekHandle stack, uint32_t on) {
  return tovrek::ffi::run_export([&] { return tovrek::ffi::set_diagnostic_trace(stack, on); });
}

extern "C" TOVREK_API TovrekStatus tovrek_stack_diagnostics_json(TovrekHandle stack, char* buffer, size_t capacity,
                                                                 size_t* out_len) {
  return tovrek::ffi::run_export([&] { return tovrek::ffi::diagnostics_json_out(stack, buffer, capacity, out_len); });
}

extern "C" TOVREK_API TovrekStatus tovrek_stack_counters(TovrekHandle stack, TovrekCounters* out_counters) {
  return tovrek::ffi::run_export([&] { return tovrek::ffi::counters_out(stack, out_counters); });
}

extern "C" TOVREK_API TovrekStatus tovrek_stack_recording_start(TovrekHandle stack, const char* note, size_t note_len) {
  return tovrek::ffi::run_export([&] { return tovrek::ffi::recording_start(stack, note, note_len); });
}

extern "C" TOVREK_API TovrekStatus tovrek_stack_recording_stop(TovrekHandle stack, char* buffer, size_t capacity,
                                                               size_t* out_len) {
  return tovrek::ffi::run_export([&] { return tovrek::ffi::recording_stop(stack, buffer, capacity, out_len); });
}
