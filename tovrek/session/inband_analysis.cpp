/*
 * Feeds the far end's received audio to the tone, answer and beep detectors and turns their
 * reports into media events. analyse_received takes each frame through conversion, the detectors,
 * the clock and the queue of waiting digits, in that order; the other public functions build,
 * replace or drop detectors between frames. Detectors count samples from their own start, so a
 * stored origin is added to place a report on the shared analysis clock. While the detectors run,
 * that clock still stands at the first sample of the frame.
 */
#include "tovrek/session/inband_analysis.hpp"

#include <algorithm>

#include "tovrek/session/media_session.hpp"
#include "tovrek/session/pipeline_taps.hpp"

namespace tovrek::session {
namespace {

constexpr Duration kHeldDigitDelay = Duration::from_millis(250);
constexpr Duration kSameKeySlack = Duration::from_millis(60);
// Indexed by the detector's digit number: 10 is '*', 11 is '#', and 12 to 15 are 'A' to 'D'. The
// sixteen entries match the 0x0f mask in heard_digit, so a lookup stays inside them.
constexpr char32_t kKeypad[] = U"0123456789*#ABCD";

void raise_progress(MediaSession& s, ProgressEvent progress) {
  s.events.push(MediaEvent{MediaEvent::Progress{std::move(progress)}});
}

bool dtmf_wanted(DtmfDetection mode, bool events_agreed) {
  return mode == DtmfDetection::Always || (mode == DtmfDetection::Automatic && !events_agreed);
}

// The DTMF detector is kept or built as the mode asks, else dropped with any
// digit it was timing.
void follow_dtmf_mode(InbandAnalysis& a, const AnalysisClock& clock, bool events_agreed) {
  a.hold_reports = events_agreed;
  if (!dtmf_wanted(a.mode, events_agreed)) {
    a.dtmf.reset();
  } else if (!a.dtmf) {
    a.dtmf = std::make_unique<media::DtmfDetector>(clock.wideband);
    // The new detector counts from zero while the clock is already running. If it is built at
    // clock sample 16000, a digit starting at its sample 800 is placed at 16800.
    a.dtmf_origin = clock.samples;
  }
}

bool analysis_idle(const InbandAnalysis& a) {
  return !a.dtmf && !a.progress_detector && !a.answer_detector && !a.beep_detector;
}

media::ProgressDetector progress_detector_for(const ProgressConfig& config, bool wideband) {
  media::ToneDetectorConfig tones = config.tones;
  // tone_cycles replaces whatever cycles value config.tones carried; 0 becomes 1 and 9 becomes 4.
  tones.cycles = std::clamp<uint32_t>(config.tone_cycles, 1, 4);
  return media::ProgressDetector(wideband, media::region_table(config.region), tones);
}

// The frame at the analysis rate; empty when it cannot be converted.
std::span<const int16_t> analysis_input(InbandAnalysis& a, std::span<const int16_t> frame) {
  if (!a.resampler) return frame;
  // The division rounds down, so one sample is added: 960 samples from 48000 to 16000 need 320 and
  // get room for 321. The buffer only grows, which is why the result is cut to the count actually
  // made. That span is overwritten by the next conversion.
  const size_t room = frame.size() * a.resampler->rate_out() / std::max<uint32_t>(a.resampler->rate_in(), 1) + 1;
  if (a.input.size() < room) a.input.resize(room, 0);
  auto made = a.resampler->process(frame, a.input);
  if (!made) return {};
  return std::span<const int16_t>(a.input).first(*made);
}

// An ended in-band digit: dropped when the same key came as a telephone
// event over (about) the same span, else queued until it is due.
void heard_digit(MediaSession& s, const media::DtmfEvent& e) {
  DigitSuppression& d = s.signals.suppression;
  const InbandAnalysis& a = s.signals.inband;
  InbandDetection heard;
  heard.digit = kKeypad[e.digit & 0x0f];
  heard.start = d.analysis.at(a.dtmf_origin + e.start);
  heard.end = d.analysis.at(a.dtmf_origin + e.end);
  for (size_t i = 0; i < d.rtp_digits.size(); ++i) {
    const RtpDigit& rtp = d.rtp_digits[i];
    // The spans match when they overlap or lie at most 60 ms apart. A telephone event over 1000 to
    // 1100 ms drops an in-band digit over 1150 to 1230 ms, because 1100 + 60 reaches 1150; one
    // starting at 1161 ms is kept.
    if (rtp.digit == heard.digit && rtp.start <= heard.end + kSameKeySlack && rtp.end + kSameKeySlack >= heard.start)
      return;
  }
  // A digit ending at 1000 ms is due at 1250 ms when telephone events were agreed, and at 1000 ms
  // otherwise.
  heard.due = a.hold_reports ? heard.end + kHeldDigitDelay : heard.end;
  d.pending_inband.push_back(heard);
}

void listen_dtmf(MediaSession& s, std::span<const int16_t> input) {
  InbandAnalysis& a = s.signals.inband;
  if (!a.dtmf) return;
  a.dtmf_events.clear();
  a.dtmf->push(input, a.dtmf_events);
  for (const media::DtmfEvent& e : a.dtmf_events)
    if (e.kind == media::DtmfEvent::Kind::DigitEnded) heard_digit(s, e);
}

void listen_progress(MediaSession& s, std::span<const int16_t> input) {
  InbandAnalysis& a = s.signals.inband;
  if (!a.progress_detector) return;
  a.progress_reports.clear();
  a.progress_detector->push(input, a.progress_reports);
  const AnalysisClock& clock = s.signals.suppression.analysis;
  for (const media::ProgressReport& report : a.progress_reports) {
    if (const auto* tone = std::get_if<media::ToneReport>(&report)) {
      raise_progress(s, ProgressEvent{ProgressEvent::Tone{tone->tone, clock.at(a.progress_origin + tone->at)}});
    } else {
      // Whatever is not a ToneReport is taken as special information, so a further alternative in
      // the variant would make std::get throw here.
      const auto& sit = std::get<media::SpecialInformationReport>(report);
      raise_progress(s, ProgressEvent{ProgressEvent::SpecialInformation{sit.frequencies_hz, sit.lengths_ms,
                                                                        clock.at(a.progress_origin + sit.at)}});
    }
  }
}

void listen_answer(MediaSession& s, std::span<const int16_t> input) {
  InbandAnalysis& a = s.signals.inband;
  if (!a.answer_detector) return;
  const auto verdict = a.answer_detector->push(input);
  if (!verdict) return;
  const AnalysisClock& clock = s.signals.suppression.analysis;
  ProgressEvent::AnsweredBy by;
  by.verdict = verdict->verdict;
  by.reason = verdict->reason;
  by.after = samples_duration(verdict->after, clock.rate());
  by.initial_silence = Duration::from_millis(verdict->initial_silence_ms);
  by.greeting = Duration::from_millis(verdict->greeting_ms);
  by.words = verdict->words;
  raise_progress(s, ProgressEvent{by});
  // The verdict is given once, and it also ends progress listening. Tones found in this same frame
  // were already raised, since listen_progress runs first.
  a.answer_detector.reset();
  a.progress_detector.reset();
  const ProgressConfig* config = a.progress_config ? &*a.progress_config : nullptr;
  if (verdict->verdict != media::AmdVerdict::Verdict::Machine || !config || !config->beep) return;
  media::BeepConfig beep;
  beep.beep_min_ms = config->beep_min_ms;
  beep.beep_max_ms = config->beep_max_ms;
  // The beep is listened for from the next frame on.
  const uint64_t origin = clock.samples + input.size();
  // The window is kept as a time on the clock, not a sample count: an answer at 10 s, a verdict 4
  // s later and a window of 30000 ms close it at 44 s.
  const Duration verdict_at = a.answer_instant.value_or(Duration{}) + by.after;
  a.beep_detector = std::make_unique<BeepListener>(
      BeepListener{media::BeepDetector(clock.wideband, beep), origin, verdict_at + Duration::from_millis(config->beep_window_ms)});
}

void listen_beep(MediaSession& s, std::span<const int16_t> input) {
  InbandAnalysis& a = s.signals.inband;
  if (!a.beep_detector) return;
  BeepListener& listener = *a.beep_detector;
  const AnalysisClock& clock = s.signals.suppression.analysis;
  // listen_answer may have just built this listener. With the clock at 16000 and a frame of 320
  // samples the origin is 16320, so this frame is skipped and the next one is the first heard.
  if (clock.samples < listener.origin) return;  // the frame of the verdict
  a.beeps.clear();
  listener.detector.push(input, a.beeps);
  if (!a.beeps.empty()) {
    const media::BeepReport& beep = a.beeps.front();
    ProgressEvent::Beep heard;
    heard.frequency_hz = beep.frequency_hz;
    // Given relative to the answer, not to the clock: a beep ending at 16 s after an answer at 10
    // s is reported as 6 s.
    heard.ended = clock.at(listener.origin + beep.end) - a.answer_instant.value_or(Duration{});
    heard.length = samples_duration(beep.end - beep.start, clock.rate());
    raise_progress(s, ProgressEvent{heard});
    a.beep_detector.reset();
    return;
  }
  // Checked after the push, so a beep reported in the frame that crosses the window's end still
  // counts. When the window closes without one, no event is raised.
  if (clock.at(clock.samples + input.size()) > listener.window_end) a.beep_detector.reset();
}

void raise_due_digits(MediaSession& s) {
  DigitSuppression& d = s.signals.suppression;
  if (d.pending_inband.empty()) return;
  const Duration now = d.analysis.reading();
  // Only the front is examined, so digits leave in the order they were queued, and one that is not
  // yet due holds back those behind it.
  while (!d.pending_inband.empty() && d.pending_inband.front().due <= now) {
    const InbandDetection heard = d.pending_inband.front();
    d.pending_inband.erase(d.pending_inband.begin());
    MediaEvent::DigitReceived digit;
    digit.digit = heard.digit;
    digit.event = dtmf_event_code(heard.digit).value_or(0);
    digit.held = heard.end - heard.start;
    digit.source = DigitSource::InBand;
    s.events.push(MediaEvent{digit});
  }
}

// Stops at the top instead of wrapping, as a wrapped count would send the clock back to its start.
void saturating_advance(uint64_t& samples, uint64_t by) { samples = samples > UINT64_MAX - by ? UINT64_MAX : samples + by; }

}  // namespace

void analyse_received(MediaSession& s, std::span<const int16_t> frame) {
  InbandAnalysis& a = s.signals.inband;
  AnalysisClock& clock = s.signals.suppression.analysis;
  if (analysis_idle(a)) {
    // Nothing listens, yet the clock runs: telephone events are placed on it.
    const uint64_t in = std::max<uint32_t>(a.codec_rate, 1);
    // Without a detector there is no need to convert, so only the converted length is worked out:
    // 960 samples from 48000 to 16000 advance the clock by 320.
    saturating_advance(clock.samples, a.resampler ? frame.size() * clock.rate() / in : frame.size());
    // Digits queued before the last detector was dropped still have to go out.
    raise_due_digits(s);
    return;
  }
  const std::span<const int16_t> input = analysis_input(a, frame);
  listen_dtmf(s, input);
  listen_progress(s, input);
  listen_answer(s, input);
  listen_beep(s, input);
  // Advancing earlier would shift the times that the listeners above work out. Raising digits must
  // come after it, so that a digit with no added delay can go out in the frame that ended it.
  saturating_advance(clock.samples, input.size());
  raise_due_digits(s);
}

void progress_detection_start(MediaSession& s, const ProgressConfig& config) {
  InbandAnalysis& a = s.signals.inband;
  a.progress_detector.reset();
  a.answer_detector.reset();
  a.beep_detector.reset();
  // Forgetting the answer lets progress_call_answered act again after detection is rearmed. The
  // DTMF detector and its queued digits are left alone.
  a.answer_instant.reset();
  if (!config.listen) {
    a.progress_config.reset();
    return;
  }
  a.progress_config = config;
  a.progress_detector =
      std::make_unique<media::ProgressDetector>(progress_detector_for(config, s.signals.suppression.analysis.wideband));
  a.progress_origin = s.signals.suppression.analysis.samples;
}

void progress_call_answered(MediaSession& s) {
  InbandAnalysis& a = s.signals.inband;
  // If detection was not armed, the answer's moment is not kept, and arming later does not recover
  // it.
  if (!a.progress_config || a.answer_instant) return;
  const AnalysisClock& clock = s.signals.suppression.analysis;
  a.answer_instant = clock.reading();
  if (a.progress_config->answering_machine)
    a.answer_detector = std::make_unique<media::AnsweringMachineDetector>(clock.wideband, a.progress_config->answer);
  else
    a.progress_detector.reset();
}

void set_dtmf_detection(MediaSession& s, DtmfDetection mode) {
  s.signals.inband.mode = mode;
  follow_dtmf_mode(s.signals.inband, s.signals.suppression.analysis, s.negotiated.telephone_event_local.has_value());
}

void retarget_analysis(MediaSession& s, uint32_t codec_rate, bool events_agreed) {
  InbandAnalysis& a = s.signals.inband;
  AnalysisClock& clock = s.signals.suppression.analysis;
  if (codec_rate != a.codec_rate) {
    const bool wideband = codec_rate != 8000;
    // The clock runs on from where the old rate left it.
    clock.base = clock.reading();
    // The count restarts only after reading() has used it with the old rate, and `wideband`
    // changes last for the same reason. With 80000 samples counted at 8000 a second, the base
    // moves on by 10 s.
    clock.samples = 0;
    clock.wideband = wideband;
    a.codec_rate = codec_rate;
    a.resampler.reset();
    if (codec_rate != clock.rate())
      if (auto made = media::Resampler::create(codec_rate, clock.rate()))
        a.resampler = std::make_unique<media::Resampler>(std::move(*made));
    // Dropped here because it was built for the old rate; follow_dtmf_mode below builds a new one
    // if the mode still wants it, with its origin on the restarted count.
    a.dtmf.reset();
    if (a.progress_detector && a.progress_config) {
      a.progress_detector =
          std::make_unique<media::ProgressDetector>(progress_detector_for(*a.progress_config, wideband));
      a.progress_origin = 0;
    }
    if (a.answer_detector && a.progress_config)
      a.answer_detector = std::make_unique<media::AnsweringMachineDetector>(wideband, a.progress_config->answer);
    if (a.beep_detector && a.progress_config) {
      media::BeepConfig beep;
      beep.beep_min_ms = a.progress_config->beep_min_ms;
      beep.beep_max_ms = a.progress_config->beep_max_ms;
      // Only the detector and its origin are replaced. The window's end is a time on the clock,
      // which runs on, so it stays valid.
      a.beep_detector->detector = media::BeepDetector(wideband, beep);
      a.beep_detector->origin = 0;
    }
    if (s.signals.send_tone) s.arm_consent_tone();
  }
  // Also runs when the rate is unchanged, since the telephone-event agreement may have changed
  // alone.
  follow_dtmf_mode(a, clock, events_agreed);
}

}  // namespace tovrek::session
