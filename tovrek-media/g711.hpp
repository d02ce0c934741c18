#pragma once
// G.711 companding for the PCMU and PCMA payloads: one code byte per 16-bit
// sample, no state. Frame functions handle min(input, output) elements, write
// only that many and return the count; the rest of the output is left alone.
#include <cstddef>
#include <cstdint>
#include <span>

namespace tovrek::media {

// The law selector a codec state keeps: 0 is mu-law (PCMU), 1 is A-law (PCMA).
enum class G711Law : std::uint8_t { MuLaw = 0, ALaw = 1 };

std::uint8_t g711_encode_sample(G711Law law, std::int16_t sample);
std::int16_t g711_decode_sample(G711Law law, std::uint8_t code);

std::size_t g711_encode(G711Law law, std::span<const std::int16_t> samples, std::span<std::uint8_t> out);
std::size_t g711_decode(G711Law law, std::span<const std::uint8_t> codes, std::span<std::int16_t> out);

}  // namespace tovrek::media
