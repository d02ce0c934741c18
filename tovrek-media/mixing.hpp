#pragma once
// Sample mixing with Q15 gains (32768 is unity) and the two clamped formulas
// that place a detected burst's start and end within an analysis hop.
#include <cstdint>
#include <span>

#include "tovrek-media/q15.hpp"

namespace tovrek::media {

// Q15 product rounded half away from zero: (g * x) / 32768.
constexpr std::int64_t mul_q15_round(std::int64_t g, std::int64_t x) { return round_q15(g * x); }

// out[k] = sum over j of gains[j] * sources[j][k], each product rounded half
// away from zero and the sum saturated to 16 bits. A missing gain is unity; a
// source shorter than the output contributes zeros past its end. With no
// sources the output is zeroed.
void mix_sources_q15(std::span<std::int16_t> out, std::span<const std::span<const std::int16_t>> sources,
                     std::span<const std::int32_t> gains);

// dst[i] += src[i] with saturation, for i below the shorter length.
void mix_into_saturating(std::span<std::int16_t> dst, std::span<const std::int16_t> src);

// a + (1 - clamp(x, 0, 1)) b - clamp(y, 0, 0.5) b: a hop's position a, its
// length b, its fill ratio x and the neighbouring hop's power ratio y.
double shift_forward(double a, double b, double x, double y);
// a - (1 - clamp(x, 0, 1)) b + clamp(y, 0, 0.5) b.
double shift_back(double a, double b, double x, double y);

}  // namespace tovrek::media
