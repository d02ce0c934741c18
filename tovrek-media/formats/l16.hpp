#pragma once
// L16 payloads (L16/8000, L16/16000): 16-bit samples in network byte order,
// interleaved by channel. Only whole multi-channel frames are converted; a
// trailing odd byte or incomplete frame is ignored. The channel count must be
// at least 1 (calls use 1); the rate plays no part in the conversion.
#include <cstddef>
#include <cstdint>
#include <span>

namespace tovrek::media {

// Returns the number of samples written (frames x channels).
std::size_t l16_decode(std::uint8_t channels, std::span<const std::uint8_t> payload, std::span<std::int16_t> out);
// Returns the number of samples encoded; twice as many bytes are written.
std::size_t l16_encode(std::uint8_t channels, std::span<const std::int16_t> samples, std::span<std::uint8_t> out);

}  // namespace tovrek::media
