// The audio exports from several threads at once, and the transmit callback
// on the engine's pump thread calling back into them. Also run under
// ThreadSanitizer (tovrek-ffi-tsan-tests).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "tovrek-audio/tests/engine_fakes.hpp"
#include "tovrek-ffi/tests/support/audio_stack_fixture.hpp"

namespace tovrek::ffi::testing {
namespace {

using tovrek::audio::testing::ClientRecord;
using tovrek::audio::testing::client_of;

class AudioThreads : public AudioStackTest {
 protected:
  // Until `done` holds, or a limit only a fault reaches.
  static bool wait_for(const std::function<bool()>& done) {
    auto deadline = tovrek::testing::Deadline::in(std::chrono::seconds(20));
    while (!done()) {
      if (deadline.passed()) return false;
      std::this_thread::yield();
    }
    return true;
  }
};

TEST_F(AudioThreads, DeactivateReturnsWhileTheTransmitCallbackWaitsInsideAnAudioExport) {
  add_default_pair();
  sim::set_io_mode(sim::IoMode::Threaded);
  sim::feed(mic, std::vector<int16_t>(48000 * 10, 100));
  std::atomic<bool> entered{false}, go{false};
  std::atomic<uint32_t> gain_status{99};
  transmits.hook = [&](const TovrekAudioTransmit&) {
    if (entered.exchange(true)) return;
    while (!go.load()) std::this_thread::yield();
    uint32_t gain = 0;
    gain_status = tovrek_audio_gain(stack, 1, &gain);
  };
  make_stack([](TovrekStackConfig& c) {
    c.audio_activation = TOVREK_AUDIO_ACTIVATION_MANUAL;
    c.audio_probe_ms = 300;
  });
  auto client = std::make_shared<ClientRecord>();
  client->packet = {0x80, 0, 0, 1};
  {
    std::lock_guard lock(api->audio_engine()->mutex);
    ASSERT_TRUE(api->audio_engine()->engine.attach(77, client_of(client)));
  }
  ASSERT_EQ(tovrek_audio_activate(stack), TOVREK_STATUS_OK) << last_error_text();
  ASSERT_TRUE(wait_for([&] { return entered.load(); }));

  std::atomic<bool> deactivated{false};
  std::atomic<uint32_t> deactivate_status{99};
  std::thread deactivating([&] {
    deactivate_status = tovrek_audio_deactivate(stack);
    deactivated = true;
  });
  // Once the deactivating thread holds the engine, the callback asks it for a gain.
  StackAudio& audio = *api->audio_engine();
  ASSERT_TRUE(wait_for([&] {
    if (deactivated.load()) return true;
    if (!audio.mutex.try_lock()) return true;
    audio.mutex.unlock();
    return false;
  }));
  go = true;
  deactivating.join();
  EXPECT_EQ(deactivate_status.load(), TOVREK_STATUS_OK);
  ASSERT_TRUE(wait_for([&] { return gain_status.load() != 99; }));
  EXPECT_EQ(gain_status.load(), TOVREK_STATUS_OK) << "the callback's export runs once the engine is let go";
  // The pump the deactivation stopped waiting for ends by itself once the callback returns.
  ASSERT_TRUE(wait_for([&] {
    std::lock_guard lock(audio.mutex);
    const auto& tokens = audio.engine.close_tokens();
    return std::all_of(tokens.begin(), tokens.end(), [](const auto& t) { return t->done(); });
  })) << "the pump has not ended";
  const std::vector<AudioTransmitCopy> records = transmits.take();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.front().call, 77u);
  EXPECT_EQ(records.front().destination, "192.0.2.7:4000");
}

// The host's side of a transmit callback whose user data is freed as soon as
// the stack is destroyed: the first call waits until the stack is gone from the
// handle table (its exports fail), so that the engine stops waiting for it and
// the pump outlives the stack.
struct FreedTransmitHost {
  TovrekHandle stack = TOVREK_HANDLE_NONE;
  std::atomic<uint64_t>* calls = nullptr;
  std::atomic<bool>* entered = nullptr;
  std::vector<uint8_t> last_payload;
};

void transmit_into_freed_host(const TovrekAudioTransmit* packet, void* user_data) {
  auto* host = static_cast<FreedTransmitHost*>(user_data);
  host->calls->fetch_add(1);
  host->last_payload.assign(packet->payload, packet->payload + packet->payload_len);
  if (host->entered->exchange(true)) return;
  auto deadline = tovrek::testing::Deadline::in(std::chrono::seconds(20));
  uint32_t gain = 0;
  while (tovrek_audio_gain(host->stack, 1, &gain) == TOVREK_STATUS_OK && !deadline.passed()) std::this_thread::yield();
}

TEST_F(AudioThreads, NoTransmitCallbackRunsAfterDestroyReturnedThoughThePumpOutlivesTheStack) {
  add_default_pair();
  sim::set_io_mode(sim::IoMode::Threaded);
  sim::feed(mic, std::vector<int16_t>(48000 * 10, 100));
  std::atomic<uint64_t> calls{0};
  std::atomic<bool> entered{false};
  auto* host = new FreedTransmitHost{TOVREK_HANDLE_NONE, &calls, &entered, {}};
  make_stack([&](TovrekStackConfig& c) {
    c.audio_activation = TOVREK_AUDIO_ACTIVATION_MANUAL;
    c.audio_probe_ms = 300;
    c.audio_transmit_callback = transmit_into_freed_host;
    c.audio_transmit_user_data = host;
  });
  host->stack = stack;
  // Two ids with a packet each: the pump's tick goes on to the second once the first call returns.
  StackAudio& audio = *api->audio_engine();
  for (uint64_t id : {77u, 78u}) {
    auto client = std::make_shared<ClientRecord>();
    client->packet = {0x80, 0, 0, 1};
    std::lock_guard lock(audio.mutex);
    ASSERT_TRUE(audio.engine.attach(id, client_of(client)));
  }
  ASSERT_EQ(tovrek_audio_activate(stack), TOVREK_STATUS_OK) << last_error_text();
  ASSERT_TRUE(wait_for([&] { return entered.load(); }));

  // The engine gives up on the pump held inside the callback.
  ASSERT_EQ(tovrek_audio_deactivate(stack), TOVREK_STATUS_OK) << last_error_text();
  std::vector<tovrek::audio::SharedCloseToken> tokens;
  {
    std::lock_guard lock(audio.mutex);
    tokens = audio.engine.close_tokens();
  }
  ASSERT_FALSE(tokens.empty());
  EXPECT_FALSE(std::all_of(tokens.begin(), tokens.end(), [](const auto& t) { return t->done(); }))
      << "the pump ended inside the deactivation";

  api.reset();
  ASSERT_EQ(tovrek_stack_destroy(stack), TOVREK_STATUS_OK) << last_error_text();
  stack = TOVREK_HANDLE_NONE;
  const uint64_t calls_at_destroy = calls.load();
  delete host;  // what a host does once the stack is gone

  ASSERT_TRUE(wait_for([&] {
    return std::all_of(tokens.begin(), tokens.end(), [](const auto& t) { return t->done(); });
  })) << "the pump has not ended";
  EXPECT_GE(calls_at_destroy, 1u);
  EXPECT_EQ(calls.load(), calls_at_destroy) << "the transmit callback ran after tovrek_stack_destroy returned";
}

TEST_F(AudioThreads, ExportsOnTwoThreadsAndAPollNeverAnswerBusy) {
  add_default_pair();
  make_stack();
  auto steer = [&](uint32_t direction, std::atomic<size_t>& refused) {
    for (uint32_t i = 0; i < 200; ++i) {
      uint32_t value = 0;
      TovrekAudioInfo info{};
      info.size = sizeof info;
      if (tovrek_audio_set_gain(stack, direction, i) != TOVREK_STATUS_OK) ++refused;
      if (tovrek_audio_gain(stack, direction, &value) != TOVREK_STATUS_OK) ++refused;
      if (tovrek_audio_level(stack, direction, &value) != TOVREK_STATUS_OK) ++refused;
      if (tovrek_audio_info(stack, &info) != TOVREK_STATUS_OK) ++refused;
    }
  };
  std::atomic<size_t> refused{0};
  std::thread first(steer, 1, std::ref(refused));
  std::thread second(steer, 2, std::ref(refused));
  for (int i = 0; i < 50; ++i) poll();
  first.join();
  second.join();
  EXPECT_EQ(refused.load(), 0u);
}

TEST_F(AudioThreads, APollThatFindsTheEngineHeldAsksAgainWithinTwentyMilliseconds) {
  make_stack();
  poll();
  TovrekPollResult idle = poll();
  std::unique_lock held(api->audio_engine()->mutex);
  TovrekPollResult busy = poll();
  held.unlock();
  EXPECT_TRUE(idle.has_deadline == 0 || idle.next_poll_in_ms > 20) << idle.next_poll_in_ms;
  EXPECT_EQ(busy.has_deadline, 1u);
  EXPECT_LE(busy.next_poll_in_ms, 20u);
}

}  // namespace
}  // namespace tovrek::ffi::testing
