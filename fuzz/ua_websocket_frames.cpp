// The WebSocket decoder over arbitrary server bytes. The first byte picks
// how the rest is cut into pushes, so partial headers and payloads that
// straddle reads are walked as well as whole frames.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "tovrek-ua/websocket/frame.hpp"

using namespace tovrek;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t chunk = size_t{data[0]} + 1;
  ByteSpan rest(data + 1, size - 1);
  ua::FrameDecoder decoder;
  for (;;) {
    const size_t take = std::min(chunk, rest.size());
    decoder.push(rest.first(take));
    rest = rest.subspan(take);
    for (;;) {
      auto step = decoder.next();
      if (!step) {
        (void)step.error().close_code();
        (void)ua::to_string(step.error());
        return 0;
      }
      if (!*step) break;
    }
    if (rest.empty()) return 0;
  }
}
