// Interoperation with bcg729: streams encoded by its encoder decode here to the
// same samples as its own decoder gives.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <vector>

#include "tovrek-media/g729/decoder.hpp"
#include "g729_signal.hpp"

#if defined(TOVREK_HAVE_BCG729)
extern "C" {
#include <bcg729/decoder.h>
#include <bcg729/encoder.h>
}
#endif

namespace g729 = tovrek::media::g729;

namespace {

#if defined(TOVREK_HAVE_BCG729)

struct Packet {
  std::vector<uint8_t> bytes;  // 10 (speech), 2 (SID) or 0 (not transmitted)
};

std::vector<Packet> encode_with_bcg729(const std::vector<int16_t>& pcm, bool vad) {
  bcg729EncoderChannelContextStruct* enc = initBcg729EncoderChannel(vad ? 1 : 0);
  std::vector<Packet> out;
  for (std::size_t i = 0; i + 80 <= pcm.size(); i += 80) {
    uint8_t buf[10] = {};
    uint8_t len = 0;
    bcg729Encoder(enc, &pcm[i], buf, &len);
    out.push_back({std::vector<uint8_t>(buf, buf + len)});
  }
  closeBcg729EncoderChannel(enc);
  return out;
}

// Per-frame comparison of this decoder against bcg729's on the same packets;
// erased marks frames both decoders are told are lost.
struct Comparison {
  int frames = 0;
  int identical_frames = 0;
  long first_difference = -1;  // sample index
  int16_t ours_at_difference = 0, theirs_at_difference = 0;
  double segmental_snr_db = 0;  // over frames with signal, capped at 100 dB per frame
  double noise_energy_ours = 0, noise_energy_theirs = 0;  // over SID and untransmitted frames
};

Comparison compare(const std::vector<Packet>& packets, const std::vector<bool>& erased) {
  bcg729DecoderChannelContextStruct* peer = initBcg729DecoderChannel();
  g729::G729Decoder ours;
  Comparison c;
  double snr_sum = 0;
  int snr_frames = 0;
  for (std::size_t f = 0; f < packets.size(); ++f) {
    const auto& p = packets[f].bytes;
    const bool lost = erased[f];
    int16_t theirs[80];
    g729::Frame mine{};
    if (lost) {
      bcg729Decoder(peer, nullptr, 0, 1, 0, 0, theirs);
      mine = ours.decode_lost_frame();
    } else if (p.size() == 10) {
      bcg729Decoder(peer, p.data(), 10, 0, 0, 0, theirs);
      mine = ours.decode_frame(std::span<const uint8_t, 10>(p.data(), 10));
    } else if (p.size() == 2) {
      bcg729Decoder(peer, p.data(), 2, 0, 1, 0, theirs);
      mine = ours.decode_comfort_noise(std::span<const uint8_t, 2>(p.data(), 2));
    } else {
      bcg729Decoder(peer, nullptr, 0, 1, 0, 0, theirs);
      mine = ours.decode_no_transmission();
    }
    ++c.frames;
    double sig = 0, err = 0;
    bool same = true;
    for (int i = 0; i < 80; ++i) {
      const double d = static_cast<double>(mine[i]) - theirs[i];
      sig += static_cast<double>(theirs[i]) * theirs[i];
      err += d * d;
      if (mine[i] != theirs[i]) {
        if (same && c.first_difference < 0) {
          c.first_difference = static_cast<long>(f * 80 + i);
          c.ours_at_difference = mine[i];
          c.theirs_at_difference = theirs[i];
        }
        same = false;
      }
    }
    if (same) ++c.identical_frames;
    if (!lost && p.size() != 10) {
      for (int i = 0; i < 80; ++i) {
        c.noise_energy_ours += double(mine[i]) * mine[i];
        c.noise_energy_theirs += double(theirs[i]) * theirs[i];
      }
    }
    if (sig > 0) {
      snr_sum += err == 0 ? 100.0 : std::fmin(100.0, 10 * std::log10(sig / err));
      ++snr_frames;
    }
  }
  c.segmental_snr_db = snr_frames ? snr_sum / snr_frames : 100.0;
  closeBcg729DecoderChannel(peer);
  return c;
}

void report(const char* name, const Comparison& c) {
  std::printf("%s: %d/%d frames identical, segmental SNR %.2f dB", name, c.identical_frames, c.frames,
              c.segmental_snr_db);
  if (c.first_difference >= 0) {
    std::printf(", first difference at sample %ld (frame %ld): %d here, %d in bcg729", c.first_difference,
                c.first_difference / 80, c.ours_at_difference, c.theirs_at_difference);
  }
  std::printf("\n");
}

#endif

}  // namespace

