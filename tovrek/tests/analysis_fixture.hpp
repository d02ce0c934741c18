#pragma once
// A far end that sends prepared audio as PCMU RTP, one packet per 20 ms, to a
// session that plays each frame as it arrives; the audio comes from real
// generators: spandsp's DTMF sender, sox and espeak-ng.
#include <optional>
#include <string>
#include <vector>

#include "testing/process.hpp"
#include "testing/scratch.hpp"
#include "tovrek-media/g711.hpp"
#include "tovrek/tests/media_flow_fixture.hpp"

#if defined(TOVREK_HAVE_SPANDSP)
#include <spandsp.h>
#endif

namespace tovrek::engine::testing {

// What sox writes as 16-bit mono samples at 8000 Hz for these arguments
// after "-n" ("synth 0.3 sine 950 vol -12dB"), or for a file it reads.
inline std::optional<std::vector<int16_t>> sox_audio(const std::vector<std::string>& input,
                                                     const std::vector<std::string>& effects) {
  if (!tovrek::testing::find_program("sox")) return std::nullopt;
  tovrek::testing::ScratchDir dir("tovrek-analysis-sox");
  std::vector<std::string> argv{"sox", "-D"};
  argv.insert(argv.end(), input.begin(), input.end());
  for (const char* a : {"-t", "raw", "-e", "signed", "-b", "16", "-c", "1", "-r", "8000"}) argv.emplace_back(a);
  argv.push_back(dir.path("out.raw"));
  argv.insert(argv.end(), effects.begin(), effects.end());
  if (!tovrek::testing::run(argv).ok()) return std::nullopt;
  const Bytes bytes = dir.read("out.raw");
  std::vector<int16_t> samples(bytes.size() / 2);
  for (size_t i = 0; i < samples.size(); ++i)
    samples[i] = static_cast<int16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
  return samples;
}

inline std::optional<std::vector<int16_t>> sox_synth(double seconds, const std::string& synth) {
  std::vector<std::string> effects{"synth", std::to_string(seconds)};
  for (auto& a : tovrek::testing::split_arguments(synth)) effects.push_back(std::move(a));
  return sox_audio({"-n", "-r", "8000", "-e", "signed", "-b", "16", "-c", "1"}, effects);
}

inline std::vector<int16_t> silence_ms(uint32_t ms) { return std::vector<int16_t>(ms * 8, 0); }

inline void append_audio(std::vector<int16_t>& to, const std::vector<int16_t>& more) {
  to.insert(to.end(), more.begin(), more.end());
}

#if defined(TOVREK_HAVE_SPANDSP)
// spandsp's keypad tones for `keys`, `on_ms` each with `off_ms` between.
inline std::vector<int16_t> spandsp_keys(const char* keys, int on_ms = 60, int off_ms = 60) {
  dtmf_tx_state_t* tx = dtmf_tx_init(nullptr);
  dtmf_tx_set_level(tx, -10, 0);
  dtmf_tx_set_timing(tx, on_ms, off_ms);
  dtmf_tx_put(tx, keys, -1);
  std::vector<int16_t> audio;
  int16_t block[160];
  for (int n; (n = dtmf_tx(tx, block, 160)) > 0;) audio.insert(audio.end(), block, block + n);
  dtmf_tx_free(tx);
  return audio;
}
#define TOVREK_NEED_SPANDSP() (void)0
#else
#define TOVREK_NEED_SPANDSP() GTEST_SKIP() << "spandsp not found at configure time"
#endif

class AnalysisTest : public MediaFlowTest {
 protected:
  // One event seen while playing, with the analysis clock when it came.
  struct Heard {
    session::MediaEvent event;
    Duration at;
  };

  // The far end's next 20 ms of PCMU.
  void send_frame(std::span<const int16_t> frame) {
    std::vector<uint8_t> payload(160, 0xFF);
    media::g711_encode(media::G711Law::MuLaw, frame, payload);
    take(rtp_packet(0, payload, sequence_, timestamp_));
    ++sequence_;
    timestamp_ += 160;
  }

  // Sends `audio` (and 400 ms of silence after it), playing one frame per
  // packet; `before_frame` runs ahead of each packet with its index.
  template <class Hook>
  std::vector<Heard> stream(const std::vector<int16_t>& audio, Hook before_frame) {
    std::vector<int16_t> padded = audio;
    padded.resize((padded.size() + 159) / 160 * 160 + 3200, 0);
    std::vector<Heard> heard;
    for (size_t i = 0; i < padded.size(); i += 160) {
      before_frame(i / 160);
      send_frame(std::span<const int16_t>(padded).subspan(i, 160));
      play();
      while (auto e = media_session().events.pop())
        heard.push_back(Heard{std::move(*e), media_session().signals.suppression.analysis.reading()});
    }
    return heard;
  }
  std::vector<Heard> stream(const std::vector<int16_t>& audio) {
    return stream(audio, [](size_t) {});
  }

  // A running PCMU call whose far end has sent its first packets.
  session::MediaSession& pcmu_call(bool telephone_events = false) {
    session::MediaSession& s = telephone_events ? start("0 101", "a=rtpmap:101 telephone-event/8000\r\n") : start("0");
    start_stream();
    sequence_ = 3;
    timestamp_ = 9000 + 160 * 3;
    return s;
  }

  static std::vector<session::ProgressEvent> progress_of(const std::vector<Heard>& heard) {
    std::vector<session::ProgressEvent> out;
    for (const Heard& h : heard)
      if (const auto* p = std::get_if<session::MediaEvent::Progress>(&h.event.value)) out.push_back(p->progress);
    return out;
  }
  static std::vector<std::pair<session::MediaEvent::DigitReceived, Duration>> digits_of(
      const std::vector<Heard>& heard) {
    std::vector<std::pair<session::MediaEvent::DigitReceived, Duration>> out;
    for (const Heard& h : heard)
      if (const auto* d = std::get_if<session::MediaEvent::DigitReceived>(&h.event.value)) out.emplace_back(*d, h.at);
    return out;
  }

  uint16_t sequence_ = 3;
  uint32_t timestamp_ = 9000 + 160 * 3;
};

}  // namespace tovrek::engine::testing
