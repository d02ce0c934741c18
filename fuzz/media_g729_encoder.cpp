// Feeds arbitrary PCM to the G.729 encoder, Annex B off or on as the first
// byte says, through the frame call and the wrapper with odd sample counts
// and capacities.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "tovrek-media/g729/encoder.hpp"

namespace g = tovrek::media::g729;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  g::G729Encoder enc((data[0] & 1) != 0);
  const bool wrapper = (data[0] & 2) != 0;
  std::vector<int16_t> pcm((size - 1) / 2);
  if (!pcm.empty()) std::memcpy(pcm.data(), data + 1, pcm.size() * 2);
  if (wrapper) {
    std::vector<uint8_t> out(static_cast<std::size_t>(data[0] >> 2));
    g::g729_encode_frames(enc, pcm, out);
    return 0;
  }
  for (std::size_t i = 0; i + 80 <= pcm.size(); i += 80) {
    const auto f = enc.encode_frame(std::span<const int16_t, 80>(&pcm[i], 80));
    if (f.size() > 10) __builtin_trap();
  }
  return 0;
}
