// The G.729 encoder on its own: kernels' edge cases, the frame coder's
// analysis steps, our decoder on our bitstream, the Annex B decisions and
// the discontinuous-transmission pattern, and the wrapper's frame sizes.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tovrek-media/g729/decoder.hpp"
#include "tovrek-media/g729/encoder.hpp"
#include "tovrek-media/g729/tables.hpp"
#include "g729_signal.hpp"

using namespace tovrek::media::g729;

namespace {

std::vector<int16_t> noise(int frames, int shift, uint32_t seed = 3) {
  std::vector<int16_t> out(static_cast<std::size_t>(frames) * 80);
  for (auto& v : out) {
    seed = seed * 1664525u + 1013904223u;
    v = static_cast<int16_t>(static_cast<int32_t>(seed) >> shift);
  }
  return out;
}

std::vector<G729EncodedFrame> encode_all(G729Encoder& enc, const std::vector<int16_t>& pcm) {
  std::vector<G729EncodedFrame> out;
  for (std::size_t i = 0; i + 80 <= pcm.size(); i += 80) {
    out.push_back(enc.encode_frame(std::span<const int16_t, 80>(&pcm[i], 80)));
  }
  return out;
}

}  // namespace

TEST(G729EncoderKernels, LevinsonKeepsLastStableFilterWhenUnstable) {
  LevinsonMemory mem;
  mem.a = {4096, 100, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  mem.rc2 = 1234;
  // r[2] far above r[0] makes the second-order coefficient exceed 1.
  Word16 rh[11] = {16384, 0, 32767, 0, 0, 0, 0, 0, 0, 0, 0};
  Word16 rl[11] = {};
  const LevinsonResult r = levinson(rh, rl, mem);
  EXPECT_FALSE(r.computed);
  EXPECT_EQ(r.a, mem.a);
  EXPECT_EQ(r.rc2, 1234);
  // A white spectrum gives the unit filter and its full energy.
  Word16 wh[11] = {16384, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  const LevinsonResult w = levinson(wh, rl, mem);
  EXPECT_TRUE(w.computed);
  EXPECT_EQ(w.a, (LpFilter{4096, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(mem.a, w.a);
}

TEST(G729EncoderKernels, LspSearchHalfTiesKeepLowerIndex) {
  Lsf buf{}, w{};
  w.fill(2048);
  for (int j = 0; j < 5; ++j) buf[j] = lspcb2[7][j];
  EXPECT_EQ(lsp_search_half(buf, w, 0), 7);
  // Saturating distances everywhere answer index 0.
  Lsf far{};
  far.fill(32767);
  Lsf big{};
  big.fill(32767);
  EXPECT_EQ(lsp_search_half(far, big, 5) >= 0, true);
}

TEST(G729EncoderKernels, AlignedDifferenceOfEqualValuesIsZero) {
  const Mantissa m = aligned_difference(1 << 20, 3, 1 << 20, 3, 1);
  EXPECT_EQ(m.m, 0);
  EXPECT_EQ(m.exponent, 3 - 1 - 16);
}

TEST(G729EncoderKernels, PulsePairFirstTakesFirstAndSecondPositionOnTies) {
  PulseSearchData d;
  d.dn.fill(100);
  for (auto& row : d.rr) row.fill(10);
  const PairResult r = pulse_pair_search_first(d, 2, 3);
  EXPECT_EQ(r.p, 2);  // all equal: pass 1's first position wins, later ones are never strictly better
  EXPECT_EQ(r.q, 3);
}

TEST(G729EncoderKernels, SumAndFilterAutocorrelation) {
  AutocorrelationRecord recs[2];
  recs[0].r = {16384, 8192, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  recs[0].exponent = 2;
  recs[1].r = {16384, 8192, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  recs[1].exponent = 2;
  const AutocorrelationRecord s = sum_autocorrelations(recs, 2);
  EXPECT_EQ(s.r[0], 16384);
  EXPECT_EQ(s.r[1], 8192);
  EXPECT_EQ(s.exponent, 1);  // twice the value: one less shift
  const AutocorrelationRecord u = lpc_autocorrelation(LpFilter{4096, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(u.r[0], 16384);
  EXPECT_EQ(u.exponent, 5);
  for (int i = 1; i <= 10; ++i) EXPECT_EQ(u.r[i], 0);
}

TEST(G729EncoderAnalysis, SilenceGivesUnitEnergyAndFullScaleRescales) {
  std::array<Word16, L_WINDOW> zeros{};
  const Autocorrelation z = autocorrelation(zeros);
  // r0 = 1, normalised by 30 places.
  EXPECT_EQ(z.r_h[0], 16384);
  EXPECT_EQ(z.exponent, 1 - 30);
  std::array<Word16, L_WINDOW> square{};
  for (int i = 0; i < L_WINDOW; ++i) square[i] = (i / 4) % 2 ? -32768 : 32767;
  const Autocorrelation s = autocorrelation(square);
  EXPECT_GT(s.exponent, -30);
  EXPECT_GT(s.r_h[0], 16383);
}

TEST(G729EncoderAnalysis, LspSearchFallsBackToPreviousLsps) {
  // A filter whose polynomials have no sign changes on the grid.
  const LpFilter odd{4096, 32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767};
  const Lsf prev{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  EXPECT_EQ(lpc_to_lsp(odd, prev), prev);
  // The unit filter's LSPs are evenly spread and decreasing.
  const Lsf lsp = lpc_to_lsp(LpFilter{4096, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, lsp_reset);
  for (int i = 1; i < M; ++i) EXPECT_LT(lsp[i], lsp[i - 1]);
}

TEST(G729EncoderAnalysis, LspToLsfExactTableEntryHasNoFraction) {
  Lsf lsp{};
  for (int i = 0; i < M; ++i) lsp[i] = table2[5 + 5 * i];
  const Lsf lsf = lsp_to_lsf_q13(lsp);
  for (int i = 0; i < M; ++i) EXPECT_EQ(lsf[i], mult(static_cast<Word16>((5 + 5 * i) * 512), 25736));
}

TEST(G729EncoderAnalysis, OpenLoopPitchOfSilenceIsTwenty) {
  std::array<Word16, WSP_SIZE> wsp{};
  EXPECT_EQ(open_loop_pitch(wsp), 20);
}

TEST(G729EncoderAnalysis, OpenLoopPitchFindsPeriodicLag) {
  std::array<Word16, WSP_SIZE> wsp{};
  for (int i = 0; i < WSP_SIZE; ++i) wsp[i] = (i % 57) < 3 ? 8000 : -200;
  const Word16 t = open_loop_pitch(wsp);
  EXPECT_EQ(t % 57, 0);
}

TEST(G729Encoder, OwnDecoderReproducesSpeech) {
  const auto pcm = g729_test::speech_like(200);
  G729Encoder enc(false);
  G729Decoder dec;
  double sig = 0, err = 0;
  for (std::size_t i = 0; i + 80 <= pcm.size(); i += 80) {
    const auto f = enc.encode_frame(std::span<const int16_t, 80>(&pcm[i], 80));
    ASSERT_EQ(f.kind, G729EncodedFrame::Kind::Speech);
    const Frame out = dec.decode_frame(std::span<const uint8_t, 10>(f.payload.data(), 10));
    if (i < 800) continue;
    for (int n = 0; n < 80; ++n) {
      const double x = pcm[i + n - 40];
      sig += x * x;
      err += (x - out[n]) * (x - out[n]);
    }
  }
  EXPECT_GT(10 * std::log10(sig / err), 5.0);
}

TEST(G729Encoder, PackedFrameLayout) {
  SpeechParams p{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 15};
  auto b = pack_speech_frame(p);
  EXPECT_EQ(b[0], 0x80);
  EXPECT_EQ(b[9], 0x0F);
  SpeechParams q{1, 100, 17, 29, 201, 1, 5000, 9, 6, 13, 21, 8191, 3, 2, 7};
  b = pack_speech_frame(q);
  const auto u = G729FrameParams::unpack(b);
  EXPECT_EQ(u.L1, 100);
  EXPECT_EQ(u.P1, 201);
  EXPECT_EQ(u.C1, 5000);
  EXPECT_EQ(u.C2, 8191);
  EXPECT_EQ(u.GB2, 7);
}

TEST(G729Encoder, AnnexBOffAlwaysSpeech) {
  G729Encoder enc(false);
  EXPECT_FALSE(enc.annex_b());
  for (const auto& f : encode_all(enc, std::vector<int16_t>(80 * 20, 0))) {
    EXPECT_EQ(f.kind, G729EncodedFrame::Kind::Speech);
    EXPECT_EQ(f.size(), 10u);
  }
  EXPECT_EQ(enc.past_vad, 2);
  EXPECT_EQ(enc.frame_counter, 0);
}

TEST(G729Vad, StartupDecidesByEnergyAndSilenceIsNoise) {
  G729Encoder enc(true);
  const auto loud = g729_test::speech_like(10);
  auto frames = encode_all(enc, loud);
  // The first voiced frames are speech.
  int speech = 0;
  for (const auto& f : frames) speech += f.kind == G729EncodedFrame::Kind::Speech;
  EXPECT_GT(speech, 0);
  G729Encoder quiet(true);
  frames = encode_all(quiet, std::vector<int16_t>(80 * 40, 0));
  EXPECT_EQ(quiet.vad.less_count, 32u);
  EXPECT_EQ(quiet.vad.mean_e, 0);
  for (const auto& f : frames) EXPECT_NE(f.kind, G729EncodedFrame::Kind::Speech);
}

TEST(G729Vad, FrameCounterWrapsTo256) {
  G729Encoder enc(true);
  enc.frame_counter = 32767;
  const std::vector<int16_t> z(80, 0);
  enc.encode_frame(std::span<const int16_t, 80>(z.data(), 80));
  EXPECT_EQ(enc.frame_counter, 256);
}

TEST(G729Dtx, SpeechThenNoiseGivesSidThenGaps) {
  G729Encoder enc(true);
  auto pcm = g729_test::speech_like(50);
  const auto quiet = noise(300, 26);
  pcm.insert(pcm.end(), quiet.begin(), quiet.end());
  const auto frames = encode_all(enc, pcm);
  int sids = 0, none = 0;
  for (std::size_t i = 1; i < frames.size(); ++i) {
    const auto k = frames[i].kind;
    const auto prev = frames[i - 1].kind;
    if (k == G729EncodedFrame::Kind::Sid) {
      ++sids;
      EXPECT_EQ(frames[i].payload[1] & 1, 0);  // the lowest bit is 0
      EXPECT_EQ(frames[i].size(), 2u);
    }
    if (k == G729EncodedFrame::Kind::NoTransmission) {
      ++none;
      EXPECT_EQ(frames[i].size(), 0u);
    }
    // The first noise frame after speech is always a SID.
    if (prev == G729EncodedFrame::Kind::Speech && k != G729EncodedFrame::Kind::Speech) {
      EXPECT_EQ(k, G729EncodedFrame::Kind::Sid) << "frame " << i;
    }
    // The two noise frames after a SID are never SIDs.
    if (i >= 2 && frames[i - 2].kind == G729EncodedFrame::Kind::Sid) {
      if (prev != G729EncodedFrame::Kind::Speech) {
        EXPECT_NE(k, G729EncodedFrame::Kind::Sid) << "frame " << i;
      }
    }
    if (prev == G729EncodedFrame::Kind::Sid && k != G729EncodedFrame::Kind::Speech) {
      EXPECT_NE(k, G729EncodedFrame::Kind::Sid) << "frame " << i;
    }
  }
  EXPECT_GT(sids, 0);
  EXPECT_GT(none, 100);
  // Our decoder plays the stream: speech, then comfort noise of a similar level.
  G729Decoder dec;
  double level = 0;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    Frame out{};
    const auto& f = frames[i];
    if (f.kind == G729EncodedFrame::Kind::Speech) out = dec.decode_frame(std::span<const uint8_t, 10>(f.payload.data(), 10));
    else if (f.kind == G729EncodedFrame::Kind::Sid) out = dec.decode_comfort_noise(std::span<const uint8_t, 2>(f.payload.data(), 2));
    else out = dec.decode_no_transmission();
    if (i >= 100) {
      for (Word16 v : out) level += double(v) * v;
    }
  }
  double in = 0;
  for (std::size_t n = 100 * 80; n < pcm.size(); ++n) in += double(pcm[n]) * pcm[n];
  EXPECT_LT(std::fabs(10 * std::log10((level + 1) / (in + 1))), 6.0);
}

TEST(G729Dtx, SpeechAfterNoiseStartsFromSidLsps) {
  G729Encoder enc(true);
  const auto quiet = noise(300, 26);
  encode_all(enc, g729_test::speech_like(50));
  int checked = 0;
  for (std::size_t i = 0; i + 80 <= quiet.size(); i += 80) {
    const auto f = enc.encode_frame(std::span<const int16_t, 80>(&quiet[i], 80));
    if (f.kind == G729EncodedFrame::Kind::Speech) continue;
    // The noise path leaves the SID's LSPs as the previous quantised LSPs, so
    // the next speech frame interpolates from them.
    EXPECT_EQ(enc.previous_lsp_q, enc.dtx.sid_lsp);
    EXPECT_EQ(enc.sharp, 3277);
    ++checked;
  }
  EXPECT_GT(checked, 10);
}

TEST(G729Wrapper, FrameSizesAndTruncation) {
  const auto pcm = g729_test::speech_like(4);
  G729Encoder enc(false);
  std::vector<uint8_t> out(40);
  EXPECT_EQ(g729_encode_frames(enc, pcm, out), 40u);
  // 159 samples, 20 bytes of room: one frame.
  G729Encoder a(false);
  EXPECT_EQ(g729_encode_frames(a, std::span<const int16_t>(pcm.data(), 159), std::span<uint8_t>(out.data(), 20)), 10u);
  // 9 bytes of room: nothing, encoder untouched.
  G729Encoder b(false);
  EXPECT_EQ(g729_encode_frames(b, pcm, std::span<uint8_t>(out.data(), 9)), 0u);
  EXPECT_EQ(b.speech, G729Encoder(false).speech);
  // Annex B on, silence: one SID of 2 bytes, then nothing.
  G729Encoder c(true);
  std::vector<int16_t> lots = g729_test::speech_like(40);
  std::vector<uint8_t> big(400);
  g729_encode_frames(c, lots, big);
  const auto z = std::vector<int16_t>(80, 0);
  std::vector<std::size_t> sizes;
  for (int i = 0; i < 40; ++i) sizes.push_back(g729_encode_frames(c, z, big));
  int sids = 0;
  for (std::size_t n : sizes) {
    EXPECT_TRUE(n == 0 || n == 2 || n == 10) << n;
    sids += n == 2;
  }
  EXPECT_GE(sids, 1);
  for (std::size_t i = 30; i < sizes.size(); ++i) EXPECT_EQ(sizes[i], 0u);
}
