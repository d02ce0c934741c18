// A call's media events as the host's media kinds (17, 19, 21 to 26, 32,
// 33, 37, 38, 48, 49 and 51).
#include <cmath>
#include <limits>
#include <variant>

#include "tovrek-ffi/events/event_converters.hpp"
#include "tovrek-ffi/events/event_numbers.hpp"
#include "tovrek-ffi/events/stream_stats.hpp"
#include "tovrek/session/dtls_setup.hpp"

namespace tovrek::ffi {
namespace {

using session::MediaEvent;
using MediaErrorKind = session::MediaError::Kind;

// Folds the session's many error kinds into the few classes the host sees. A kind with no case of
// its own lands in TOVREK_MEDIA_FAULT_OTHER, so a newly added kind compiles without complaint and
// reaches the host as that until it gets a case here.
TovrekMediaFault media_fault_class(const session::MediaError& error) {
  switch (error.kind) {
    case MediaErrorKind::UnsupportedCodec:
    case MediaErrorKind::UnknownPayload:
      return TOVREK_MEDIA_FAULT_UNSUPPORTED_CODEC;
    case MediaErrorKind::NoCommonCodec:
      return TOVREK_MEDIA_FAULT_NO_COMMON_CODEC;
    case MediaErrorKind::Description: {
      // get_if gives null when the cause holds some other type, and such an error stays a plain
      // description fault. An SdpError of kind NoCodec joins NoCommonCodec, so the host sees one
      // class for both.
      const auto* sdp = std::get_if<core::sdp::SdpError>(&error.cause);
      return sdp && sdp->kind == core::sdp::SdpErrorKind::NoCodec ? TOVREK_MEDIA_FAULT_NO_COMMON_CODEC
                                                                   : TOVREK_MEDIA_FAULT_DESCRIPTION;
    }
    case MediaErrorKind::StreamRefused:
      return TOVREK_MEDIA_FAULT_STREAM_REFUSED;
    case MediaErrorKind::NoDescription:
      return TOVREK_MEDIA_FAULT_NO_DESCRIPTION;
    case MediaErrorKind::Recording:
    case MediaErrorKind::NotRecording:
    case MediaErrorKind::AlreadyRecording:
    case MediaErrorKind::RecordingRate:
    case MediaErrorKind::RecordingBitrate:
      return TOVREK_MEDIA_FAULT_RECORDING;
    case MediaErrorKind::Codec:
      return TOVREK_MEDIA_FAULT_CODEC;
    case MediaErrorKind::Ice:
    case MediaErrorKind::IceRequired:
    case MediaErrorKind::IceNeedsRtcpMux:
    case MediaErrorKind::IcePathLost:
      return TOVREK_MEDIA_FAULT_ICE;
    case MediaErrorKind::SrtpRequired:
      return TOVREK_MEDIA_FAULT_SRTP_REQUIRED;
    default:
      return TOVREK_MEDIA_FAULT_OTHER;
  }
}

// Nearest whole hertz, halves away from zero, within 0..2^32-1.
uint32_t whole_hertz(double hz) {
  double rounded = std::round(hz);
  // Written as a negated comparison so that NaN, which fails every ordering test, also ends as 0
  // and never reaches the cast. 0.4 rounds to 0 and stops here; 0.5 rounds to 1 and goes on.
  if (!(rounded > 0)) return 0;
  // Infinity and values too large for the result are caught before the cast, because converting an
  // out-of-range double to an integer is undefined behaviour.
  if (rounded >= static_cast<double>(std::numeric_limits<uint32_t>::max())) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(rounded);
}

// Asks the stack for the call's current encryption instead of reading it from the media event.
// With no report, or an empty one, the four members keep the values they came with.
void fill_media_encryption(TovrekMediaEvent& m, EventConversion& cx, uint32_t call) {
  auto report = cx.inner().stack.encryption_report(call);
  if (!report || report->empty()) return;
  // Only the first stream of the report is told; a call with more streams has the others left out.
  const session::StreamEncryption& stream = report->front();
  // kNoSuite is tested before the shift by one, which keeps 0 free to mean no suite: internal
  // suite 0 becomes 1, the same numbering suite_number gives.
  m.suite = stream.suite == session::StreamEncryption::kNoSuite ? 0 : uint32_t{stream.suite} + 1;
  // Internal SDES, DTLS-SRTP, none; the host's none 0, SDES 1, DTLS-SRTP 2.
  m.key_exchange = (uint32_t{stream.key_exchange} + 1) % 3;
  m.encrypted = stream.encrypted;
  m.authenticated = stream.authenticated;
}

// Which members of `p` are filled depends on the alternative held, so `what` tells the host which
// ones to read. at_ms is set in each branch, but from a different moment.
void fill_progress_event(TovrekProgressEvent& p, const session::ProgressEvent& progress) {
  using PE = session::ProgressEvent;
  if (const auto* tone = std::get_if<PE::Tone>(&progress.value)) {
    p.what = TOVREK_PROGRESS_WHAT_TONE;
    // Shifted by one, so the first internal tone is 1 and 0 stays distinct from every tone; the
    // verdict and reason below are shifted the same way.
    p.tone = static_cast<uint32_t>(tone->tone) + 1;
    p.at_ms = event_millis(tone->at);
  } else if (const auto* sit = std::get_if<PE::SpecialInformation>(&progress.value)) {
    p.what = TOVREK_PROGRESS_WHAT_SIT;
    p.tone = TOVREK_PROGRESS_TONE_SPECIAL_INFORMATION;
    // The three measured frequencies are fractional and are rounded one by one, while the
    // durations are already milliseconds and are copied unchanged.
    p.sit_hz_1 = whole_hertz(sit->frequencies[0]);
    p.sit_hz_2 = whole_hertz(sit->frequencies[1]);
    p.sit_hz_3 = whole_hertz(sit->frequencies[2]);
    p.sit_ms_1 = sit->durations_ms[0];
    p.sit_ms_2 = sit->durations_ms[1];
    p.sit_ms_3 = sit->durations_ms[2];
    p.at_ms = event_millis(sit->at);
  } else if (const auto* answered = std::get_if<PE::AnsweredBy>(&progress.value)) {
    p.what = TOVREK_PROGRESS_WHAT_ANSWERED_BY;
    p.verdict = static_cast<uint32_t>(answered->verdict) + 1;
    p.reason = static_cast<uint32_t>(answered->reason) + 1;
    p.at_ms = event_millis(answered->after);
    p.initial_silence_ms = event_millis(answered->initial_silence);
    p.greeting_ms = event_millis(answered->greeting);
    p.words = answered->words;
  } else if (const auto* beep = std::get_if<PE::Beep>(&progress.value)) {
    p.what = TOVREK_PROGRESS_WHAT_BEEP;
    p.frequency_hz = beep->frequency_hz;
    p.length_ms = event_millis(beep->length);
    // For a beep this is the moment it ended, not the moment it began; length_ms tells how long it
    // had lasted by then.
    p.at_ms = event_millis(beep->ended);
  }
}

// The text must be in the entry before `m` is pointed at it. An entry has a single text buffer, so
// a second call on the same entry would free the text the first one's pointers refer to.
void set_media_error_text(OutboxEntry& entry, TovrekMediaEvent& m, const session::MediaError& error) {
  m.fault = media_fault_class(error);
  entry.text = event_text_buffer(to_string(error));
  set_event_text(m.reason, m.reason_len, *entry.text);
}

}  // namespace

// Takes the event by value so that the visitor can move the received text out of it. The returned
// entry may be moved on into the outbox: the event's pointers lead to heap buffers held by the
// entry, not into the entry itself.
OutboxEntry convert_media_event(EventConversion& cx, uint32_t call, MediaEvent event) {
  OutboxEntry entry;
  entry.event = cx.base_event(0);
  entry.event.call = cx.call_handle(call);
  TovrekEvent& e = entry.event;
  TovrekMediaEvent& m = e.payload.media;
  std::visit(
      [&](auto& v) {
        using T = std::decay_t<decltype(v)>;
        // Both alternatives carry the same members and differ only in the kind. if constexpr drops
        // the branches that don't match each alternative's type, which lets every branch name
        // members the other alternatives lack.
        if constexpr (std::is_same_v<T, MediaEvent::Started> || std::is_same_v<T, MediaEvent::Changed>) {
          e.kind = std::is_same_v<T, MediaEvent::Started> ? TOVREK_EVENT_KIND_MEDIA_STARTED
                                                          : TOVREK_EVENT_KIND_MEDIA_CHANGED;
          m.codec = codec_number(v.codec);
          m.direction = direction_number(v.direction);
          fill_media_encryption(m, cx, call);
        } else if constexpr (std::is_same_v<T, MediaEvent::Stalled>) {
          e.kind = TOVREK_EVENT_KIND_MEDIA_STALLED;
          m.silent_for_ms = event_millis(v.silent_for);
        } else if constexpr (std::is_same_v<T, MediaEvent::Resumed>) {
          e.kind = TOVREK_EVENT_KIND_MEDIA_RESUMED;
          m.silent_for_ms = event_millis(v.silent_for);
        } else if constexpr (std::is_same_v<T, MediaEvent::Ended>) {
          e.kind = TOVREK_EVENT_KIND_MEDIA_STATISTICS;
          // The statistics live in a shared object because the event carries just a raw pointer to
          // them. codec and that pointer are read before the move into `records`, since `stats` is
          // null afterwards; the record then keeps the object alive as long as the entry.
          auto stats = std::make_shared<const TovrekStreamStats>(fill_stream_stats(v.statistics));
          m.codec = stats->codec;
          m.statistics = stats.get();
          entry.records[1] = std::move(stats);
        } else if constexpr (std::is_same_v<T, MediaEvent::QualityReportSent>) {
          e.kind = TOVREK_EVENT_KIND_QUALITY_REPORT_SENT;
          m.quality_report_sent = v.ok ? 1 : 0;
        } else if constexpr (std::is_same_v<T, MediaEvent::DigitReceived>) {
          // Digits heard in the audio get a kind of their own, and every other source shares
          // DIGIT_RECEIVED; `source` still tells those apart.
          e.kind = v.source == session::DigitSource::InBand ? TOVREK_EVENT_KIND_IN_BAND_DIGIT
                                                           : TOVREK_EVENT_KIND_DIGIT_RECEIVED;
          // An event code that maps to no digit gives 0 here, and the host can still read the code
          // itself from event_code.
          m.digit = v.digit ? static_cast<uint32_t>(*v.digit) : 0;
          m.event_code = v.event;
          m.held_ms = event_millis(v.held);
          m.source = static_cast<uint32_t>(v.source);
        } else if constexpr (std::is_same_v<T, MediaEvent::Progress>) {
          e.kind = TOVREK_EVENT_KIND_PROGRESS_DETECTED;
          fill_progress_event(e.payload.progress, v.progress);
        } else if constexpr (std::is_same_v<T, MediaEvent::Secured>) {
          e.kind = TOVREK_EVENT_KIND_MEDIA_SECURED;
          // Called first because it writes `suite` too. The suite carried by the event then
          // replaces the one from the report, and stands even when the stack has no report.
          fill_media_encryption(m, cx, call);
          m.suite = suite_number(v.suite);
        } else if constexpr (std::is_same_v<T, MediaEvent::PathChosen>) {
          e.kind = TOVREK_EVENT_KIND_MEDIA_PATH_CHOSEN;
        } else if constexpr (std::is_same_v<T, MediaEvent::Failed>) {
          e.kind = TOVREK_EVENT_KIND_MEDIA_FAILED;
          set_media_error_text(entry, m, v.error);
        } else if constexpr (std::is_same_v<T, MediaEvent::RecordingStopped>) {
          e.kind = TOVREK_EVENT_KIND_RECORDING_STOPPED;
          m.recorded_ms = event_millis(v.written);
          // Every recording stop carries its reason as a media error, so `fault` is set here as
          // well as the text.
          set_media_error_text(entry, m, v.reason);
        } else if constexpr (std::is_same_v<T, MediaEvent::Unjoined>) {
          e.kind = TOVREK_EVENT_KIND_MEDIA_UNJOINED;
        } else if constexpr (std::is_same_v<T, MediaEvent::TextReceived>) {
          e.kind = TOVREK_EVENT_KIND_TEXT_RECEIVED;
          // Moves the text into the entry's buffer; the pointer and length are taken from that
          // buffer afterwards, not from the emptied event.
          entry.text = event_text_buffer(std::move(v.text));
          set_event_text(e.payload.text.text, e.payload.text.text_len, *entry.text);
          e.payload.text.missing = v.missing;
        }
      },
      event.value);
  return entry;
}

}  // namespace tovrek::ffi
