#pragma once
// Refusals of the real-time text stream. The media session above this layer
// turns them into its own errors; the sentences are the ones it shows.
#include <cstdint>
#include <string>

namespace tovrek::rtp {

// Why a set of text settings was refused.
struct TextSettingsError {
  enum class Kind : uint8_t {
    T140PayloadType,    // value: the payload type, above 127
    Interval,           // value: the interval in milliseconds, under 100
    RedPayloadType,     // value: the payload type, above 127
    SamePayloadTypes,   // value: the payload type both use
    RedundancyReach,    // value: interval in ms x generations, above 16383
    ZeroCps,
  };
  Kind kind = Kind::T140PayloadType;
  uint64_t value = 0;
  bool operator==(const TextSettingsError&) const = default;
};

std::string to_string(const TextSettingsError& error);

// What the text operations of a call answer.
struct TextError {
  enum class Kind : uint8_t {
    NoText,          // the call has no text stream, or its settings were refused
    TextBufferFull,  // room: characters still free in the send queue
  };
  Kind kind = Kind::NoText;
  uint64_t room = 0;
  bool operator==(const TextError&) const = default;
};

std::string to_string(const TextError& error);

}  // namespace tovrek::rtp
