#pragma once
// A device-mode stack over the simulated audio system, driven through
// tovrek.h: every test starts from an empty device table; the transmit
// callback records each record it is handed (on the engine's pump thread) and
// may run a hook first; the event callback keeps each event's kind and, for
// kind 43, its payload. The ApiStack behind the handle is kept for the checks
// no export reaches.
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "testing/deadline.hpp"
#include "testing/simulated_audio.hpp"
#include "tovrek-audio/tests/simulated_system.hpp"
#include "tovrek-ffi/audio/stack_audio.hpp"
#include "tovrek-ffi/handle/api_stack.hpp"
#include "tovrek-ffi/include/tovrek.h"
#include "tovrek-ffi/tests/support/stack_test_config.hpp"
#include "tovrek-ffi/tests/support/test_support.hpp"

namespace tovrek::ffi::testing {

namespace sim = tovrek::audio::platform::sim;

struct AudioTransmitCopy {
  size_t size = 0;
  TovrekHandle call = TOVREK_HANDLE_NONE;
  uint32_t protocol = 0;
  uint32_t reserved = 0;
  std::string destination;
  std::vector<uint8_t> payload;
};

// Shared with the pump thread: everything behind the mutex but the hook,
// which is set before the first packet and not changed after.
struct AudioTransmits {
  std::mutex m;
  std::condition_variable cv;
  std::vector<AudioTransmitCopy> records;
  std::function<void(const TovrekAudioTransmit&)> hook;

  std::vector<AudioTransmitCopy> take() {
    std::lock_guard lock(m);
    return std::exchange(records, {});
  }
  // Until a record came or `wait` passed.
  void wait_some(std::chrono::milliseconds wait) {
    std::unique_lock lock(m);
    cv.wait_for(lock, wait, [&] { return !records.empty(); });
  }
};

inline void record_audio_transmit(const TovrekAudioTransmit* packet, void* user_data) {
  auto* transmits = static_cast<AudioTransmits*>(user_data);
  if (transmits->hook) transmits->hook(*packet);
  AudioTransmitCopy copy;
  copy.size = packet->size;
  copy.call = packet->call;
  copy.protocol = packet->protocol;
  copy.reserved = packet->reserved;
  copy.destination.assign(packet->destination, packet->destination_len);
  copy.payload.assign(packet->payload, packet->payload + packet->payload_len);
  std::lock_guard lock(transmits->m);
  transmits->records.push_back(std::move(copy));
  transmits->cv.notify_all();
}

struct AudioHostEvent {
  uint32_t kind = 0;
  TovrekHandle call = TOVREK_HANDLE_NONE;
  TovrekAudioEvent audio{};
  uint32_t end_reason = 0;  // kind 14
};

inline void record_audio_host_event(const TovrekEvent* event, void* user_data) {
  AudioHostEvent e;
  e.kind = event->kind;
  e.call = event->call;
  if (event->kind == TOVREK_EVENT_KIND_AUDIO_DEVICES_CHANGED) e.audio = event->payload.audio;
  if (event->kind == TOVREK_EVENT_KIND_CALL_ENDED) e.end_reason = event->payload.call.end_reason;
  static_cast<std::vector<AudioHostEvent>*>(user_data)->push_back(e);
}

class AudioStackTest : public tovrek::audio::testing::SimulatedSystem {
 protected:
  // Device mode runs over the simulated audio system the tests edit.
  tovrek::testing::SimulatedAudio simulated_audio_;

  void TearDown() override {
    destroy_stack();
    sim::wait_no_blocked_callers();
    SimulatedSystem::TearDown();
  }

  // The config of the device-mode stack; `adjust` runs on it before creation.
  void make_stack(const std::function<void(TovrekStackConfig&)>& adjust = {}) {
    TovrekStackConfig config = stack_test_config(record_audio_host_event, &events);
    config.audio = TOVREK_AUDIO_DEVICE;
    config.audio_transmit_callback = record_audio_transmit;
    config.audio_transmit_user_data = &transmits;
    if (adjust) adjust(config);
    ASSERT_EQ(tovrek_stack_create(&config, &stack), TOVREK_STATUS_OK) << last_error_text();
    auto found = api_stacks().lookup(stack);
    ASSERT_TRUE(found);
    api = *found;
  }
  void destroy_stack() {
    api.reset();
    if (stack != TOVREK_HANDLE_NONE) {
      EXPECT_EQ(tovrek_stack_destroy(stack), TOVREK_STATUS_OK) << last_error_text();
    }
    stack = TOVREK_HANDLE_NONE;
  }

  uint64_t now_ms() const {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_).count());
  }
  TovrekPollResult poll() {
    TovrekPollResult result{};
    result.size = sizeof result;
    EXPECT_EQ(tovrek_stack_poll(stack, now_ms(), &result), TOVREK_STATUS_OK) << last_error_text();
    return result;
  }
  // Polls until `done` holds; false when a limit only a fault reaches passed first.
  bool poll_until(const std::function<bool()>& done) {
    auto deadline = tovrek::testing::Deadline::in(std::chrono::seconds(20));
    while (!done()) {
      if (deadline.passed()) return false;
      poll();
      transmits.wait_some(std::chrono::milliseconds(2));
    }
    return true;
  }
  std::vector<TovrekAudioEvent> audio_events() const {
    std::vector<TovrekAudioEvent> out;
    for (const AudioHostEvent& e : events) {
      if (e.kind == TOVREK_EVENT_KIND_AUDIO_DEVICES_CHANGED) out.push_back(e.audio);
    }
    return out;
  }
  uint32_t read_u32(::TovrekStatus (*read)(TovrekHandle, uint32_t, uint32_t*), uint32_t direction) {
    uint32_t value = 0xDEAD;
    EXPECT_EQ(read(stack, direction, &value), TOVREK_STATUS_OK) << last_error_text();
    return value;
  }

  std::vector<AudioHostEvent> events;
  AudioTransmits transmits;
  TovrekHandle stack = TOVREK_HANDLE_NONE;
  std::shared_ptr<ApiStack> api;

 private:
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
};

}  // namespace tovrek::ffi::testing
