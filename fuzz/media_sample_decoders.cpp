// Received payloads of the sample codecs: the first byte picks the decoder
// (G.711 mu-law or A-law, L16 with 1 to 3 channels, G.722 in one of its three
// modes), the rest is the payload. Decoders never fail; they must stay within
// their buffers and ranges.
#include <cstddef>
#include <cstdint>
#include <span>

#include "tovrek-media/formats/l16.hpp"
#include "tovrek-media/g711.hpp"
#include "tovrek-media/g722/g722.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tovrek::media;
  if (size == 0) return 0;
  const std::uint8_t pick = data[0];
  const std::span<const std::uint8_t> payload(data + 1, size - 1);
  std::int16_t out[961];
  switch (pick % 4) {
    case 0:
    case 1: {
      const std::size_t n = g711_decode(static_cast<G711Law>(pick % 2), payload, out);
      if (n > sizeof out / sizeof out[0] || n > payload.size()) __builtin_trap();
      break;
    }
    case 2: {
      const auto channels = static_cast<std::uint8_t>(1 + (pick >> 2) % 3);
      const std::size_t n = l16_decode(channels, payload, out);
      if (n % channels != 0 || 2 * n > payload.size()) __builtin_trap();
      break;
    }
    default: {
      G722State s;
      s.mode = static_cast<std::uint8_t>((pick >> 2) % 3);
      const std::size_t n = g722_decode(s, payload, out);
      if (n % 2 != 0 || n > sizeof out / sizeof out[0]) __builtin_trap();
      for (std::size_t i = 0; i < n; ++i) {
        if (out[i] > 16383 || out[i] < -16384) __builtin_trap();
      }
      if (s.lower.nb < 0 || s.lower.nb > 18432 || s.upper.nb < 0 || s.upper.nb > 22528) __builtin_trap();
      break;
    }
  }
  return 0;
}
