// The DTMF detector against an independent generator and receiver (spandsp),
// and against speech (espeak-ng), where no digit may be heard.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "testing/process.hpp"
#include "testing/scratch.hpp"
#include "tovrek-media/inband/dtmf.hpp"

#if defined(TOVREK_HAVE_SPANDSP)
#include <spandsp.h>
#endif

namespace tovrek::media {
namespace {

const char kKeys[] = "0123456789*#ABCD";

std::string detect_digits(const std::vector<int16_t>& audio) {
  DtmfDetector d(false);
  std::vector<DtmfEvent> events;
  for (size_t i = 0; i < audio.size(); i += 160)
    d.push(std::span<const int16_t>(audio).subspan(i, std::min<size_t>(160, audio.size() - i)), events);
  std::string out;
  for (const auto& e : events)
    if (e.kind == DtmfEvent::Kind::DigitEnded) out.push_back(kKeys[e.digit]);
  return out;
}

#if defined(TOVREK_HAVE_SPANDSP)
std::vector<int16_t> spandsp_digits(const char* digits, int level, int twist, int on_ms, int off_ms) {
  dtmf_tx_state_t* tx = dtmf_tx_init(nullptr);
  dtmf_tx_set_level(tx, level, twist);
  dtmf_tx_set_timing(tx, on_ms, off_ms);
  dtmf_tx_put(tx, digits, -1);
  std::vector<int16_t> audio(800, 0);
  int16_t buf[160];
  for (int n; (n = dtmf_tx(tx, buf, 160)) > 0;) audio.insert(audio.end(), buf, buf + n);
  audio.insert(audio.end(), 800, 0);
  dtmf_tx_free(tx);
  return audio;
}

std::string spandsp_detect(const std::vector<int16_t>& audio) {
  dtmf_rx_state_t* rx = dtmf_rx_init(nullptr, nullptr, nullptr);
  std::string out;
  char got[128];
  for (size_t i = 0; i < audio.size(); i += 160) {
    dtmf_rx(rx, audio.data() + i, static_cast<int>(std::min<size_t>(160, audio.size() - i)));
    size_t n = dtmf_rx_get(rx, got, sizeof got - 1);
    out.append(got, n);
  }
  dtmf_rx_free(rx);
  return out;
}
#endif

TEST(DtmfPeer, DigitsFromAnIndependentGenerator) {
#if !defined(TOVREK_HAVE_SPANDSP)
  GTEST_SKIP() << "spandsp not found at configure time";
#else
  struct Case {
    const char* what;
    int level, twist, on_ms, off_ms;
    bool heard;
  } cases[] = {
      {"standard", -10, 0, 50, 50, true},
      {"quiet", -25, 0, 50, 50, true},
      {"row 6 dB above column", -10, -6, 50, 50, true},
      {"column 2 dB above row", -12, 2, 50, 50, true},
      {"row 10 dB above column", -10, -10, 50, 50, false},
      {"column 6 dB above row", -16, 6, 50, 50, false},
      {"40 ms tones", -10, 0, 40, 40, true},
      {"25 ms tones", -10, 0, 25, 50, false},
  };
  for (const auto& c : cases) {
    auto audio = spandsp_digits(kKeys, c.level, c.twist, c.on_ms, c.off_ms);
    EXPECT_EQ(detect_digits(audio), c.heard ? std::string(kKeys) : std::string()) << c.what;
  }
#endif
}

TEST(DtmfPeer, SpeechRaisesNoDigit) {
  if (!tovrek::testing::find_program("espeak-ng") || !tovrek::testing::find_program("sox"))
    GTEST_SKIP() << "espeak-ng or sox not installed";
  tovrek::testing::ScratchDir dir("tovrek-speech");
  const std::string text =
      "Thank you for calling. Please listen carefully, as our menu options have changed. "
      "For billing, press one. For technical support, press two. Seven, eight, nine, zero. "
      "The quick brown fox jumps over the lazy dog, while music plays softly in the hold queue.";
  auto spoken = tovrek::testing::run({"espeak-ng", "-s", "160", "-w", dir.path("speech.wav"), text});
  ASSERT_TRUE(spoken.ok()) << spoken.err;
  auto converted = tovrek::testing::run({"sox", dir.path("speech.wav"), "-t", "raw", "-r", "8000", "-e", "signed", "-b",
                                         "16", "-c", "1", dir.path("speech.raw")});
  ASSERT_TRUE(converted.ok()) << converted.err;
  const Bytes bytes = dir.read("speech.raw");
  std::vector<int16_t> audio(bytes.size() / 2);
  std::memcpy(audio.data(), bytes.data(), audio.size() * 2);
  ASSERT_GT(audio.size(), 8000u * 5);
  // Louder and softer copies too.
  std::vector<int16_t> all;
  for (double gain : {1.0, 3.0, 0.3})
    for (int16_t s : audio) all.push_back(static_cast<int16_t>(std::clamp(s * gain, -32768.0, 32767.0)));
  std::string ours = detect_digits(all);
#if defined(TOVREK_HAVE_SPANDSP)
  std::string theirs = spandsp_detect(all);
  RecordProperty("spandsp_talk_off", std::to_string(theirs.size()));
  std::printf("talk-off over %zu s of speech: ours %zu, spandsp dtmf_rx %zu\n", all.size() / 8000, ours.size(),
              theirs.size());
#endif
  EXPECT_EQ(ours, "");
}

}  // namespace
}  // namespace tovrek::media
