#pragma once
// The converter between the codec's rate and the rate the host asked its
// frames to cross at, built on the first frame that needs it and kept.
#include <cstdint>
#include <optional>
#include <vector>

#include "tovrek-media/resample.hpp"

namespace tovrek::session {

struct AppRateConverter {
  media::Resampler to_app;
  media::Resampler to_codec;
  std::vector<int16_t> frame;  // one codec frame, both directions pass through it
  uint64_t codec_frame = 0;
  uint64_t app_frame = 0;
  uint32_t codec_rate = 0;
  uint32_t app_rate = 0;
};

// No rate chosen: frames cross at the codec rate. A rate without a converter
// is built at the next frame.
struct AppIo {
  std::optional<uint32_t> app_rate;
  std::optional<AppRateConverter> converter;
};

}  // namespace tovrek::session
