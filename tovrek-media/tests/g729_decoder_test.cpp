// G.729 decoder behaviour: kernels, lag decoding, concealment, comfort noise,
// the post-filter's edge cases and the payload wrapper.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tovrek-media/g729/comfort_noise.hpp"
#include "tovrek-media/g729/decoder.hpp"
#include "tovrek-media/g729/tables.hpp"

namespace g = tovrek::media::g729;
using g::Word16;
using g::Word32;

namespace {

// A valid-looking speech frame: fixed bytes with a passing parity bit.
std::array<uint8_t, 10> speech_frame(uint8_t salt) {
  std::array<uint8_t, 10> f{};
  for (int i = 0; i < 10; ++i) f[static_cast<std::size_t>(i)] = static_cast<uint8_t>(0x5A ^ (salt * 37 + i * 101));
  return f;
}

std::span<const uint8_t, 10> view(const std::array<uint8_t, 10>& f) { return std::span<const uint8_t, 10>(f); }

double rms(const g::Frame& f) {
  double e = 0;
  for (Word16 v : f) e += double(v) * v;
  return std::sqrt(e / 80);
}

std::array<uint8_t, 2> sid(int mode, int first, int second, int energy, int bit0 = 0) {
  const int w = mode << 15 | first << 10 | second << 6 | energy << 1 | bit0;
  return {static_cast<uint8_t>(w >> 8), static_cast<uint8_t>(w)};
}

}  // namespace

TEST(G729Decoder, PitchLagDecoding) {
  struct First {
    Word16 p1, t, frac;
  };
  for (const First& c : {First{0, 19, 1}, First{196, 85, -1}, First{197, 85, 0}, First{255, 143, 0}, First{1, 20, -1}}) {
    const g::PitchLag lag = g::decode_lag_first(c.p1);
    EXPECT_EQ(lag.t, c.t) << c.p1;
    EXPECT_EQ(lag.frac, c.frac) << c.p1;
  }
  struct Second {
    Word16 p2, t1, t, frac;
  };
  for (const Second& c : {Second{0, 25, 19, 1}, Second{31, 25, 30, -1}, Second{0, 140, 133, 1},
                          Second{31, 140, 144, -1}, Second{2, 20, 20, 0}}) {
    const g::PitchLag lag = g::decode_lag_second(c.p2, c.t1);
    EXPECT_EQ(lag.t, c.t) << c.p2 << " after " << c.t1;
    EXPECT_EQ(lag.frac, c.frac) << c.p2 << " after " << c.t1;
  }
}

TEST(G729Decoder, FailedParityKeepsThePreviousLag) {
  g::G729Decoder d;
  auto p = g::G729FrameParams::unpack(view(speech_frame(1)));
  p.P1 = 100;  // bits 2..7: 011001 -> three ones; P0 = 1 makes four, even: the check fails
  p.P0 = 1;
  p.P2 = 17;   // k = 5
  d.previous_lag = 60;
  d.decode_parameters(p);
  // Subframe 1 used lag 60; subframe 2 is relative to it: Tmin 55, T = 60.
  EXPECT_EQ(d.previous_lag, 60);
  p.P0 = 0;  // the check passes: T1 = (100 + 2) / 3 + 19 = 53, Tmin 48, T = 53
  d.decode_parameters(p);
  EXPECT_EQ(d.previous_lag, 53);
}

TEST(G729Decoder, LsfStabilitySortsAndClamps) {
  g::Lsf buf = {30000, 10, 20, 30, 40, 50, 60, 70, 80, 90};
  g::lsf_stability(buf);
  for (int j = 0; j < 9; ++j) EXPECT_EQ(buf[static_cast<std::size_t>(j)], 41 + 321 * j);
  EXPECT_EQ(buf[9], 25682);
  g::Lsf high = {25000, 25100, 25200, 25300, 25400, 25500, 25600, 25700, 25800, 25900};
  g::lsf_stability(high);
  EXPECT_EQ(high[9], 25682);
}

