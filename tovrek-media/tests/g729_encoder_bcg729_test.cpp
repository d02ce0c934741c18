// The encoder against bcg729: our bitstream decodes in bcg729's decoder as
// well as bcg729's own bitstream does, the parameters of the two encoders are
// compared, and our SID stream plays as comfort noise there.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <vector>

#include "tovrek-media/g729/decoder.hpp"
#include "tovrek-media/g729/encoder.hpp"
#include "g729_signal.hpp"

#if defined(TOVREK_HAVE_BCG729)
extern "C" {
#include <bcg729/decoder.h>
#include <bcg729/encoder.h>
}
#endif

using namespace tovrek::media::g729;

namespace {

#if defined(TOVREK_HAVE_BCG729)

using Packets = std::vector<std::vector<uint8_t>>;

Packets encode_ours(const std::vector<int16_t>& pcm, bool annex_b) {
  G729Encoder enc(annex_b);
  Packets out;
  for (std::size_t i = 0; i + 80 <= pcm.size(); i += 80) {
    const auto f = enc.encode_frame(std::span<const int16_t, 80>(&pcm[i], 80));
    out.emplace_back(f.bytes().begin(), f.bytes().end());
  }
  return out;
}

Packets encode_peer(const std::vector<int16_t>& pcm, bool vad) {
  bcg729EncoderChannelContextStruct* enc = initBcg729EncoderChannel(vad ? 1 : 0);
  Packets out;
  for (std::size_t i = 0; i + 80 <= pcm.size(); i += 80) {
    uint8_t buf[10] = {};
    uint8_t len = 0;
    bcg729Encoder(enc, &pcm[i], buf, &len);
    out.emplace_back(buf, buf + len);
  }
  closeBcg729EncoderChannel(enc);
  return out;
}

std::vector<int16_t> decode_peer(const Packets& packets) {
  bcg729DecoderChannelContextStruct* dec = initBcg729DecoderChannel();
  std::vector<int16_t> out;
  for (const auto& p : packets) {
    int16_t pcm[80] = {};
    if (p.size() == 10) bcg729Decoder(dec, p.data(), 10, 0, 0, 0, pcm);
    else if (p.size() == 2) bcg729Decoder(dec, p.data(), 2, 0, 1, 0, pcm);
    else bcg729Decoder(dec, nullptr, 0, 1, 1, 0, pcm);
    out.insert(out.end(), pcm, pcm + 80);
  }
  closeBcg729DecoderChannel(dec);
  return out;
}

std::vector<int16_t> decode_ours(const Packets& packets) {
  G729Decoder dec;
  std::vector<int16_t> out;
  for (const auto& p : packets) {
    Frame f{};
    if (p.size() == 10) f = dec.decode_frame(std::span<const uint8_t, 10>(p.data(), 10));
    else if (p.size() == 2) f = dec.decode_comfort_noise(std::span<const uint8_t, 2>(p.data(), 2));
    else f = dec.decode_no_transmission();
    out.insert(out.end(), f.begin(), f.end());
  }
  return out;
}

// Segmental SNR of out against the input delayed by the codec's 40 samples,
// over frames whose input has signal, each frame capped at 100 dB.
double segmental_snr(const std::vector<int16_t>& in, const std::vector<int16_t>& out) {
  constexpr std::size_t delay = 40;
  double sum = 0;
  int frames = 0;
  for (std::size_t f = 1; (f + 1) * 80 + delay <= out.size() && (f + 1) * 80 <= in.size(); ++f) {
    double sig = 0, err = 0;
    for (std::size_t n = f * 80; n < (f + 1) * 80; ++n) {
      const double x = in[n - delay];
      const double e = x - out[n];
      sig += x * x;
      err += e * e;
    }
    if (sig < 80.0 * 100 * 100) continue;
    sum += err == 0 ? 100.0 : std::fmin(100.0, 10 * std::log10(sig / err));
    ++frames;
  }
  return frames ? sum / frames : 0;
}

struct Agreement {
  int frames = 0, identical = 0;
  int params = 0, equal_params = 0;
  int per_param[15] = {};
};

Agreement compare(const Packets& a, const Packets& b) {
  Agreement g;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (a[i].size() != 10 || b[i].size() != 10) continue;
    ++g.frames;
    if (a[i] == b[i]) ++g.identical;
    const auto pa = G729FrameParams::unpack(std::span<const uint8_t, 10>(a[i].data(), 10));
    const auto pb = G729FrameParams::unpack(std::span<const uint8_t, 10>(b[i].data(), 10));
    const int16_t va[15] = {pa.L0, pa.L1, pa.L2, pa.L3, pa.P1, pa.P0, pa.C1, pa.S1, pa.GA1, pa.GB1,
                            pa.P2, pa.C2, pa.S2, pa.GA2, pa.GB2};
    const int16_t vb[15] = {pb.L0, pb.L1, pb.L2, pb.L3, pb.P1, pb.P0, pb.C1, pb.S1, pb.GA1, pb.GB1,
                            pb.P2, pb.C2, pb.S2, pb.GA2, pb.GB2};
    for (int k = 0; k < 15; ++k) {
      ++g.params;
      if (va[k] == vb[k]) {
        ++g.equal_params;
        ++g.per_param[k];
      }
    }
  }
  return g;
}

