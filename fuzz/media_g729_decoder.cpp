// Feeds arbitrary G.729 payloads to one decoder: the input is cut into
// payloads whose lengths come from the data (speech frames, SIDs, empty
// payloads, odd lengths), interleaved with lost and untransmitted frames.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tovrek-media/g729/decoder.hpp"

namespace g = tovrek::media::g729;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  g::G729Decoder dec;
  std::vector<int16_t> out(480);
  size_t i = 0;
  while (i < size) {
    const uint8_t control = data[i++];
    const size_t rest = size - i;
    switch (control & 7) {
      case 0:
        dec.decode_lost_frame();
        continue;
      case 1:
        dec.decode_no_transmission();
        continue;
      default:
        break;
    }
    // Payload lengths 0, 2, 10, 12, 20, 22 ... or anything up to 40.
    size_t len = (control & 8) ? (control >> 4) * 10 % 41 + ((control & 16) ? 2 : 0) : control % 41;
    if (len > rest) len = rest;
    const size_t room = static_cast<size_t>(control >> 5) * 80;  // 0 .. 560 samples, capped below
    std::span<int16_t> buffer(out.data(), room < out.size() ? room + (control & 1) : out.size());
    g::g729_decode_frames(dec, std::span<const uint8_t>(data + i, len), buffer);
    i += len;
  }
  return 0;
}
