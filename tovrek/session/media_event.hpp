#pragma once
// What a call's media tells the host without being asked.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "tovrek-base/net.hpp"
#include "tovrek-base/time.hpp"
#include "tovrek-core/sdp/model.hpp"
#include "tovrek-core/sdp/srtp_suite.hpp"
#include "tovrek-media/inband/activity.hpp"
#include "tovrek-media/inband/progress.hpp"
#include "tovrek/session/codec.hpp"
#include "tovrek/session/media_error.hpp"
#include "tovrek/session/statistics.hpp"

namespace tovrek::session {

using core::sdp::Direction;

enum class DigitSource : uint8_t { Rtp, Info, InBand };

// What the in-band analysis of received audio heard; times count on the call's analysis clock.
struct ProgressEvent {
  struct Tone {
    media::Tone tone;
    Duration at;
    bool operator==(const Tone&) const = default;
  };
  struct SpecialInformation {
    std::array<double, 3> frequencies{};
    std::array<uint32_t, 3> durations_ms{};
    Duration at;
    bool operator==(const SpecialInformation&) const = default;
  };
  struct AnsweredBy {
    media::AmdVerdict::Verdict verdict = media::AmdVerdict::Verdict::NotSure;
    media::AmdVerdict::Reason reason = media::AmdVerdict::Reason::Timeout;
    Duration after;
    Duration initial_silence;
    Duration greeting;
    uint32_t words = 0;
    bool operator==(const AnsweredBy&) const = default;
  };
  struct Beep {
    uint32_t frequency_hz = 0;
    Duration ended;  // from the answer to the beep's end
    Duration length;
    bool operator==(const Beep&) const = default;
  };
  std::variant<Tone, SpecialInformation, AnsweredBy, Beep> value;
  bool operator==(const ProgressEvent&) const = default;
};

struct MediaEvent {
  struct Started {
    Codec codec;
    Direction direction;
  };
  struct Changed {
    Codec codec;
    Direction direction;
  };
  struct Stalled {
    Duration silent_for;
  };
  struct Resumed {
    Duration silent_for;
  };
  struct Ended {
    StreamStatistics statistics;
  };
  struct QualityReportSent {
    bool ok = false;
  };
  struct DigitReceived {
    std::optional<char32_t> digit;  // none for an event no keypad has (16 and up)
    uint8_t event = 0;
    std::optional<Duration> held;
    DigitSource source = DigitSource::Rtp;
  };
  struct Progress {
    ProgressEvent progress;
  };
  struct Secured {
    core::SrtpSuite suite;
    std::optional<SocketAddress> peer;
  };
  struct PathChosen {
    SocketAddress local;
    SocketAddress remote;
  };
  struct Failed {
    MediaError error;
  };
  struct RecordingStopped {
    MediaError reason;
    Duration written;
  };
  struct Unjoined {};
  struct TextReceived {
    std::string text;
    uint32_t missing = 0;
  };

  std::variant<Started, Changed, Stalled, Resumed, Ended, QualityReportSent, DigitReceived, Progress, Secured,
               PathChosen, Failed, RecordingStopped, Unjoined, TextReceived>
      value;
};

// The variant's name, which the event log prints.
std::string_view media_event_name(const MediaEvent& event);

// The keypad character of an RFC 4733 event code, none from 16 on.
std::optional<char32_t> dtmf_event_digit(uint8_t code);

}  // namespace tovrek::session
