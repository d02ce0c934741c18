/*
 * Writes the session's media enums, statistics, events and errors into a TextForm, through one
 * write_text_form overload for each type. Progress and media events hold a variant, so a visitor
 * with one call operator per alternative picks the layout. An error instead has a kind and a set
 * of payload members shared between kinds, so a switch decides which of them are written and under
 * what labels. The calls append to the form they are given, which makes their order the order of
 * the text.
 */
#include "tovrek/session/media_text.hpp"

#include "tovrek-core/sdp/sdp_text.hpp"
#include "tovrek-media/inband/progress_text.hpp"
#include "tovrek-media/opus/opus_text.hpp"
#include "tovrek-nat/ice/full/error_text.hpp"
#include "tovrek-rtp/stats_text.hpp"

namespace tovrek::session {

void write_text_form(TextForm& f, Codec codec) { f.raw(to_string(codec)); }

void write_text_form(TextForm& f, DigitSource source) {
  // The array holds bare names, so only their position ties them to the enumerators; both must
  // keep the same order.
  write_variant_name(f, source, std::array<std::string_view, 3>{"Rtp", "Info", "InBand"});
}

void write_text_form(TextForm& f, FileErrorKind kind) {
  // The size is spelled out, so a name too many fails to compile, but one too few would leave an
  // empty name at the end without an error.
  static constexpr std::array<std::string_view, 19> kVariants = {
      "NotFound",        "PermissionDenied", "AlreadyExists", "IsADirectory",  "ReadOnlyFilesystem",
      "InvalidFilename", "InvalidInput",     "Interrupted",   "WriteZero",     "StorageFull",
      "QuotaExceeded",   "FileTooLarge",     "NotSeekable",   "UnexpectedEof", "InputOutput",
      "OutOfMemory",     "Unsupported",      "Other",         "Uncategorized"};
  write_variant_name(f, kind, kVariants);
}

// The statistics in their published order; the stream keeps only the agreed
// report interval of its feedback, so that stands where the agreement would.
void write_text_form(TextForm& f, const StreamStatistics& s) {
  // Labels are plain strings, independent of the members: `feedback` is written as
  // feedback_counts, and renaming a member leaves the text as it was.
  f.record("StreamStatistics")
      .field("codec", s.codec)
      .field("quality", s.quality)
      .field("round_trip", s.round_trip)
      .field("packets_sent", s.packets_sent)
      .field("octets_sent", s.octets_sent)
      .field("fec_recovered", s.fec_recovered)
      .field("silent_for", s.silent_for)
      .field("voip_metrics", s.voip_metrics)
      .field("trr_interval", s.trr_interval)
      .field("feedback_counts", s.feedback);
}

namespace {

// There is no catch-all operator, so a new alternative in ProgressEvent stops the build until it
// gets a form here. The visitor borrows the TextForm and lives only for one visit.
struct ProgressForm {
  TextForm& f;
  void operator()(const ProgressEvent::Tone& t) const { f.record("Tone").field("tone", t.tone).field("at", t.at); }
  void operator()(const ProgressEvent::SpecialInformation& s) const {
    // The event stores plain millisecond counts; converting them gives these the same Duration
    // type as `at`. The array's size of 3 also bounds the reads from durations_ms.
    std::array<Duration, 3> durations;
    for (size_t i = 0; i < durations.size(); ++i) durations[i] = Duration::from_millis(s.durations_ms[i]);
    f.record("SpecialInformation").field("frequencies", s.frequencies).field("durations", durations).field("at", s.at);
  }
  void operator()(const ProgressEvent::AnsweredBy& a) const {
    f.record("AnsweredBy")
        .field("verdict", a.verdict)
        .field("reason", a.reason)
        .field("after", a.after)
        .field("initial_silence", a.initial_silence)
        .field("greeting", a.greeting)
        .field("words", a.words);
  }
  void operator()(const ProgressEvent::Beep& b) const {
    f.record("Beep").field("frequency_hz", b.frequency_hz).field("ended", b.ended).field("length", b.length);
  }
};

// Uses three shapes: a record where the payload has named fields, a wrap where it is one value,
// such as the statistics of Ended, and the bare name for Unjoined. As with ProgressForm, each
// alternative needs its own operator.
struct EventForm {
  TextForm& f;
  void operator()(const MediaEvent::Started& e) const {
    f.record("Started").field("codec", e.codec).field("direction", e.direction);
  }
  void operator()(const MediaEvent::Changed& e) const {
    f.record("Changed").field("codec", e.codec).field("direction", e.direction);
  }
  void operator()(const MediaEvent::Stalled& e) const { f.record("Stalled").field("silent_for", e.silent_for); }
  void operator()(const MediaEvent::Resumed& e) const { f.record("Resumed").field("silent_for", e.silent_for); }
  void operator()(const MediaEvent::Ended& e) const { f.wrap("Ended", e.statistics); }
  void operator()(const MediaEvent::QualityReportSent& e) const { f.record("QualityReportSent").field("ok", e.ok); }
  void operator()(const MediaEvent::DigitReceived& e) const {
    f.record("DigitReceived")
        .field("digit", e.digit)
        .field("event", e.event)
        .field("held", e.held)
        .field("source", e.source);
  }
  void operator()(const MediaEvent::Progress& e) const { f.wrap("Progress", e.progress); }
  void operator()(const MediaEvent::Secured& e) const {
    f.record("Secured").field("suite", e.suite).field("peer", e.peer);
  }
  void operator()(const MediaEvent::PathChosen& e) const {
    f.record("PathChosen").field("local", e.local).field("remote", e.remote);
  }
  void operator()(const MediaEvent::Failed& e) const { f.wrap("Failed", e.error); }
  void operator()(const MediaEvent::RecordingStopped& e) const {
    f.record("RecordingStopped").field("reason", e.reason).field("written", e.written);
  }
  void operator()(const MediaEvent::Unjoined&) const { f.raw("Unjoined"); }
  void operator()(const MediaEvent::TextReceived& e) const {
    f.record("TextReceived").field("text", e.text).field("missing", e.missing);
  }
};

}  // namespace

// std::visit throws std::bad_variant_access if the variant has lost its value, so this call can
// throw before anything is written.
void write_text_form(TextForm& f, const ProgressEvent& p) { std::visit(ProgressForm{f}, p.value); }

void write_text_form(TextForm& f, const MediaEvent& e) { std::visit(EventForm{f}, e.value); }

// The payload each kind carries, by the names its sentence gives them.
void write_text_form(TextForm& f, const MediaError& e) {
  using K = MediaError::Kind;
  auto name = media_error_name(e.kind);
  // Keeps the low 32 bits of a wider number: 48000 stays 48000, but 4294967296 would be written as
  // 0.
  auto u32 = [](uint64_t v) { return static_cast<uint32_t>(v); };
  // The kind gives `first`, `second`, `text`, `asked` and `bound` their meaning, so each case must
  // read the members that its kind fills.
  switch (e.kind) {
    case K::UnsupportedCodec:
      f.record(name).field("name", e.text);
      return;
    case K::BadFrameLength:
      f.record(name).field("millis", u32(e.first));
      return;
    case K::UnknownPayload:
      // The payload type is narrowed to eight bits, so a value of 256 or more would wrap: 300
      // would be written as 44.
      f.record(name).field("payload", static_cast<uint8_t>(e.first)).field("encoding", e.text);
      return;
    case K::PacketTooLong:
      f.record(name).field("need", e.first).field("got", e.second);
      return;
    case K::RenderDelayTooLong:
    case K::DigitTooLong:
      f.record(name).field("asked", e.asked).field("most", e.bound);
      return;
    case K::DigitTooShort:
      // `bound` is a lower limit here and an upper one in the case above; only the label, least or
      // most, tells a reader which.
      f.record(name).field("asked", e.asked).field("least", e.bound);
      return;
    case K::UnknownDigit:
      f.record(name).field("key", e.key);
      return;
    case K::RecordingRate:
    case K::ApplicationRate:
      f.record(name).field("hertz", u32(e.first));
      return;
    case K::RecordingBitrate:
      f.record(name).field("bits_per_second", u32(e.first));
      return;
    // The media side keeps only the agent's sentence, so that is what it wraps.
    case K::ConsentTone:
    case K::Signalling:
      f.wrap(name, e.text);
      return;
    case K::ConferenceFull:
      f.record(name).field("capacity", e.first);
      return;
    case K::ConferenceIncompatible:
      // Only the rate is narrowed; the frame size is written at its full width.
      f.record(name).field("hertz", u32(e.first)).field("frame_samples", e.second);
      return;
    case K::LocalFrame:
      f.record(name).field("expected", e.first).field("given", e.second);
      return;
    case K::TextBufferFull:
      f.record(name).field("room", e.first);
      return;
    case K::Description:
    case K::Ice:
    case K::Codec:
    case K::Recording:
      // The parentheses are written by hand because the cause is a variant whose type is known
      // only inside the visit. With no cause set, the result is the name followed by "()".
      f.raw(name).raw("(");
      std::visit(
          [&f](const auto& cause) {
            // The test has to be `if constexpr`: the branch is then discarded for std::monostate,
            // so f.value need not accept that type.
            if constexpr (!std::is_same_v<std::decay_t<decltype(cause)>, std::monostate>) f.value(cause);
          },
          e.cause);
      f.raw(")");
      return;
    default:
      // Kinds without a case, such as NoCodecs and NoSrtpSuite, are written as the name alone. A
      // new kind with a payload would also land here and lose it, so it needs a case of its own.
      f.raw(name);
  }
}

}  // namespace tovrek::session
