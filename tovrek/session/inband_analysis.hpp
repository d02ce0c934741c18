#pragma once
// Listening to the far end's audio: keypad tones, call-progress tones and
// special information tones, who answered and the machine's beep. The
// detectors of tovrek-media do the signal work; this side feeds them the
// played frames at the analysis rate, keeps the analysis clock their times
// are read on, and turns what they report into the call's media events.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "tovrek-base/time.hpp"
#include "tovrek-media/inband/activity.hpp"
#include "tovrek-media/inband/beep.hpp"
#include "tovrek-media/inband/dtmf.hpp"
#include "tovrek-media/inband/progress.hpp"
#include "tovrek-media/resample.hpp"

namespace tovrek::session {

struct MediaSession;

// The ABI's 0, 1 and 2: a detector only while no telephone events were
// agreed, never, or always.
enum class DtmfDetection : uint8_t { Automatic, Off, Always };

// Call-progress detection as the host asked for it.
struct ProgressConfig {
  bool listen = true;
  media::ToneRegion region = media::ToneRegion::Europe;
  bool answering_machine = true;  // tell who answered
  bool beep = true;               // then listen for a machine's beep
  uint32_t beep_window_ms = 30000;
  media::AmdConfig answer;  // the who-answered limits
  uint32_t beep_min_ms = 120;
  uint32_t beep_max_ms = 3000;
  uint32_t tone_cycles = 1;        // 1 to 4
  media::ToneDetectorConfig tones;  // levels, tolerances and lengths of the tone detector
};

// Listening for a machine's beep after its greeting.
struct BeepListener {
  media::BeepDetector detector;
  uint64_t origin = 0;  // the analysis sample the detector started at
  Duration window_end;
};

// The detectors and their input; times count on the signals' analysis clock.
struct InbandAnalysis {
  // Read every frame, listening or not: which detectors run and how the
  // frame reaches them. Kept together, and first, so a call reads few lines
  // of them (right after the analysis clock); the digits' events, which a
  // call detecting digits clears each frame, sit among them.
  // Each detector is built while it listens and freed after: a call that
  // listens for nothing keeps none of their state.
  std::unique_ptr<media::DtmfDetector> dtmf;
  std::vector<media::DtmfEvent> dtmf_events;  // reused between frames
  std::unique_ptr<media::ProgressDetector> progress_detector;
  std::unique_ptr<media::AnsweringMachineDetector> answer_detector;
  std::unique_ptr<BeepListener> beep_detector;
  std::unique_ptr<media::Resampler> resampler;  // codec rate to analysis rate
  uint32_t codec_rate = 0;  // 0 until the first retarget
  DtmfDetection mode = DtmfDetection::Automatic;
  bool hold_reports = false;  // telephone events were agreed: in-band digits wait 250 ms

  // Where each detector started on the analysis clock.
  uint64_t dtmf_origin = 0;
  uint64_t progress_origin = 0;

  std::optional<ProgressConfig> progress_config;
  std::optional<Duration> answer_instant;

  // Reused between frames.
  std::vector<int16_t> input;
  std::vector<media::ProgressReport> progress_reports;
  std::vector<media::BeepReport> beeps;
};

// Arms call-progress detection afresh (a cadence half heard is forgotten), or
// with listen off stops every progress, answer and beep detector.
void progress_detection_start(MediaSession& session, const ProgressConfig& config);

// The call was answered: the answer's moment is kept (the first time only),
// then who answered is listened for, or, when that was not asked, progress
// tones are no longer reported.
void progress_call_answered(MediaSession& session);

// The call's in-band DTMF detection mode; the detector follows at once.
void set_dtmf_detection(MediaSession& session, DtmfDetection mode);

// The detectors follow a new codec rate or telephone-event agreement; the
// analysis clock runs on across the change.
void retarget_analysis(MediaSession& session, uint32_t codec_rate, bool events_agreed);

}  // namespace tovrek::session
