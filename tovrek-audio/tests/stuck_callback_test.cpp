// A callback that never leaves: the close gives up after its wait, frees nothing, and the
// voice-processing flag stays set for the rest of the process. That is process-wide state,
// so the test runs in a child process of its own.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "simulated_system.hpp"
#include "tovrek-audio/audio_unit.hpp"
#include "tovrek-audio/core_audio_backend.hpp"
#include "tovrek-audio/platform/host_clock.hpp"

namespace tovrek::audio {
namespace {

using namespace platform;

class StuckCallback : public testing::SimulatedSystem {};

#define CHECK_OR_EXIT(cond)                                     \
  do {                                                          \
    if (!(cond)) {                                              \
      std::fprintf(stderr, "failed: %s\n", #cond);              \
      std::_Exit(1);                                            \
    }                                                           \
  } while (0)

void run_stuck_close() {
  sim::reset();
  auto mic = sim::add_device(testing::microphone_spec("mic", "Mic"));
  auto spk = sim::add_device(testing::speaker_spec("spk", "Speaker"));
  sim::set_default_input(mic);
  sim::set_default_output(spk);
  sim::set_io_mode(sim::IoMode::Threaded);
  sim::use_virtual_clock(true);
  auto backend = CoreAudioBackend::create();
  sim::stick_next_input_render();
  auto both = backend->open_duplex(std::nullopt, std::nullopt, 960, 48000);
  CHECK_OR_EXIT(both.capture && both.playback);
  sim::wait_until_stuck();
  auto disposed = sim::stats().instances_disposed;
  Instant before = host_now();
  both = {make_unexpected(AudioError::no_device()), make_unexpected(AudioError::no_device())};  // the close
  CHECK_OR_EXIT(host_now() - before >= Duration::from_secs(2));
  CHECK_OR_EXIT(sim::stats().instances_disposed == disposed);
  CHECK_OR_EXIT(voice_processing_open().load() == 1);
  auto again = backend->open_duplex(std::nullopt, std::nullopt, 960, 48000);
  CHECK_OR_EXIT(!again.capture);
  CHECK_OR_EXIT(again.capture.error().text == "a voice-processing I/O unit is already open in this process");
  CHECK_OR_EXIT(backend->open_speaker(std::nullopt, 960, 48000).has_value());
  sim::release_stuck();
  std::_Exit(0);
}

TEST_F(StuckCallback, CloseLeavesTheUnitUndisposedAndTheFlagSet) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(run_stuck_close(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tovrek::audio
