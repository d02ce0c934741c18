#pragma once
// What a unit's render and input callbacks share with its device handles, and the two
// callbacks. They run on the platform's real-time I/O thread: no lock, no allocation, no
// wait, and they always answer 0.
#include <atomic>
#include <cstdint>
#include <memory>

#include "tovrek-audio/callback_gate.hpp"
#include "tovrek-audio/gain_meter.hpp"
#include "tovrek-audio/platform/audio_toolbox.hpp"
#include "tovrek-audio/sample_ring.hpp"

namespace tovrek::audio {

struct UnitCallbackContext {
  UnitCallbackContext(uint64_t ring_request, SharedGainMeter capture, SharedGainMeter playback,
                      platform::AudioUnit audio_unit, uint64_t scratch_samples)
      : capture_ring(ring_request),
        playback_ring(ring_request),
        capture_meter(std::move(capture)),
        playback_meter(std::move(playback)),
        unit(audio_unit),
        scratch(std::make_unique<int16_t[]>(scratch_samples)),
        scratch_len(scratch_samples) {}

  SampleRing capture_ring;   // input callback -> capture handle
  SampleRing playback_ring;  // playback handle -> render callback
  SharedGainMeter capture_meter;
  SharedGainMeter playback_meter;
  platform::AudioUnit unit;
  CallbackGate gate;
  std::atomic<uint64_t> largest_slice{0};
  std::unique_ptr<int16_t[]> scratch;  // made at open: the input callback allocates nothing
  uint64_t scratch_len;
};

platform::OSStatus unit_render_callback(void* ref, platform::AudioUnitRenderActionFlags* action_flags,
                                        const platform::AudioTimeStamp* time_stamp, platform::UInt32 bus_number,
                                        platform::UInt32 frame_count, platform::AudioBufferList* data);
platform::OSStatus unit_input_callback(void* ref, platform::AudioUnitRenderActionFlags* action_flags,
                                       const platform::AudioTimeStamp* time_stamp, platform::UInt32 bus_number,
                                       platform::UInt32 frame_count, platform::AudioBufferList* data);

}  // namespace tovrek::audio