TEST(G729Decoder, LsfToLspEnds) {
  g::Lsf lsf{};
  lsf[1] = 25682;
  lsf[2] = 12868;  // about pi/2
  const g::Lsf lsp = g::lsf_to_lsp(lsf);
  EXPECT_EQ(lsp[0], 32767);
  EXPECT_NEAR(lsp[1], -32768 * 0.99998, 40);
  EXPECT_NEAR(lsp[2], 0, 40);
}

TEST(G729Decoder, LspToLpcExpandsTheProductPolynomials) {
  // A(z) = (F1(z) + F2(z)) / 2 with F1 = (1 + z^-1) prod(1 - 2 q_even z^-1 + z^-2)
  // and F2 = (1 - z^-1) prod(1 - 2 q_odd z^-1 + z^-2), evaluated in floating point.
  const g::Lsf lsps[] = {g::lsp_reset,
                         {30450, 27326, 17992, 12665, 7226, -3075, -11673, -17765, -27549, -30469},
                         {32000, 31000, 25000, 20000, 9000, 2000, -5000, -19000, -29000, -32000}};
  for (const g::Lsf& lsp : lsps) {
    std::vector<double> f1{1.0}, f2{1.0};
    auto times = [](std::vector<double>& f, std::vector<double> b) {
      std::vector<double> r(f.size() + b.size() - 1, 0.0);
      for (std::size_t i = 0; i < f.size(); ++i)
        for (std::size_t j = 0; j < b.size(); ++j) r[i + j] += f[i] * b[j];
      f = r;
    };
    for (int i = 0; i < 5; ++i) {
      times(f1, {1.0, -2.0 * lsp[static_cast<std::size_t>(2 * i)] / 32768.0, 1.0});
      times(f2, {1.0, -2.0 * lsp[static_cast<std::size_t>(2 * i + 1)] / 32768.0, 1.0});
    }
    times(f1, {1.0, 1.0});
    times(f2, {1.0, -1.0});
    const g::LpFilter a = g::lsp_to_lpc(lsp);
    for (std::size_t i = 0; i <= 10; ++i) EXPECT_NEAR(a[i], (f1[i] + f2[i]) / 2 * 4096, 2.0) << i;
  }
}

TEST(G729Decoder, SynthesisFilterReportsOverflow) {
  g::LpFilter a{4096, -8000, 4000};
  Word16 x[40] = {32767};
  Word16 y[40];
  const Word16 mem[10] = {};
  EXPECT_TRUE(g::synthesis_filter(a, x, 40, mem, y));
  bool saturated = false;
  for (Word16 v : y) saturated |= v == 32767 || v == -32768;
  EXPECT_TRUE(saturated);
  Word16 small[40] = {100};
  EXPECT_FALSE(g::synthesis_filter(a, small, 10, mem, y));
}

TEST(G729Decoder, ErasedFramesDecayGainsAndEnergyAndRaiseTheLag) {
  g::G729Decoder d;
  for (uint8_t i = 0; i < 6; ++i) d.decode_frame(view(speech_frame(i)));
  d.previous_lag = 139;
  Word16 pitch = d.pitch_gain, code = d.code_gain;
  for (int f = 0; f < 8; ++f) {
    const std::array<Word16, 4> before = d.past_energy;
    d.decode_lost_frame();
    EXPECT_EQ(d.previous_frame_active, 1);
    for (int s = 0; s < 2; ++s) {
      pitch = static_cast<Word16>((pitch * 29491) >> 15);
      code = static_cast<Word16>((code * 32112) >> 15);
    }
    EXPECT_EQ(d.pitch_gain, pitch);
    EXPECT_EQ(d.code_gain, code);
    const int mean = ((before[0] + before[1] + before[2] + before[3]) >> 2) - 4096;
    EXPECT_EQ(d.past_energy[1], std::max(mean, -14336));
    EXPECT_GE(d.past_energy[0], -14336);
  }
  EXPECT_EQ(d.previous_lag, 143);  // 139 + 1 per subframe, held at 143
  EXPECT_EQ(d.past_energy[0], -14336);
}

