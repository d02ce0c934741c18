// Units driven by the simulated system's own I/O threads in real time, with the test
// thread in the pump's place. Also run under ThreadSanitizer (tovrek-audio-tsan-tests).
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "simulated_system.hpp"
#include "tovrek-audio/core_audio_backend.hpp"

namespace tovrek::audio {
namespace {

using namespace platform;

class ThreadedIo : public testing::SimulatedSystem {};

TEST_F(ThreadedIo, AudioFlowsBothWaysWhileTheIoThreadRuns) {
  add_default_pair();
  sim::set_io_mode(sim::IoMode::Threaded);
  sim::set_io_slice_frames(160);  // 10 ms cycles at 16000 Hz
  std::vector<int16_t> heard(3200);
  for (size_t i = 0; i < heard.size(); ++i) heard[i] = static_cast<int16_t>(i);
  sim::feed(mic, heard);

  auto backend = CoreAudioBackend::create();
  auto both = backend->open_duplex(std::nullopt, std::nullopt, 320, 16000);
  ASSERT_TRUE(both.capture) << to_string(both.capture.error());
  auto& capture = *both.capture;
  auto& playback = *both.playback;

  std::vector<int16_t> captured;
  std::vector<int16_t> block(320);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int16_t next = 1;
  while (captured.size() < heard.size() && std::chrono::steady_clock::now() < deadline) {
    if (capture->read(block)) captured.insert(captured.end(), block.begin(), block.end());
    if (playback->queued() < 640) {
      std::vector<int16_t> out(320, next++);
      ASSERT_TRUE(playback->write(out));
    }
    (void)capture->check_alive();
    (void)capture->meter()->level();
    std::this_thread::yield();  // the I/O thread moves the condition on
  }
  EXPECT_EQ(captured, heard);
  EXPECT_GE(playback->largest_slice(), 160u);
  both = {make_unexpected(AudioError::no_device()), make_unexpected(AudioError::no_device())};

  auto played = sim::take_played(speaker);
  ASSERT_FALSE(played.empty());
  // Whatever was played is whole blocks of 1, 2, 3 ... with silence only where the ring ran dry.
  int16_t expect = 1;
  for (int16_t s : played) {
    if (s == 0) continue;
    if (s != expect) {
      ASSERT_EQ(s, expect + 1) << "blocks play in order";
      ++expect;
    }
  }
}

}  // namespace
}  // namespace tovrek::audio
