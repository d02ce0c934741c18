#pragma once
// One audio-device event for the host, packed into 64 bits: device (bits 0-31), change
// (32-39), detail (40-47: the role, or the direction for DefaultChanged), origin (bit 48:
// 0 the platform did it, 1 the engine did).
#include <cstdint>

#include "tovrek-audio/audio_role.hpp"

namespace tovrek::audio {

// Who caused an event: the platform (a hot-plug, a new default device) or the engine itself.
enum class EventOrigin : uint8_t { Platform = 0, Engine = 1 };
// The detail of DefaultChanged: which default moved.
enum class DefaultDirection : uint8_t { Input = 0, Output = 1 };
// The detail of an event about one role.
constexpr uint8_t role_detail(AudioRole role) { return static_cast<uint8_t>(role); }

enum class AudioEventKind : uint8_t {
  DevicesChanged = 0,
  DefaultChanged = 1,
  SelectionChanged = 2,
  DeviceLost = 3,
  Opened = 4,
  OpenFailed = 5,
};

struct AudioEvent {
  uint32_t device = 0;
  AudioEventKind change = AudioEventKind::DevicesChanged;
  uint8_t detail = 0;
  uint8_t origin = 0;

  constexpr uint64_t pack() const {
    return uint64_t{device} | uint64_t{static_cast<uint8_t>(change)} << 32 | uint64_t{detail} << 40 |
           uint64_t{origin & 1u} << 48;
  }
  static constexpr AudioEvent unpack(uint64_t bits) {
    return {static_cast<uint32_t>(bits), static_cast<AudioEventKind>((bits >> 32) & 0xff),
            static_cast<uint8_t>((bits >> 40) & 0xff), static_cast<uint8_t>((bits >> 48) & 1)};
  }
  bool operator==(const AudioEvent&) const = default;
};

// A role waiting for the next open: the origin and the event to report when it opens.
struct OpenRequest {
  EventOrigin origin = EventOrigin::Engine;
  AudioRole role = AudioRole::Microphone;
  AudioEventKind change = AudioEventKind::Opened;
  uint8_t detail = 0;
  bool operator==(const OpenRequest&) const = default;
};

}  // namespace tovrek::audio