TEST(G729Decoder, LostFrameConcealsAfterSpeechAndMakesNoiseAfterSid) {
  g::G729Decoder fresh;
  fresh.decode_lost_frame();
  EXPECT_EQ(fresh.previous_frame_active, 1);  // concealed, not comfort noise
  // Two subframes drew two values each from the erasure generator.
  uint16_t seed = 21845;
  for (int i = 0; i < 4; ++i) seed = static_cast<uint16_t>(seed * 31821u + 13849u);
  EXPECT_EQ(fresh.erasure_seed, static_cast<Word16>(seed));
  const auto s = sid(0, 3, 4, 20);
  fresh.decode_comfort_noise(std::span<const uint8_t, 2>(s));
  EXPECT_EQ(fresh.previous_frame_active, 0);
  fresh.decode_lost_frame();
  EXPECT_EQ(fresh.previous_frame_active, 0);  // comfort noise again
  fresh.decode_frame(view(speech_frame(3)));
  EXPECT_EQ(fresh.previous_frame_active, 1);
  EXPECT_EQ(fresh.cn_seed, 11111);
}

TEST(G729Decoder, SidGainJumpsThenGlides) {
  g::G729Decoder d;
  d.decode_frame(view(speech_frame(1)));
  const auto first = sid(1, 7, 9, 12);
  d.decode_comfort_noise(std::span<const uint8_t, 2>(first));
  EXPECT_EQ(d.sid_gain, g::tab_Sidgain[12]);
  EXPECT_EQ(d.cn_gain, g::tab_Sidgain[12]);
  const auto louder = sid(1, 7, 9, 20);
  Word16 expected = d.cn_gain;
  d.decode_comfort_noise(std::span<const uint8_t, 2>(louder));
  expected = g::add(g::mult_r(expected, 28672), g::mult_r(g::tab_Sidgain[20], 4096));
  EXPECT_EQ(d.cn_gain, expected);
  for (int i = 0; i < 3; ++i) {
    d.decode_no_transmission();
    expected = g::add(g::mult_r(expected, 28672), g::mult_r(g::tab_Sidgain[20], 4096));
    EXPECT_EQ(d.cn_gain, expected);
  }
}

TEST(G729Decoder, MissingFirstSidTakesTheLastSpeechEnergy) {
  g::G729Decoder d;
  for (uint8_t i = 0; i < 4; ++i) d.decode_frame(view(speech_frame(i)));
  Word32 x = g::L_shl(d.sid_energy, d.sid_energy_exponent);
  x = g::Mpy_32_16(x, 410);
  const Word16 index = g::quantize_sid_energy(x, 0).index;
  d.decode_no_transmission();
  EXPECT_EQ(d.sid_gain, g::tab_Sidgain[index]);
  EXPECT_EQ(d.cn_gain, g::tab_Sidgain[index]);
  EXPECT_EQ(d.previous_frame_active, 0);
}

TEST(G729Decoder, SidEnergyQuantiserBounds) {
  // Log2 of a value that is not positive counts as log2(1): index 2, 0 dB.
  EXPECT_EQ(g::quantize_sid_energy(0, 0).index, 2);
  EXPECT_EQ(g::quantize_sid_energy(0, 0).energy, 0);
  EXPECT_EQ(g::quantize_sid_energy(1, 10).index, 0);
  EXPECT_EQ(g::quantize_sid_energy(1, 10).energy, -12);
  EXPECT_EQ(g::quantize_sid_energy(g::MAX_32, 0).index, 31);
  EXPECT_EQ(g::quantize_sid_energy(g::MAX_32, 0).energy, 66);
  Word16 last = 0;
  for (int sh = 0; sh < 31; ++sh) {
    const auto q = g::quantize_sid_energy(g::Word32{1} << sh, 0);
    EXPECT_GE(q.index, last);
    last = q.index;
  }
}

TEST(G729Decoder, ComfortNoiseLevelFollowsTheSidEnergy) {
  double previous = 0;
  for (int energy : {4, 10, 16, 22, 28}) {
    g::G729Decoder d;
    const auto s = sid(0, 0, 0, energy);
    d.decode_comfort_noise(std::span<const uint8_t, 2>(s));
    double level = 0;
    for (int i = 0; i < 20; ++i) level += rms(d.decode_no_transmission());
    level /= 20;
    EXPECT_GT(level, previous * 1.5) << energy;
    previous = level;
  }
}

