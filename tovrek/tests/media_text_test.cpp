// Text forms of media events, statistics and refusals.
#include "tovrek/session/media_text.hpp"

#include <gtest/gtest.h>

namespace tovrek::engine {

using session::Codec;
using session::MediaError;
using session::MediaEvent;
using session::ProgressEvent;

namespace {

TEST(MediaText, CodecsHaveAVariantNameAndADisplayName) {
  struct Case {
    Codec codec;
    const char* form;
    const char* display;
  };
  // The two names are separate on purpose: text_form follows the enumerator, while display_name
  // carries the encoding's own spelling, such as lower-case opus. Both L16 codecs share an
  // encoding name, so the sample rate tells them apart.
  const Case cases[] = {
      {Codec::Pcmu, "Pcmu", "PCMU"},
      {Codec::Pcma, "Pcma", "PCMA"},
      {Codec::G722, "G722", "G722"},
      {Codec::G729, "G729", "G729"},
      {Codec::Opus, "Opus", "opus"},
      {Codec::L16Narrowband, "L16Narrowband", "L16/8000"},
      {Codec::L16Wideband, "L16Wideband", "L16/16000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_form(c.codec), c.form);
    EXPECT_EQ(session::codec_info(c.codec).display_name, c.display);
  }
}

TEST(MediaText, EventsPrintTheirKindFirst) {
  struct Case {
    MediaEvent event;
    std::string form;
  };
  // The cases fix the printing rules. An empty optional is None and a filled one Some(...),
  // although Progress, Failed and similar wrappers show their content in plain brackets. Durations
  // take the largest unit that suits them, so 1500 ms is 1.5s, yet 61 s stays 61s and is not split
  // into minutes. Quotes inside text are escaped, an IPv6 address keeps its square brackets, and
  // an event with no fields, such as Unjoined, prints its bare name.
  const std::vector<Case> cases = {
      {{MediaEvent::Started{Codec::Opus, session::Direction::SendRecv}},
       "Started { codec: Opus, direction: SendRecv }"},
      {{MediaEvent::Stalled{Duration::from_millis(1500)}}, "Stalled { silent_for: 1.5s }"},
      {{MediaEvent::QualityReportSent{true}}, "QualityReportSent { ok: true }"},
      {{MediaEvent::DigitReceived{std::nullopt, 16, std::nullopt, session::DigitSource::Rtp}},
       "DigitReceived { digit: None, event: 16, held: None, source: Rtp }"},
      {{MediaEvent::DigitReceived{U'#', 11, Duration::from_millis(120), session::DigitSource::InBand}},
       "DigitReceived { digit: Some('#'), event: 11, held: Some(120ms), source: InBand }"},
      {{MediaEvent::Progress{ProgressEvent{ProgressEvent::Tone{media::Tone::Busy, Duration::from_secs(2)}}}},
       "Progress(Tone { tone: Busy, at: 2s })"},
      {{MediaEvent::Progress{ProgressEvent{
           ProgressEvent::SpecialInformation{{913.8, 1370.6, 1776.7}, {274, 274, 380}, Duration::from_millis(20)}}}},
       "Progress(SpecialInformation { frequencies: [913.8, 1370.6, 1776.7], durations: [274ms, 274ms, 380ms], at: "
       "20ms })"},
      {{MediaEvent::Secured{core::SrtpSuite::AeadAes128Gcm, std::nullopt}},
       "Secured { suite: AeadAes128Gcm, peer: None }"},
      {{MediaEvent::PathChosen{*SocketAddress::parse("192.0.2.1:4000"), *SocketAddress::parse("[2001:db8::1]:5000")}},
       "PathChosen { local: 192.0.2.1:4000, remote: [2001:db8::1]:5000 }"},
      {{MediaEvent::Failed{MediaError::of(MediaError::Kind::NoSuchCall)}}, "Failed(NoSuchCall)"},
      {{MediaEvent::RecordingStopped{MediaError::recording(session::FileErrorKind::StorageFull),
                                     Duration::from_secs(61)}},
       "RecordingStopped { reason: Recording(StorageFull), written: 61s }"},
      {{MediaEvent::Unjoined{}}, "Unjoined"},
      {{MediaEvent::TextReceived{"hi \"there\"", 2}}, "TextReceived { text: \"hi \\\"there\\\"\", missing: 2 }"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_form(c.event), c.form);
    // The kind cut from the expected text must equal media_event_name, so the printed form and the
    // separately kept name cannot drift apart when an event is added or renamed here.
    EXPECT_EQ(kind_name_of(c.form), session::media_event_name(c.event));
  }
}

TEST(MediaText, EndedPrintsTheWholeStatistics) {
  // A few fields get values that stand out and the rest keep their defaults, so the output also
  // shows how unset figures print: None for an absent optional, 0ns for a zero duration. 0.5 is
  // exact in binary and prints without a tail of digits.
  session::StreamStatistics s;
  s.codec = Codec::Pcmu;
  s.quality.loss_rate = 0.5f;
  s.packets_sent = 250;
  MediaEvent ended{MediaEvent::Ended{s}};
  std::string form = text_form(ended);
  EXPECT_EQ(kind_name_of(form), "Ended");
  // Searching backwards from position 0 can match only at the very start, so this is a test for a
  // prefix. The text is checked as a head, a middle and an end; fields between those pieces can
  // change without touching this test.
  EXPECT_EQ(form.rfind("Ended(StreamStatistics { codec: Pcmu, quality: Quality { received: 0,", 0), 0u) << form;
  EXPECT_NE(form.find("loss_rate: 0.5 }, round_trip: None, packets_sent: 250, octets_sent: 0, fec_recovered: 0, "
                      "silent_for: 0ns, voip_metrics: None, trr_interval: None, feedback_counts: FeedbackCounts {"),
            std::string::npos)
      << form;
  // The brace closes StreamStatistics and the bracket closes Ended, which shows that nothing is
  // cut off after the feedback counts.
  EXPECT_EQ(form.substr(form.size() - 2), "})");
}

TEST(MediaText, ErrorsNameTheirFiguresAndCauses) {
  struct Case {
    MediaError error;
    const char* form;
  };
  // The order of a factory's arguments need not be the order printed: unknown_payload takes the
  // encoding first, but the payload number comes first in the text. An error from another layer
  // prints inside the name of its wrapper, as in Ice(TooMany) or Codec(...), and keeps its own
  // figures. Strings get double quotes and a single key single quotes.
  const Case cases[] = {
      {MediaError::unsupported_codec("speex"), "UnsupportedCodec { name: \"speex\" }"},
      {MediaError::unknown_payload("iLBC", 97), "UnknownPayload { payload: 97, encoding: \"iLBC\" }"},
      {MediaError::packet_too_long(200, 160), "PacketTooLong { need: 200, got: 160 }"},
      {MediaError::digit_too_short(Duration::from_millis(20), Duration::from_millis(40)),
       "DigitTooShort { asked: 20ms, least: 40ms }"},
      {MediaError::unknown_digit(U'x'), "UnknownDigit { key: 'x' }"},
      {MediaError::ice(nat::IceError::TooMany), "Ice(TooMany)"},
      {MediaError::codec(media::OpusError::of(media::OpusError::Kind::UnsupportedRate, 11025)),
       "Codec(UnsupportedRate { hertz: 11025 })"},
      {MediaError::description(core::sdp::SdpError::in_stream(core::sdp::SdpErrorKind::NoCodec, 0)),
       "Description(NoCodec { stream: 0 })"},
      {MediaError::conference_incompatible(11025, 441), "ConferenceIncompatible { hertz: 11025, frame_samples: 441 }"},
      {MediaError::consent_tone("no tone"), "ConsentTone(\"no tone\")"},
      {MediaError::of(MediaError::Kind::TooManyDigits), "TooManyDigits"},
  };
  // A failure shows both texts, so the cases need no label of their own.
  for (const auto& c : cases) EXPECT_EQ(text_form(c.error), c.form);
}

}  // namespace
}  // namespace tovrek::engine
