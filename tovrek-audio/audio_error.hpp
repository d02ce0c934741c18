#pragma once
// The error of every device open and of the engine's device operations.
#include <cstdint>
#include <string>

#include "tovrek-base/format.hpp"

namespace tovrek::audio {

struct AudioError {
  enum class Kind : uint8_t {
    NoDevice = 0,  // nothing to open in that direction
    Refused = 1,   // the platform or the engine refused; `text` says why
    TimedOut = 2,  // a helper thread did not answer within the probe wait
  };
  Kind kind = Kind::NoDevice;
  std::string text;

  static AudioError no_device() { return {Kind::NoDevice, {}}; }
  static AudioError refused(std::string why) { return {Kind::Refused, std::move(why)}; }
  static AudioError timed_out() { return {Kind::TimedOut, {}}; }
  bool operator==(const AudioError&) const = default;
};

std::string to_string(const AudioError& e);

}  // namespace tovrek::audio