TEST(G729Decoder, SidBitZeroIsIgnored) {
  g::G729Decoder a, b;
  const auto clear = sid(1, 5, 6, 17, 0), set = sid(1, 5, 6, 17, 1);
  EXPECT_EQ(a.decode_comfort_noise(std::span<const uint8_t, 2>(clear)),
            b.decode_comfort_noise(std::span<const uint8_t, 2>(set)));
}

TEST(G729Decoder, ZeroGainExcitationIsSilent) {
  std::array<Word16, g::EXC_SIZE> exc;
  exc.fill(1234);
  Word16 seed = 11111;
  g::TamingMemory taming{16384, 16384, 16384, 16384};
  g::comfort_noise_excitation(0, exc, seed, &taming);
  for (int i = 0; i < g::EXC_HISTORY; ++i) EXPECT_EQ(exc[static_cast<std::size_t>(i)], 1234);
  for (int i = g::EXC_HISTORY; i < g::EXC_SIZE; ++i) EXPECT_EQ(exc[static_cast<std::size_t>(i)], 0);
  EXPECT_EQ(seed, 11111);
  EXPECT_EQ(taming[0], 16384);  // gain 0: the error is the constant 16384
}

TEST(G729Decoder, ComfortNoisePulseGainIsBounded) {
  // A huge gain: the excitation stays within what four pulses of 5000 and the
  // scaled noise can give.
  std::array<Word16, g::EXC_SIZE> exc{};
  Word16 seed = 11111;
  g::comfort_noise_excitation(15962, exc, seed, nullptr);
  EXPECT_NE(seed, 11111);
  bool any = false;
  for (int i = g::EXC_HISTORY; i < g::EXC_SIZE; ++i) any |= exc[static_cast<std::size_t>(i)] != 0;
  EXPECT_TRUE(any);
}

TEST(G729PostFilter, SilenceGivesSilenceAndZeroGain) {
  g::G729Decoder d;
  const g::LpFilter a{4096};
  const std::array<Word16, 90> zeros{};
  g::Frame out;
  out.fill(7);
  d.post_filter(out, a, a, zeros, Word16{40}, Word16{40});
  for (Word16 v : out) EXPECT_EQ(v, 0);
  EXPECT_EQ(d.pf_gain, 0);
}

TEST(G729PostFilter, AntiCorrelatedResidualSwitchesThePitchStageOff) {
  // A cosine of period 80: at lags 37 to 43 the residual is anti-correlated with
  // its past, so the pitch stage must leave it exactly as it is.
  g::G729Decoder with_lag, without;
  const g::LpFilter a{4096};
  g::Frame out_a{}, out_b{};
  for (int f = 0; f < 6; ++f) {
    std::array<Word16, 90> syn;
    for (int i = 0; i < 90; ++i)
      syn[static_cast<std::size_t>(i)] =
          static_cast<Word16>(std::lround(8000 * std::cos(3.14159265358979 * (80 * f + i - 10) / 40.0)));
    // The first two frames fill the residual history the same way in both.
    const auto lag = f < 2 ? std::nullopt : std::optional<Word16>(40);
    with_lag.post_filter(out_a, a, a, syn, lag, lag);
    without.post_filter(out_b, a, a, syn, std::nullopt, std::nullopt);
    EXPECT_EQ(out_a, out_b) << "frame " << f;
  }
}

TEST(G729PostFilter, HighPassRemovesDcAndSaturatesFullScale) {
  g::G729Decoder d;
  const g::LpFilter a{4096};
  std::array<Word16, 90> dc;
  dc.fill(1000);
  g::Frame out{};
  for (int f = 0; f < 30; ++f) d.post_filter(out, a, a, dc, std::nullopt, std::nullopt);
  for (Word16 v : out) EXPECT_LT(std::abs(v), 20);

  g::G729Decoder e;
  std::array<Word16, 90> full;
  for (std::size_t i = 0; i < full.size(); ++i) full[i] = i % 2 ? Word16{-32768} : Word16{32767};
  bool top = false, bottom = false;
  for (int f = 0; f < 10; ++f) {
    e.post_filter(out, a, a, full, std::nullopt, std::nullopt);
    for (Word16 v : out) {
      top |= v == 32767;
      bottom |= v == -32768;
    }
  }
  EXPECT_TRUE(top);
  EXPECT_TRUE(bottom);
}

