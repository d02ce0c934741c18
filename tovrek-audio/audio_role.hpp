#pragma once
// The three device roles the engine plays and captures on.
#include <cstdint>
#include <string>

#include "tovrek-base/format.hpp"

namespace tovrek::audio {

enum class AudioRole : uint8_t { Microphone = 0, Speaker = 1, Ringer = 2 };

std::string to_string(const AudioRole& role);

}  // namespace tovrek::audio
