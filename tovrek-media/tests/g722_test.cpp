#include "tovrek-media/g722/g722.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "peers.hpp"
#include "signals.hpp"
#include "tovrek-media/g722/tables.hpp"
#include "testing/source_paths.hpp"

namespace tovrek::media {
namespace {

// ---- tables ----------------------------------------------------------------

// The values of one table in the reference JSON ({"tables": {NAME: {"dims": [...], "values": [...]}}}).
std::vector<long> reference_values(const std::string& json, const std::string& name) {
  const auto at = json.find("\"" + name + "\"");
  if (at == std::string::npos) return {};
  const auto values = json.find("\"values\"", at);
  const auto open = json.find('[', values);
  const auto close = json.find(']', open);
  if (values == std::string::npos || open == std::string::npos || close == std::string::npos) return {};
  std::vector<long> out;
  std::istringstream in(json.substr(open + 1, close - open - 1));
  std::string item;
  while (std::getline(in, item, ',')) out.push_back(std::stol(item));
  return out;
}

// FNV-1a over the values as 32-bit little-endian words, with the count first.
template <class Range>
std::uint64_t checksum(const Range& values) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  auto mix = [&](std::uint32_t w) {
    for (int i = 0; i < 4; ++i) {
      h ^= (w >> (8 * i)) & 0xFF;
      h *= 0x100000001b3ULL;
    }
  };
  mix(static_cast<std::uint32_t>(std::size(values)));
  for (auto v : values) mix(static_cast<std::uint32_t>(static_cast<std::int32_t>(v)));
  return h;
}

std::string read_reference_tables() {
  std::ifstream f(std::filesystem::path(tovrek::testing::data_dir()) / "g722-tables.json");
  if (!f) return {};
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

TEST(G722Tables, InverseQuantisersMatchTheReferenceData) {
  const std::string json = read_reference_tables();
  if (json.empty()) GTEST_SKIP() << "g722-tables.json is not beside this checkout";
  const auto qm6 = reference_values(json, "QM6");
  const auto qm5 = reference_values(json, "QM5");
  ASSERT_EQ(qm6.size(), 64u);
  ASSERT_EQ(qm5.size(), 32u);
  EXPECT_EQ(checksum(g722::kQm6), checksum(qm6));
  EXPECT_EQ(checksum(g722::kQm5), checksum(qm5));
}

TEST(G722Tables, ScaleFactorsFollowTheirFormula) {
  for (int i = 0; i < 32; ++i) EXPECT_EQ(g722::kIlb[i], std::lround(2048 * std::pow(2.0, i / 32.0))) << i;
  EXPECT_EQ(g722::kScaleFactors[0], 1);
  EXPECT_EQ(g722::kScaleFactors[64], 7);
  EXPECT_EQ(g722::kScaleFactors[352], 4095);
}

// ---- encoder and decoder -----------------------------------------------------

TEST(G722, FreshEncoderCodesTwoZerosAs0xFA) {
  G722State s;
  const std::int16_t zeros[2] = {0, 0};
  std::uint8_t byte = 0;
  ASSERT_EQ(g722_encode(s, zeros, std::span(&byte, 1)), 1u);
  EXPECT_EQ(byte, 0xFA);  // lower code 58 (level 4), upper code 3
}

TEST(G722, FrameLengths) {
  G722State enc;
  std::vector<std::int16_t> samples(321, 100);
  std::vector<std::uint8_t> bytes(200, 0x5A);
  EXPECT_EQ(g722_encode(enc, samples, bytes), 160u);
  EXPECT_EQ(bytes[160], 0x5A);

  G722State dec;
  const std::uint8_t three[3] = {0xFA, 0x12, 0x34};
  std::vector<std::int16_t> out(5, 7);
  EXPECT_EQ(g722_decode(dec, three, out), 4u);
  EXPECT_EQ(out[4], 7);
}

TEST(G722, FullScaleInputStaysInTheCodedRange) {
  // Full-scale square waves at several periods drive both sub-bands to their
  // limits; the decoder's output stays within -16384..16383 and the log scale
  // factors stay within their ranges all along.
  G722State enc;
  G722State dec;
  for (int period : {2, 4, 16, 160}) {
    std::vector<std::int16_t> in(3200);
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = (i / (period / 2)) % 2 ? -32768 : 32767;
    std::vector<std::uint8_t> bytes(in.size() / 2);
    std::vector<std::int16_t> out(in.size());
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      g722_encode(enc, std::span(in).subspan(2 * i, 2), std::span(bytes).subspan(i, 1));
      g722_decode(dec, std::span(bytes).subspan(i, 1), std::span(out).subspan(2 * i, 2));
      for (const G722State* s : {&enc, &dec}) {
        ASSERT_GE(s->lower.nb, 0);
        ASSERT_LE(s->lower.nb, 18432);
        ASSERT_GE(s->upper.nb, 0);
        ASSERT_LE(s->upper.nb, 22528);
      }
    }
    for (auto v : out) {
      ASSERT_LE(v, 16383);
      ASSERT_GE(v, -16384);
    }
  }
}

TEST(G722, UpperBandLogScaleSteps) {
  G722Band b = G722Band::upper();
  b.adapt(0, 0);
  EXPECT_EQ(b.nb, 798);
  b.adapt(2, 0);
  EXPECT_EQ(b.nb, (798 * 32512 >> 15) + 798);
  const std::int16_t before = b.nb;
  b.adapt(1, 0);
  EXPECT_EQ(b.nb, (before * 32512 >> 15) - 214);
  G722Band fresh = G722Band::upper();
  fresh.adapt(3, 0);
  EXPECT_EQ(fresh.nb, 0);  // -214 from 0 is held at the floor
}

TEST(G722, DecodesItsOwnSpeechCloseToTheInput) {
  const auto in = test::speech_like(16000, 16000, 12000);
  G722State enc;
  G722State dec;
  std::vector<std::uint8_t> bytes(in.size() / 2);
  std::vector<std::int16_t> out(in.size());
  g722_encode(enc, in, bytes);
  g722_decode(dec, bytes, out);
  // The filter pair delays the signal by 22 samples; past the start the
  // reconstruction is within the codec's usual signal-to-noise ratio.
  constexpr std::size_t kDelay = 22;
  double signal = 0;
  double noise = 0;
  for (std::size_t i = 1000; i + kDelay < in.size(); ++i) {
    signal += double(in[i]) * in[i];
    const double e = double(out[i + kDelay]) - in[i];
    noise += e * e;
  }
  EXPECT_GT(10 * std::log10(signal / noise), 15.0);
}

TEST(G722, LowerModesShareTheAdaptationAndDifferInOutput) {
  const auto in = test::speech_like(3200, 16000, 8000);
  G722State enc;
  std::vector<std::uint8_t> bytes(in.size() / 2);
  g722_encode(enc, in, bytes);
  G722State d64, d56, d48;
  d56.mode = 1;
  d48.mode = 2;
  std::vector<std::int16_t> o64(in.size()), o56(in.size()), o48(in.size());
  g722_decode(d64, bytes, o64);
  g722_decode(d56, bytes, o56);
  g722_decode(d48, bytes, o48);
  EXPECT_EQ(d64.lower, d56.lower);
  EXPECT_EQ(d64.lower, d48.lower);
  EXPECT_NE(o64, o56);
  EXPECT_NE(o56, o48);
}

// ---- against spandsp ---------------------------------------------------------
//
// spandsp runs the same sub-band ADPCM and the same filter taps but scales the
// filter by one more bit at each end: it halves 16-bit input before coding and
// doubles the decoded output. So our bytes for a signal x are spandsp's bytes
// for 2x, and our decoder's samples are spandsp's decoder's samples shifted
// right by one, for any byte stream. (spandsp's decoder wraps rather than
// saturates when its doubled output overflows, so the test signals keep that
// output within 16 bits.)

#if defined(TOVREK_HAVE_SPANDSP)
std::vector<std::int16_t> spandsp_decode(std::span<const std::uint8_t> bytes, int rate = 64000) {
  g722_decode_state_t* s = g722_decode_init(nullptr, rate, 0);
  std::vector<std::int16_t> out(2 * bytes.size());
  const int n = ::g722_decode(s, out.data(), bytes.data(), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  g722_decode_free(s);
  return out;
}
#endif

TEST(G722Peer, SpeechEncodedHereDecodesInSpandspAsInOurDecoder) {
  TOVREK_NEED_SPANDSP();
#if defined(TOVREK_HAVE_SPANDSP)
  const auto in = test::speech_like(16000 * 3, 16000, 8000);
  G722State enc;
  std::vector<std::uint8_t> bytes(in.size() / 2);
  ASSERT_EQ(g722_encode(enc, in, bytes), bytes.size());

  G722State dec;
  std::vector<std::int16_t> ours(in.size());
  ASSERT_EQ(g722_decode(dec, bytes, ours), in.size());
  const auto theirs = spandsp_decode(bytes);
  ASSERT_EQ(theirs.size(), ours.size());
  for (std::size_t i = 0; i < ours.size(); ++i) ASSERT_EQ(ours[i], theirs[i] >> 1) << "sample " << i;
#endif
}

TEST(G722Peer, SpeechEncodedBySpandspDecodesHereAsInSpandsp) {
  TOVREK_NEED_SPANDSP();
#if defined(TOVREK_HAVE_SPANDSP)
  auto in = test::speech_like(16000 * 3, 16000, 16000);
  g722_encode_state_t* pe = g722_encode_init(nullptr, 64000, 0);
  std::vector<std::uint8_t> bytes(in.size() / 2);
  const int n = ::g722_encode(pe, bytes.data(), in.data(), static_cast<int>(in.size()));
  g722_encode_free(pe);
  ASSERT_EQ(static_cast<std::size_t>(n), bytes.size());

  G722State dec;
  std::vector<std::int16_t> ours(in.size());
  g722_decode(dec, bytes, ours);
  const auto theirs = spandsp_decode(bytes);
  ASSERT_EQ(theirs.size(), ours.size());
  for (std::size_t i = 0; i < ours.size(); ++i) ASSERT_EQ(ours[i], theirs[i] >> 1) << "sample " << i;

  // And the encoders agree byte for byte once spandsp's input halving is undone.
  auto half = test::speech_like(16000 * 3, 16000, 8000);
  std::vector<std::int16_t> doubled(half.size());
  for (std::size_t i = 0; i < half.size(); ++i) doubled[i] = static_cast<std::int16_t>(2 * half[i]);
  G722State enc;
  std::vector<std::uint8_t> mine(half.size() / 2), peer(half.size() / 2);
  g722_encode(enc, half, mine);
  pe = g722_encode_init(nullptr, 64000, 0);
  ::g722_encode(pe, peer.data(), doubled.data(), static_cast<int>(doubled.size()));
  g722_encode_free(pe);
  EXPECT_EQ(mine, peer);
#endif
}

TEST(G722Peer, LowerRateModesDecodeAsSpandspDoes) {
  TOVREK_NEED_SPANDSP();
#if defined(TOVREK_HAVE_SPANDSP)
  const auto in = test::speech_like(16000, 16000, 8000);
  G722State enc;
  std::vector<std::uint8_t> bytes(in.size() / 2);
  g722_encode(enc, in, bytes);
  // spandsp reads the lower rates as 7- and 6-bit codes: the kept lower-band
  // bits with the two upper-band bits above them.
  for (auto [mode, rate, drop] : {std::tuple{1, 56000, 1}, std::tuple{2, 48000, 2}}) {
    std::vector<std::uint8_t> narrow(bytes.size());
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      narrow[i] = static_cast<std::uint8_t>(((bytes[i] & 63) >> drop) | ((bytes[i] >> 6) << (6 - drop)));
    }
    G722State dec;
    dec.mode = static_cast<std::uint8_t>(mode);
    std::vector<std::int16_t> ours(in.size());
    g722_decode(dec, bytes, ours);
    const auto theirs = spandsp_decode(narrow, rate);
    ASSERT_EQ(theirs.size(), ours.size());
    for (std::size_t i = 0; i < ours.size(); ++i) ASSERT_EQ(ours[i], theirs[i] >> 1) << rate << " sample " << i;
  }
#endif
}

}  // namespace
}  // namespace tovrek::media
