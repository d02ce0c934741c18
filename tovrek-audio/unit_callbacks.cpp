#include "tovrek-audio/unit_callbacks.hpp"

#include <algorithm>
#include <cstring>

namespace tovrek::audio {

using namespace platform;

namespace {

// Zeroes every buffer that has data and marks the slice silent, unless a buffer had no
// data pointer but a size (then the output is not known to be silence).
void silence_fill(AudioUnitRenderActionFlags* flags, AudioBufferList* data) {
  bool unknown = false;
  if (data != nullptr) {
    for (UInt32 i = 0; i < data->mNumberBuffers; ++i) {
      AudioBuffer* b = audio_buffer_at(data, i);
      if (b->mData != nullptr) {
        std::memset(b->mData, 0, b->mDataByteSize);
      } else if (b->mDataByteSize != 0) {
        unknown = true;
      }
    }
  }
  if (flags != nullptr && !unknown) *flags |= kAudioUnitRenderAction_OutputIsSilence;
}

void raise_largest(std::atomic<uint64_t>& largest, uint64_t n) {
  uint64_t seen = largest.load();
  while (seen < n && !largest.compare_exchange_weak(seen, n)) {
  }
}

}  // namespace

OSStatus unit_render_callback(void* ref, AudioUnitRenderActionFlags* flags, const AudioTimeStamp*, UInt32,
                              UInt32 frame_count, AudioBufferList* data) {
  if (ref == nullptr) return 0;
  auto* ctx = static_cast<UnitCallbackContext*>(ref);
  if (!ctx->gate.enter()) {
    silence_fill(flags, data);
    return 0;
  }
  try {
    if (data == nullptr || data->mNumberBuffers != 1 || audio_buffer_at(data, 0)->mData == nullptr) {
      silence_fill(flags, data);
      ctx->gate.leave();
      return 0;
    }
    AudioBuffer* b = audio_buffer_at(data, 0);
    auto* out = static_cast<int16_t*>(b->mData);
    uint64_t n = std::min<uint64_t>(b->mDataByteSize / 2, frame_count);
    if (n == 0) {
      std::memset(b->mData, 0, b->mDataByteSize);
      if (flags != nullptr) *flags |= kAudioUnitRenderAction_OutputIsSilence;
      ctx->gate.leave();
      return 0;
    }
    raise_largest(ctx->largest_slice, n);
    uint64_t got = ctx->playback_ring.read({out, n});
    ctx->playback_meter->apply({out, got}, n);
    std::fill(out + got, out + n, int16_t{0});
    if (got == 0) silence_fill(flags, data);
  } catch (...) {
    silence_fill(flags, data);
  }
  ctx->gate.leave();
  return 0;
}

OSStatus unit_input_callback(void* ref, AudioUnitRenderActionFlags* flags, const AudioTimeStamp* time_stamp,
                             UInt32 bus_number, UInt32 frame_count, AudioBufferList*) {
  if (ref == nullptr) return 0;
  auto* ctx = static_cast<UnitCallbackContext*>(ref);
  if (!ctx->gate.enter()) return 0;
  try {
    if (frame_count != 0 && frame_count <= ctx->scratch_len) {
      AudioBufferList list{1, {{1, frame_count * 2, ctx->scratch.get()}}};
      if (AudioUnitRender(ctx->unit, flags, time_stamp, bus_number, frame_count, &list) == 0) {
        uint64_t n = std::min<uint64_t>(frame_count, list.mBuffers[0].mDataByteSize / 2);
        if (n <= ctx->scratch_len) {
          ctx->capture_meter->apply({ctx->scratch.get(), n}, n);
          ctx->capture_ring.write({ctx->scratch.get(), n});
        }
      }
    }
  } catch (...) {
  }
  ctx->gate.leave();
  return 0;
}

}  // namespace tovrek::audio
