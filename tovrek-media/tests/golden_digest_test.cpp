// SHA-256 of each kernel's output over fixed inputs. The kernels are tuned for
// speed; these digests hold their output to the last sample and bit.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "testing/digest.hpp"
#include "tovrek-media/g711.hpp"
#include "tovrek-media/g722/g722.hpp"
#include "tovrek-media/g729/decoder.hpp"
#include "tovrek-media/g729/encoder.hpp"
#include "tovrek-media/resample.hpp"
#include "g729_signal.hpp"
#include "signals.hpp"

namespace tovrek::media {
namespace {

// Collects output as little-endian bytes, whatever the host's order.
class Digest {
 public:
  void add(std::span<const std::int16_t> v) {
    for (auto s : v) {
      bytes_.push_back(static_cast<std::uint8_t>(s & 0xFF));
      bytes_.push_back(static_cast<std::uint8_t>((static_cast<std::uint16_t>(s) >> 8) & 0xFF));
    }
  }
  void add(std::span<const std::uint8_t> v) { bytes_.insert(bytes_.end(), v.begin(), v.end()); }
  void add_byte(std::uint8_t b) { bytes_.push_back(b); }
  std::string hex() const { return testing::sha256_hex(bytes_); }

 private:
  std::vector<std::uint8_t> bytes_;
};

std::uint32_t next(std::uint32_t& lcg) { return lcg = lcg * 1664525u + 1013904223u; }

// Full-range white noise.
std::vector<std::int16_t> noise(std::size_t n, std::uint32_t seed) {
  std::vector<std::int16_t> v(n);
  for (auto& s : v) s = static_cast<std::int16_t>(next(seed) >> 16);
  return v;
}

// Full scale: a square wave at the rails, then a clipped sine that sits on them.
std::vector<std::int16_t> full_scale(std::size_t n) {
  std::vector<std::int16_t> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (i < n / 2) {
      v[i] = (i / 7) % 2 ? std::int16_t{-32768} : std::int16_t{32767};
    } else {
      const double s = 40000 * std::sin(static_cast<double>(i) * 0.0713);
      v[i] = static_cast<std::int16_t>(std::clamp(s, -32768.0, 32767.0));
    }
  }
  return v;
}

// Speech, silence, full scale and noise one after another, n samples each.
std::vector<std::int16_t> program(std::size_t n, double rate) {
  std::vector<std::int16_t> v = test::speech_like(n, rate, 30000);
  v.resize(2 * n, 0);
  const auto fs = full_scale(n);
  v.insert(v.end(), fs.begin(), fs.end());
  const auto nz = noise(n, 99);
  v.insert(v.end(), nz.begin(), nz.end());
  const auto quiet = test::speech_like(n, rate, 300);
  v.insert(v.end(), quiet.begin(), quiet.end());
  return v;
}

TEST(GoldenDigest, G711EveryLinearValueAndEveryCode) {
  std::vector<std::int16_t> all(65536);
  for (int i = 0; i < 65536; ++i) all[i] = static_cast<std::int16_t>(i - 32768);
  std::vector<std::uint8_t> codes(256);
  for (int i = 0; i < 256; ++i) codes[i] = static_cast<std::uint8_t>(i);
  const struct {
    G711Law law;
    const char* encoded;
    const char* decoded;
  } cases[] = {
      {G711Law::MuLaw, "5ee7cf5f273f842d2234121e4cb0c98d6b20a99ac29026f94e05b36955b195be",
       "3dab54339e520bb2c924826e3b72a917a2b612e9fd12fc867500f1d983a75827"},
      {G711Law::ALaw, "61ab4ea19c31b12928e2b51176bd343304bde4314e26a84aa52a71e46942b893",
       "e04788d110e58ff8c70c93b8480190d973e3b67876b6119abbaec766cc75c174"},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> enc(all.size());
    // Odd lengths reach every tail of the frame loops.
    for (std::size_t at = 0, len = 1; at < all.size(); at += len, len = len % 37 + 1)
      g711_encode(c.law, std::span(all).subspan(at, std::min(len, all.size() - at)),
                  std::span(enc).subspan(at));
    for (std::size_t i = 0; i < all.size(); ++i) ASSERT_EQ(enc[i], g711_encode_sample(c.law, all[i])) << all[i];
    Digest e;
    e.add(enc);
    EXPECT_EQ(e.hex(), c.encoded) << "law " << int(c.law);
    std::vector<std::int16_t> dec(256);
    g711_decode(c.law, codes, dec);
    Digest d;
    d.add(dec);
    EXPECT_EQ(d.hex(), c.decoded) << "law " << int(c.law);
  }
}

TEST(GoldenDigest, G722EncodeAndDecodeInEachMode) {
  const auto pcm = program(16000, 16000);
  G722State enc;
  std::vector<std::uint8_t> bytes(pcm.size() / 2);
  // 20 ms frames, then one call over an odd remainder.
  std::size_t done = 0;
  for (; done + 320 <= pcm.size() - 1000; done += 320)
    g722_encode(enc, std::span(pcm).subspan(done, 320), std::span(bytes).subspan(done / 2, 160));
  g722_encode(enc, std::span(pcm).subspan(done), std::span(bytes).subspan(done / 2));
  Digest e;
  e.add(bytes);
  EXPECT_EQ(e.hex(), "9c57407773234e9471f1154a1c9123789f3a64f1f433278945263cea0182718d");

  const char* decoded[] = {"8fe2c5f7f39ba6d374faa31154db4b37f6c93c1022d7fa80b7447cdac541da3a",
                           "8b1e83c00450d145a62d8cf9f577bac165ef81c921c3982e11b3d16531cf4a0b",
                           "31102952b0ce7ea064844f1f94cb085671bed60bd26678c749a63726325c0a58"};
  auto random = noise(8000, 7);
  std::vector<std::uint8_t> garbage(random.size());
  for (std::size_t i = 0; i < random.size(); ++i) garbage[i] = static_cast<std::uint8_t>(random[i]);
  for (std::uint8_t mode = 0; mode < 3; ++mode) {
    G722State dec;
    dec.mode = mode;
    Digest d;
    for (auto input : {std::span<const std::uint8_t>(bytes), std::span<const std::uint8_t>(garbage)}) {
      std::vector<std::int16_t> out(2 * input.size());
      for (std::size_t at = 0; at < input.size(); at += 160)
        g722_decode(dec, input.subspan(at, std::min<std::size_t>(160, input.size() - at)),
                    std::span(out).subspan(2 * at));
      d.add(out);
    }
    EXPECT_EQ(d.hex(), decoded[mode]) << "mode " << int(mode);
  }
}

TEST(GoldenDigest, ResamplerEveryRatePairAndBlockSize) {
  const std::uint32_t rates[] = {8000, 11025, 16000, 22050, 24000, 32000, 44100, 48000};
  Digest all;
  for (auto in : rates) {
    for (auto out : rates) {
      auto r = Resampler::create(in, out);
      if (!r) continue;
      const auto pcm = program(in / 4, in);
      // 20 ms blocks, then a second pass in ragged blocks through the same state.
      std::vector<std::int16_t> buf(pcm.size() * out / in + 64);
      const std::size_t block = in / 50;
      for (std::size_t at = 0; at < pcm.size(); at += block) {
        auto n = r->process(std::span(pcm).subspan(at, std::min(block, pcm.size() - at)), buf);
        ASSERT_TRUE(n.has_value());
        all.add(std::span<const std::int16_t>(buf).first(*n));
      }
      std::size_t len = 1;
      for (std::size_t at = 0; at < pcm.size(); at += len, len = (len * 7 + 3) % 701 + 1) {
        auto n = r->process(std::span(pcm).subspan(at, std::min(len, pcm.size() - at)), buf);
        ASSERT_TRUE(n.has_value());
        all.add(std::span<const std::int16_t>(buf).first(*n));
      }
      all.add_byte(0xA5);
    }
  }
  EXPECT_EQ(all.hex(), "dae98e43fca5544de47e4103892c6f334393c33e089912a4d9f7b62d5d6a8699");
}

std::vector<int16_t> g729_program() {
  auto pcm = g729_test::speech_like(200);
  const auto fs = full_scale(80 * 40);
  pcm.insert(pcm.end(), fs.begin(), fs.end());
  const auto nz = noise(80 * 40, 5);
  pcm.insert(pcm.end(), nz.begin(), nz.end());
  pcm.insert(pcm.end(), 80 * 40, 0);
  const auto more = g729_test::speech_like(100, 77);
  pcm.insert(pcm.end(), more.begin(), more.end());
  return pcm;
}

TEST(GoldenDigest, G729EncodeAndDecodeWithAndWithoutAnnexBAndErasures) {
  const auto pcm = g729_program();
  const char* expected[2][2] = {
      {"989888a4a8d008d22eaa602fc88ba3226c136df89e6d73c1751e50a78d88603c",
       "08ba0e5d1c562e235a1bc877712fd85f9a8a9c78abacb31341d8d078fdfb6da4"},
      {"f52494e04ea74897d376ec3d235568d53067a2cdc6c2ca348f9d7e35632d202d",
       "f98e6a123db26a857a334ed6e6dfdd5451bb29d373953c8102e753416b1d6b0e"}};
  for (bool annex_b : {false, true}) {
    g729::G729Encoder enc(annex_b);
    std::vector<g729::G729EncodedFrame> frames;
    Digest e;
    for (std::size_t at = 0; at + 80 <= pcm.size(); at += 80) {
      frames.push_back(enc.encode_frame(std::span<const int16_t, 80>(&pcm[at], 80)));
      e.add_byte(static_cast<std::uint8_t>(frames.back().kind));
      e.add(frames.back().bytes());
    }
    EXPECT_EQ(e.hex(), expected[annex_b][0]) << "annex b " << annex_b;
    if (annex_b) {
      // The digest covers the silence coding only if the input reached it.
      using Kind = g729::G729EncodedFrame::Kind;
      auto has = [&](Kind k) { return std::any_of(frames.begin(), frames.end(), [&](auto& f) { return f.kind == k; }); };
      ASSERT_TRUE(has(Kind::Sid));
      ASSERT_TRUE(has(Kind::NoTransmission));
    }

    // Erasures: single losses, then a burst of six every 50 frames.
    g729::G729Decoder dec;
    Digest d;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      const auto& f = frames[i];
      g729::Frame out;
      if (i % 13 == 5 || i % 50 >= 44) {
        out = dec.decode_lost_frame();
      } else if (f.kind == g729::G729EncodedFrame::Kind::Speech) {
        out = dec.decode_frame(std::span<const uint8_t, 10>(f.payload.data(), 10));
      } else if (f.kind == g729::G729EncodedFrame::Kind::Sid) {
        out = dec.decode_comfort_noise(std::span<const uint8_t, 2>(f.payload.data(), 2));
      } else {
        out = dec.decode_no_transmission();
      }
      d.add(out);
    }
    // Random payloads push the decoder through unlikely parameters.
    std::uint32_t seed = 3;
    for (int i = 0; i < 200; ++i) {
      std::array<uint8_t, 10> raw{};
      for (auto& b : raw) b = static_cast<uint8_t>(next(seed) >> 24);
      d.add(dec.decode_frame(std::span<const uint8_t, 10>(raw)));
    }
    EXPECT_EQ(d.hex(), expected[annex_b][1]) << "annex b " << annex_b;
  }
}

}  // namespace
}  // namespace tovrek::media
