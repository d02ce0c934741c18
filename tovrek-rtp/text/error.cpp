/*
 * Turns each refusal of the text stream into the sentence shown for it, filling in the number
 * stored with the error.
 */
#include "tovrek-rtp/text/error.hpp"

#include <fmt/format.h>

namespace tovrek::rtp {

std::string to_string(const TextSettingsError& error) {
  using K = TextSettingsError::Kind;
  // There is no default case, so compilers that warn about unhandled enum values can point out a
  // kind added later.
  switch (error.kind) {
    case K::T140PayloadType:
      return fmt::format("the t140 payload type {} is above 127", error.value);
    case K::Interval:
      return fmt::format("the text buffering interval of {} ms is under 100 ms", error.value);
    case K::RedPayloadType:
      return fmt::format("the red payload type {} is above 127", error.value);
    case K::SamePayloadTypes:
      return fmt::format("the red and t140 payload types are both {}", error.value);
    case K::RedundancyReach:
      return fmt::format(
          "the text redundancy reaches back {} ms, beyond the 16383 ms of a redundant block's timestamp offset",
          error.value);
    case K::ZeroCps:
      return "the characters-per-second limit is 0";
  }
  // Reached if the kind holds a value outside the enum.
  return "unknown text settings error";
}

std::string to_string(const TextError& error) {
  switch (error.kind) {
    case TextError::Kind::NoText:
      return "the call negotiated no real-time text stream";
    case TextError::Kind::TextBufferFull:
      // room counts characters, as the queue limit does, not bytes.
      return fmt::format("the text does not fit: there is room for {} more characters unsent", error.room);
  }
  return "unknown text error";
}

}  // namespace tovrek::rtp
