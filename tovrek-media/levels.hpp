#pragma once
// Levels in dBm0: a level L is a sine of peak amplitude 10^((L - 3.14) / 20) x
// 32768, so 0 dBm0 lies 3.14 dB below a full-scale sine.
#include <cmath>

namespace tovrek::media {

inline double dbm0_to_amplitude(double level_dbm0) { return std::pow(10.0, (level_dbm0 - 3.14) / 20.0) * 32768.0; }

}  // namespace tovrek::media
