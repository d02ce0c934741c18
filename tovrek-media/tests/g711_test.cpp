#include "tovrek-media/g711.hpp"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "peers.hpp"

namespace tovrek::media {
namespace {

TEST(G711, MuLawEdgeValues) {
  struct Case {
    std::int16_t x;
    std::uint8_t code;
  } cases[] = {{0, 0xFF}, {1, 0xFF}, {-1, 0x7F}, {32767, 0x80}, {-32768, 0x00}, {100, 0xF2}};
  for (const auto& c : cases) EXPECT_EQ(g711_encode_sample(G711Law::MuLaw, c.x), c.code) << c.x;
  EXPECT_EQ(g711_decode_sample(G711Law::MuLaw, 0x80), 32124);
  EXPECT_EQ(g711_decode_sample(G711Law::MuLaw, 0x00), -32124);
  EXPECT_EQ(g711_decode_sample(G711Law::MuLaw, 0x7F), 0);
  EXPECT_EQ(g711_decode_sample(G711Law::MuLaw, 0xFF), 0);
  EXPECT_EQ(g711_decode_sample(G711Law::MuLaw, 0xF2), 104);
}

TEST(G711, ALawEdgeValues) {
  struct Case {
    std::int16_t x;
    std::uint8_t code;
    std::int16_t decoded;
  } cases[] = {{0, 0xD5, 8}, {-1, 0x55, -8}, {16, 0xD4, 24}, {32767, 0xAA, 32256}, {-32768, 0x2A, -32256}};
  for (const auto& c : cases) {
    EXPECT_EQ(g711_encode_sample(G711Law::ALaw, c.x), c.code) << c.x;
    EXPECT_EQ(g711_decode_sample(G711Law::ALaw, c.code), c.decoded) << c.x;
  }
}

TEST(G711, FrameLengthsAreTheShorterOfInputAndOutput) {
  std::vector<std::uint8_t> payload(160, 0x80);
  std::vector<std::int16_t> out(100, 7);
  EXPECT_EQ(g711_decode(G711Law::MuLaw, payload, out), 100u);
  for (auto s : out) EXPECT_EQ(s, 32124);

  std::vector<std::int16_t> untouched(10, 7);
  EXPECT_EQ(g711_decode(G711Law::ALaw, std::span<const std::uint8_t>{}, untouched), 0u);
  for (auto s : untouched) EXPECT_EQ(s, 7);

  std::array<std::int16_t, 5> samples = {0, 1, -1, 100, 32767};
  std::array<std::uint8_t, 8> bytes;
  bytes.fill(0x11);
  EXPECT_EQ(g711_encode(G711Law::MuLaw, samples, bytes), 5u);
  EXPECT_EQ(bytes[3], 0xF2);
  EXPECT_EQ(bytes[5], 0x11);  // past n: left as it was
}

TEST(G711, FrameFunctionsMatchThePerSampleCodes) {
  // Odd lengths exercise the eight-at-a-time steps and the tail together.
  for (auto law : {G711Law::MuLaw, G711Law::ALaw}) {
    std::vector<std::uint8_t> codes(256 + 7);
    for (std::size_t i = 0; i < codes.size(); ++i) codes[i] = static_cast<std::uint8_t>(i * 37);
    std::vector<std::int16_t> out(codes.size());
    ASSERT_EQ(g711_decode(law, codes, out), codes.size());
    for (std::size_t i = 0; i < codes.size(); ++i) EXPECT_EQ(out[i], g711_decode_sample(law, codes[i]));
    std::vector<std::uint8_t> back(out.size());
    ASSERT_EQ(g711_encode(law, out, back), out.size());
    // Every decoded level encodes back to its own level (mu-law's two zero
    // codes share one, so levels are compared, not codes).
    for (std::size_t i = 0; i < out.size(); ++i) {
      EXPECT_EQ(g711_decode_sample(law, back[i]), out[i]);
    }
  }
}

TEST(G711Peer, AllCodesAndSamplesMatchSpandsp) {
  TOVREK_NEED_SPANDSP();
#if defined(TOVREK_HAVE_SPANDSP)
  for (auto [law, mode] : {std::pair{G711Law::MuLaw, G711_ULAW}, std::pair{G711Law::ALaw, G711_ALAW}}) {
    g711_state_t* peer = g711_init(nullptr, mode);
    ASSERT_NE(peer, nullptr);

    std::vector<std::uint8_t> codes(256);
    for (int i = 0; i < 256; ++i) codes[i] = static_cast<std::uint8_t>(i);
    std::vector<std::int16_t> ours(256), theirs(256);
    g711_decode(law, codes, ours);
    ::g711_decode(peer, theirs.data(), codes.data(), 256);
    EXPECT_EQ(ours, theirs) << "law " << static_cast<int>(law);

    std::vector<std::int16_t> samples(65536);
    for (int i = 0; i < 65536; ++i) samples[i] = static_cast<std::int16_t>(i - 32768);
    std::vector<std::uint8_t> enc_ours(65536), enc_theirs(65536);
    g711_encode(law, samples, enc_ours);
    ::g711_encode(peer, enc_theirs.data(), samples.data(), 65536);
    if (law == G711Law::MuLaw) {
      EXPECT_EQ(enc_ours, enc_theirs);
    } else {
      // spandsp's A-law takes the one's complement -x - 1 as the magnitude of a
      // negative sample, so its decision levels below zero sit one step lower
      // than ours, which take |x| and treat both signs alike: our code for x
      // is spandsp's for x - 1. Non-negative samples agree exactly.
      for (int x = -32768; x < 32768; ++x) {
        const std::uint8_t mine = enc_ours[x + 32768];
        const std::uint8_t peer_code = x >= 0 || x == -32768 ? enc_theirs[x + 32768] : enc_theirs[x - 1 + 32768];
        ASSERT_EQ(mine, peer_code) << "A-law sample " << x;
      }
    }
    g711_free(peer);
  }
#endif
}

TEST(G711Peer, AllCodesDecodeAsSoxDecodesThem) {
  if (!test::have_sox()) GTEST_SKIP() << "sox not found at configure time";
  std::vector<std::uint8_t> codes(256);
  for (int i = 0; i < 256; ++i) codes[i] = static_cast<std::uint8_t>(i);
  for (auto [law, name] : {std::pair{G711Law::MuLaw, "u-law"}, std::pair{G711Law::ALaw, "a-law"}}) {
    const auto out = test::run_sox(codes, std::string("-t raw -r 8000 -c 1 -b 8 -e ") + name,
                                   "-t raw -r 8000 -c 1 -b 16 -e signed -L");
    ASSERT_TRUE(out.has_value());
    ASSERT_EQ(out->size(), 512u);
    for (int i = 0; i < 256; ++i) {
      const auto theirs = static_cast<std::int16_t>((*out)[2 * i] | (*out)[2 * i + 1] << 8);
      EXPECT_EQ(g711_decode_sample(law, codes[i]), theirs) << name << " code " << i;
    }
  }
}

}  // namespace
}  // namespace tovrek::media
