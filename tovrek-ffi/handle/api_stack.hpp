#pragma once
// The stack behind a stack handle: held by the stack registry and, for the
// length of a call, by every export that resolved the handle; torn down when
// the last holder lets go. The members are declared so that the inner state
// (agent, engine, handle tables) ends first, then the outbox, then the log
// and the diagnostics of the frame.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tovrek-ffi/events/event_outbox.hpp"
#include "tovrek-ffi/events/event_state.hpp"
#include "tovrek-ffi/handle/stack_config.hpp"
#include "tovrek-ffi/runtime/clock_cell.hpp"
#include "tovrek-ffi/runtime/frame_stack.hpp"
#include "tovrek-ffi/runtime/handle_registry.hpp"
#include "tovrek-ffi/runtime/handle_table.hpp"
#include "tovrek-ffi/runtime/stack_tag.hpp"
#include "tovrek/engine/log.hpp"
#include "tovrek/stack/stack.hpp"

namespace tovrek::ffi {

struct ApiConference;
// A device-mode stack's audio engine behind its mutex (stack_audio.hpp).
struct StackAudio;

// What the frame's refusal record writes goes into the stack's own log.
class StackFrameLog : public FrameLog {
 public:
  explicit StackFrameLog(std::shared_ptr<engine::LogState> log) : log_(std::move(log)) {}
  bool level_enabled(uint8_t level) const override;
  void queue_line(Instant at, uint8_t level, std::string_view target, std::string_view line) override;
  void deliver() override;
  engine::LogState& state() const { return *log_; }
  const std::shared_ptr<engine::LogState>& shared_state() const { return log_; }

 private:
  std::shared_ptr<engine::LogState> log_;
};

// The state text kept by the last poll that produced events, for answers
// while the stack is busy. Under the diagnostics mutex.
struct StateTextSnapshot {
  uint64_t taken_at = 0;
  std::optional<std::string> text;
};

// A call to hand to the audio engine's devices, or to take from them.
struct AudioAttachRequest {
  std::shared_ptr<session::SharedMediaSession> session;  // none: the call's media ended
  TovrekHandle call = TOVREK_HANDLE_NONE;
  uint32_t id = 0;  // the call's own id
};

// The handles the host named when it started a network test, for the
// event the test ends with.
struct NetworkTestHandles {
  TovrekHandle account = TOVREK_HANDLE_NONE;
  TovrekHandle echo_call = TOVREK_HANDLE_NONE;
};

// The inner state, touched only under the stack mutex: the stack itself and
// what only the ABI knows of it (handles, payload identities, conferences,
// the device-mode queue).
struct StackInner {
  StackInner(StackSettings s, ua::Agent a, std::shared_ptr<engine::LogState> log, std::shared_ptr<StackTag> t);

  StackSettings settings;
  stack::Stack stack;
  std::shared_ptr<StackTag> tag;
  HandleTable accounts;
  HandleTable calls;
  HandleTable subscriptions;
  HandleTable message_sends;
  HandleTable announced_calls;
  DialogHandleTable pending_dialogs;
  EventState event_state;
  // By test number, while the test runs.
  std::map<uint32_t, NetworkTestHandles> network_test_handles;
  // The conferences this stack created and has not destroyed, in creation
  // order: the poll reports their changes.
  std::vector<std::pair<TovrekHandle, std::shared_ptr<ApiConference>>> conferences;
  // Device mode: calls whose media started (session given) or ended (none)
  // since the audio engine last took them.
  std::vector<AudioAttachRequest> audio_attach;
  bool device_mode = false;
  uint64_t events_dropped = 0;
};

class ApiStack : public FrameStack {
 public:
  ApiStack(Instant base, std::shared_ptr<StackFrameLog> log, StackSettings settings, ua::Agent agent,
           std::shared_ptr<StackTag> tag, std::shared_ptr<ClockCell> clock_cell = nullptr,
           std::shared_ptr<StackAudio> audio = nullptr);

  // Only under the stack mutex.
  StackInner& inner() { return *inner_; }
  ClockCell& clock_cell() { return *clock_cell_; }
  EventOutbox& outbox() { return outbox_; }
  // Only under the diagnostics mutex.
  StateTextSnapshot& snapshot() { return snapshot_; }
  engine::LogState& log_state() { return log_->state(); }
  const SecretBytes& pseudonym_key() const { return pseudonym_key_; }

  // Null in application mode.
  std::shared_ptr<StackAudio> audio_engine() const { return audio_; }

  // The configured media clock is the wall clock at creation, which came
  // with no reading of the host's clock: it is paired with the first one.
  void first_reading(Instant now) override;

 private:
  // Declared first, so the engine is let go after everything else.
  std::shared_ptr<StackAudio> audio_;
  std::shared_ptr<StackFrameLog> log_;
  SecretBytes pseudonym_key_;
  StateTextSnapshot snapshot_;
  std::shared_ptr<ClockCell> clock_cell_;
  EventOutbox outbox_;
  std::unique_ptr<StackInner> inner_;
};

inline HandleRegistry<ApiStack>& api_stacks() { return stack_registry<ApiStack>(); }

}  // namespace tovrek::ffi