#endif

}  // namespace

TEST(G729EncoderBcg729, SpeechDecodesInPeerAsWellAsPeerOwnStream) {
#if !defined(TOVREK_HAVE_BCG729)
  GTEST_SKIP() << "bcg729 not found";
#else
  const auto pcm = g729_test::speech_like(300);
  const Packets ours = encode_ours(pcm, false);
  const Packets theirs = encode_peer(pcm, false);
  const double ours_in_peer = segmental_snr(pcm, decode_peer(ours));
  const double theirs_in_peer = segmental_snr(pcm, decode_peer(theirs));
  const double ours_here = segmental_snr(pcm, decode_ours(ours));
  std::printf("segmental SNR: ours via bcg729 %.2f dB, bcg729 via bcg729 %.2f dB, ours via ours %.2f dB\n",
              ours_in_peer, theirs_in_peer, ours_here);
  EXPECT_GT(ours_in_peer, theirs_in_peer - 0.5);
  EXPECT_GT(ours_here, theirs_in_peer - 0.5);

  const Agreement g = compare(ours, theirs);
  static const char* names[15] = {"L0", "L1", "L2", "L3", "P1", "P0", "C1", "S1",
                                  "GA1", "GB1", "P2", "C2", "S2", "GA2", "GB2"};
  std::printf("bit agreement with bcg729's encoder: %d/%d frames identical, %d/%d parameters equal\n",
              g.identical, g.frames, g.equal_params, g.params);
  for (int k = 0; k < 15; ++k) std::printf("  %s %d/%d", names[k], g.per_param[k], g.frames);
  std::printf("\n");
  // The LSP quantiser and the open-loop pitch run the same arithmetic in both
  // encoders; the first frames, before any excitation difference builds up,
  // agree in every parameter.
  ASSERT_GT(g.frames, 0);
  EXPECT_GT(g.per_param[0] + g.per_param[1], g.frames);  // L0 and L1 mostly agree
#endif
}

TEST(G729EncoderBcg729, SidStreamPlaysAsComfortNoiseInPeer) {
#if !defined(TOVREK_HAVE_BCG729)
  GTEST_SKIP() << "bcg729 not found";
#else
  // One second of speech, then two seconds of noise at the level of its pauses.
  auto pcm = g729_test::speech_like(100);
  uint32_t lcg = 7;
  for (int n = 0; n < 16000; ++n) {
    lcg = lcg * 1664525u + 1013904223u;
    pcm.push_back(static_cast<int16_t>(static_cast<int32_t>(lcg) >> 26));
  }
  const Packets ours = encode_ours(pcm, true);
  int sid = 0, none = 0;
  for (std::size_t i = 100; i < ours.size(); ++i) {
    sid += ours[i].size() == 2;
    none += ours[i].empty();
  }
  EXPECT_GT(sid, 0);
  EXPECT_GT(none, sid);
  const auto out = decode_peer(ours);
  double in_e = 0, out_e = 0;
  for (std::size_t n = 150 * 80; n < pcm.size(); ++n) {
    in_e += double(pcm[n]) * pcm[n];
    out_e += double(out[n]) * out[n];
  }
  const double level_db = 10 * std::log10((out_e + 1) / (in_e + 1));
  std::printf("comfort noise in bcg729 from our SIDs: %.2f dB against the input noise (%d SID, %d untransmitted)\n",
              level_db, sid, none);
  EXPECT_LT(std::fabs(level_db), 6.0);
#endif
}
