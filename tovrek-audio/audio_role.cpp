#include "tovrek-audio/audio_role.hpp"

namespace tovrek::audio {

std::string to_string(const AudioRole& role) {
  switch (role) {
    case AudioRole::Microphone:
      return "microphone";
    case AudioRole::Speaker:
      return "speaker";
    case AudioRole::Ringer:
      return "ringer";
  }
  return "role " + std::to_string(static_cast<unsigned>(role));
}

}  // namespace tovrek::audio