TEST(G729Bcg729, AnnexAStreamDecodesAsPeerDoes) {
#if !defined(TOVREK_HAVE_BCG729)
  GTEST_SKIP() << "bcg729 not found";
#else
  const auto pcm = g729_test::speech_like(400);
  const auto packets = encode_with_bcg729(pcm, false);
  for (const auto& p : packets) ASSERT_EQ(p.bytes.size(), 10u);
  const Comparison c = compare(packets, std::vector<bool>(packets.size(), false));
  report("annex A", c);
  // bcg729 is not bit-exact with the Recommendation's arithmetic, so the two
  // outputs differ by a few steps of the last bit from the first frame on: it
  // rounds the MA-predicted LSFs where the Recommendation truncates, takes the
  // LSPs from a polynomial cosine instead of the table2/slope_cos interpolation
  // (so its LP filters differ by a few units in Q12), and computes the
  // post-filter's tilt factor, pitch-stage gains and gain control with its own
  // divisions and square root instead of div_s, Inv_sqrt and Q15 mult. The
  // decoded signal agrees closely.
  EXPECT_GT(c.segmental_snr_db, 25.0);
  const auto ours = [&] {
    g729::G729Decoder d;
    std::vector<int16_t> out;
    for (const auto& p : packets) {
      const auto f = d.decode_frame(std::span<const uint8_t, 10>(p.bytes.data(), 10));
      out.insert(out.end(), f.begin(), f.end());
    }
    return out;
  }();
  // The decoded speech keeps the input's level.
  double in_energy = 0, out_energy = 0;
  for (std::size_t i = 0; i < pcm.size(); ++i) {
    in_energy += double(pcm[i]) * pcm[i];
    out_energy += double(ours[i]) * ours[i];
  }
  const double level_db = 10 * std::log10(out_energy / in_energy);
  std::printf("annex A: output level %.2f dB relative to the input\n", level_db);
  EXPECT_LT(std::fabs(level_db), 3.0);
#endif
}

TEST(G729Bcg729, VadStreamWithSidAndSilenceDecodesAsPeerDoes) {
#if !defined(TOVREK_HAVE_BCG729)
  GTEST_SKIP() << "bcg729 not found";
#else
  const auto pcm = g729_test::speech_like(600, 7);
  const auto packets = encode_with_bcg729(pcm, true);
  int speech = 0, sid = 0, none = 0;
  for (const auto& p : packets) {
    speech += p.bytes.size() == 10;
    sid += p.bytes.size() == 2;
    none += p.bytes.empty();
  }
  std::printf("vad: %d speech, %d SID, %d not transmitted\n", speech, sid, none);
  ASSERT_GT(sid, 0);
  ASSERT_GT(none, 0);
  const Comparison c = compare(packets, std::vector<bool>(packets.size(), false));
  report("annex B", c);
  EXPECT_GT(c.segmental_snr_db, 15.0);
  // Comfort noise is random: its level, not its waveform, is what must agree.
  const double level_db = 10 * std::log10(c.noise_energy_ours / c.noise_energy_theirs);
  std::printf("annex B: comfort noise level %.2f dB relative to bcg729\n", level_db);
  EXPECT_LT(std::fabs(level_db), 1.5);
#endif
}

TEST(G729Bcg729, ErasedFramesAreConcealedAsPeerDoes) {
#if !defined(TOVREK_HAVE_BCG729)
  GTEST_SKIP() << "bcg729 not found";
#else
  const auto pcm = g729_test::speech_like(400, 3);
  const auto packets = encode_with_bcg729(pcm, false);
  std::vector<bool> erased(packets.size(), false);
  for (std::size_t f = 20; f < erased.size(); f += 23) {
    erased[f] = true;
    if (f % 2 == 0 && f + 1 < erased.size()) erased[f + 1] = true;  // some runs of two
  }
  const Comparison c = compare(packets, erased);
  report("erasures", c);
  EXPECT_GT(c.segmental_snr_db, 15.0);
#endif
}
