#pragma once
// The stack's events (in the order Stack::poll_events hands them to its
// sink) turned into the host's TovrekEvents, once per poll under the stack
// mutex. Handles are found or minted here; every text an event points at is
// kept alive by its entry. What the stack knows beside an event comes with
// it; nothing here asks the stack back.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tovrek-base/time.hpp"
#include "tovrek-ffi/events/event_outbox.hpp"
#include "tovrek-ffi/handle/api_stack.hpp"
#include "tovrek/stack/event.hpp"

namespace tovrek::ffi {

// Takes the stack's events of one poll as they are handed out: each host
// event is appended to `outbox`; one nothing claims is counted in
// `unclaimed` (saturating).
class EventConversion final : public stack::EventSink {
 public:
  EventConversion(TovrekHandle stack, StackInner& inner, std::vector<OutboxEntry>& outbox, uint64_t& unclaimed)
      : stack_(stack), inner_(inner), outbox_(outbox), unclaimed_(unclaimed) {}

  void started() override;
  void transport_failed(stack::TransportFailureRecord& record) override;
  void media_event(uint32_t call, session::MediaEvent& event,
                   const std::shared_ptr<session::SharedMediaSession>& session) override;
  void agent_event(ua::Event& event, const stack::AgentEventFacts& facts) override;
  void nat_report(stack::NatReport& report) override;
  void relay_report(engine::RelayOutcome& outcome) override;
  void turn_stream(stack::TurnStream& stream) override;
  // Into the stack's farewell ring.
  void farewells(engine::FarewellQueues& queues) override;
  void network_test(stack::FinishedNetworkTest& test) override;
  // The end of the poll's events: the handles of what ended released.
  void finish();

  StackInner& inner() { return inner_; }
  // size, stack and kind set; everything else zero.
  TovrekEvent base_event(TovrekEventKind kind) const;

  // Found or minted; TOVREK_HANDLE_NONE when no handle can be had.
  TovrekHandle account_handle(uint32_t id);
  TovrekHandle call_handle(uint32_t id);
  TovrekHandle subscription_handle(uint32_t id);
  TovrekHandle message_send_handle(uint32_t id);
  TovrekHandle announced_call_handle(uint32_t id);
  TovrekHandle pending_dialog_handle(std::pair<uint32_t, uint32_t> key);

 private:
  void remember_endings(const ua::Event& event, const stack::AgentEventFacts& facts);
  // Device mode: a call whose media started or ended, for the audio engine.
  void queue_audio_attach(uint32_t call, const session::MediaEvent& event,
                          const std::shared_ptr<session::SharedMediaSession>& session);

  TovrekHandle stack_;
  StackInner& inner_;
  std::vector<OutboxEntry>& outbox_;
  uint64_t& unclaimed_;
  struct EndedCall {
    uint32_t call = 0;
    std::optional<core::DialogHandle> dialog;
  };
  std::vector<EndedCall> ended_calls_;
  std::vector<uint32_t> sent_messages_;
  std::vector<uint32_t> ended_announcements_;
  std::vector<uint32_t> lapsed_referrals_;
};

// Runs the stack's round at `now`, converting every event it hands out,
// then finishes the poll's conversion.
void convert_stack_events(TovrekHandle stack, StackInner& inner, Instant now, std::vector<OutboxEntry>& outbox,
                          uint64_t& unclaimed);

// An entry whose event points into `text`, moved to the heap first.
std::unique_ptr<const std::string> event_text_buffer(std::string text);

}  // namespace tovrek::ffi
