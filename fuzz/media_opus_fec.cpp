// Received Opus packets: the in-band FEC check must accept any bytes.
#include <cstddef>
#include <cstdint>
#include <span>

#include "tovrek-media/opus/opus.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)tovrek::media::opus_packet_has_fec(std::span<const uint8_t>(data, size));
  return 0;
}