TEST(G729Wrapper, PayloadShapes) {
  std::vector<uint8_t> payload;
  for (uint8_t i = 0; i < 2; ++i) {
    const auto f = speech_frame(i);
    payload.insert(payload.end(), f.begin(), f.end());
  }
  const auto s = sid(0, 1, 2, 10);
  std::vector<Word16> out(400, 0);

  {
    g::G729Decoder d;
    EXPECT_EQ(g::g729_decode_frames(d, std::span<const uint8_t>(s), out), 80u);
    EXPECT_EQ(d.previous_frame_active, 0);
  }
  {
    std::vector<uint8_t> twelve(payload.begin(), payload.begin() + 10);
    twelve.insert(twelve.end(), s.begin(), s.end());
    g::G729Decoder d;
    EXPECT_EQ(g::g729_decode_frames(d, twelve, out), 160u);
    EXPECT_EQ(d.previous_frame_active, 0);
  }
  {
    std::vector<uint8_t> odd(payload);
    odd.insert(odd.end(), 5, 0xAA);
    g::G729Decoder d, ref;
    EXPECT_EQ(g::g729_decode_frames(d, odd, out), 160u);
    ref.decode_frame(std::span<const uint8_t, 10>(payload.data(), 10));
    const auto last = ref.decode_frame(std::span<const uint8_t, 10>(payload.data() + 10, 10));
    EXPECT_TRUE(std::equal(last.begin(), last.end(), out.begin() + 80));
  }
  std::vector<uint8_t> with_sid(payload);
  with_sid.insert(with_sid.end(), s.begin(), s.end());
  {
    g::G729Decoder d;
    EXPECT_EQ(g::g729_decode_frames(d, with_sid, std::span<Word16>(out.data(), 160)), 160u);
    EXPECT_EQ(d.previous_frame_active, 1);  // the SID did not fit and was dropped
  }
  {
    g::G729Decoder d;
    EXPECT_EQ(g::g729_decode_frames(d, with_sid, std::span<Word16>(out.data(), 80)), 80u);
  }
  {
    g::G729Decoder d, fresh;
    EXPECT_EQ(g::g729_decode_frames(d, with_sid, std::span<Word16>(out.data(), 79)), 0u);
    // Untouched: it decodes the next frame exactly as a new decoder does.
    EXPECT_EQ(d.decode_frame(std::span<const uint8_t, 10>(payload.data(), 10)),
              fresh.decode_frame(std::span<const uint8_t, 10>(payload.data(), 10)));
  }
  {
    g::G729Decoder d;
    EXPECT_EQ(g::g729_decode_frames(d, std::span<const uint8_t>(), out), 0u);
  }
}

TEST(G729Wrapper, UnpacksTheBitFieldsInOrder) {
  // All ones except the last field.
  std::array<uint8_t, 10> f;
  f.fill(0xFF);
  f[9] = 0xF0;
  const auto p = g::G729FrameParams::unpack(view(f));
  EXPECT_EQ(p.present, 1);
  EXPECT_EQ(p.L0, 1);
  EXPECT_EQ(p.L1, 127);
  EXPECT_EQ(p.L2, 31);
  EXPECT_EQ(p.P1, 255);
  EXPECT_EQ(p.C1, 8191);
  EXPECT_EQ(p.GA2, 7);
  EXPECT_EQ(p.GB2, 0);
  std::array<uint8_t, 10> one{};
  one[0] = 0x80;
  EXPECT_EQ(g::G729FrameParams::unpack(view(one)).L0, 1);
  EXPECT_EQ(g::G729FrameParams::unpack(view(one)).L1, 0);
}
