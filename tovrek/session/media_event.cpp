/*
 * Names an event from its variant index and a digit from its event code, each by position in a
 * fixed table.
 */
#include "tovrek/session/media_event.hpp"

namespace tovrek::session {

// The names follow the variant's alternatives, so the two lists must change together.
std::string_view media_event_name(const MediaEvent& event) {
  constexpr std::array<std::string_view, 14> kNames{
      "Started",       "Changed",      "Stalled", "Resumed",    "Ended",  "QualityReportSent",
      "DigitReceived", "Progress",     "Secured", "PathChosen", "Failed", "RecordingStopped",
      "Unjoined",      "TextReceived",
  };
  return kNames.at(event.value.index());
}

// Code 10 gives '*', 11 '#' and 15 'D'.
std::optional<char32_t> dtmf_event_digit(uint8_t code) {
  constexpr std::u32string_view kKeys = U"0123456789*#ABCD";
  if (code >= kKeys.size()) return std::nullopt;
  return kKeys[code];
}

}  // namespace tovrek::session
