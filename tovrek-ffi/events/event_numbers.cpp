#include "tovrek-ffi/events/event_numbers.hpp"

#include <array>

namespace tovrek::ffi {

TovrekCodec codec_number(session::Codec codec) {
  // By the internal order Pcmu, Pcma, G722, G729, Opus, L16/8000, L16/16000.
  static constexpr std::array<TovrekCodec, 7> kNumbers{1, 2, 3, 5, 4, 6, 7};
  auto i = static_cast<size_t>(codec);
  return i < kNumbers.size() ? kNumbers[i] : 0;
}

}  // namespace tovrek::ffi
