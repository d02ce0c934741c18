/*
 * Checks the codec lookup functions and the per-call CodecState against fixed expected values. The
 * lookups (frame sizes, rtpmap matching, keypad codes, audio engine numbering) are compared as
 * tables of cases. The CodecState tests build a state from a codec and a frame length in
 * milliseconds, then check the length it accepts, its size in samples and how it fills lost
 * frames. Each test creates its own states, so none depends on another having run.
 */
#include "tovrek/session/codec.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "tovrek/session/codec_state.hpp"

namespace tovrek::engine {

using session::Codec;
using session::CodecState;
using session::to_media_codec;

namespace {

TEST(Codec, TwentyMillisecondFrames) {
  struct Case {
    Codec codec;
    uint64_t samples;
    uint64_t bytes;
    uint32_t ticks;
  };
  // Samples follow the audio rate and ticks the RTP clock, and the two differ for G722: 20 ms is
  // 320 samples at 16 kHz but 160 ticks, because its RTP clock is 8000. L16 takes two bytes a
  // sample, so 160 samples give 320 bytes. Opus varies in size, so its 1275 is the largest a
  // single frame can be.
  const std::vector<Case> cases{
      {Codec::Pcmu, 160, 160, 160},        {Codec::Pcma, 160, 160, 160},  {Codec::G722, 320, 160, 160},
      {Codec::G729, 160, 20, 160},         {Codec::Opus, 960, 1275, 960}, {Codec::L16Narrowband, 160, 320, 160},
      {Codec::L16Wideband, 320, 640, 320},
  };
  for (const auto& c : cases) {
    auto state = CodecState::create(c.codec, 20);
    ASSERT_TRUE(state) << to_string(c.codec);
    EXPECT_EQ(state->frame_samples(), c.samples) << to_string(c.codec);
    EXPECT_EQ(state->codec(), c.codec);
    EXPECT_EQ(session::frame_bytes(c.codec, 20), c.bytes) << to_string(c.codec);
    EXPECT_EQ(session::frame_ticks(c.codec, 20), c.ticks) << to_string(c.codec);
  }
}

TEST(Codec, FromRtpmap) {
  struct Case {
    std::string_view encoding;
    std::optional<std::string> parameters;
    uint32_t clock;
    std::optional<Codec> codec;
  };
  // Encoding names match in either case but only whole, so "PCMU8" is not PCMU. For L16 the clock
  // picks the codec, and the parameter is a channel count that may be absent or padded with
  // spaces; "2" is refused.
  const std::vector<Case> cases{
      {"l16", std::nullopt, 16000, Codec::L16Wideband}, {"l16", " 1 ", 16000, Codec::L16Wideband},
      {"L16", "1", 8000, Codec::L16Narrowband},         {"l16", "2", 16000, std::nullopt},
      {"L16", std::nullopt, 44100, std::nullopt},       {"OPUS", "2", 48000, Codec::Opus},
      {"G722", std::nullopt, 8000, Codec::G722},        {"pcmu", std::nullopt, 8000, Codec::Pcmu},
      {"PCMA", std::nullopt, 8000, Codec::Pcma},        {"g729", std::nullopt, 8000, Codec::G729},
      {"PCMU8", std::nullopt, 8000, std::nullopt},      {"speex", std::nullopt, 8000, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(session::codec_from_rtpmap(c.encoding, c.parameters, c.clock), c.codec) << c.encoding << "/" << c.clock;
}

TEST(Codec, DtmfEventCodes) {
  // Letters A to D work in either case and continue from '#' at 11, so 'b' gives 13; E is refused
  // in both cases.
  const std::vector<std::pair<char32_t, std::optional<uint8_t>>> cases{
      {U'0', 0},  {U'9', 9},  {U'*', 10},           {U'#', 11},           {U'A', 12},
      {U'b', 13}, {U'D', 15}, {U'e', std::nullopt}, {U' ', std::nullopt}, {U'E', std::nullopt},
  };
  for (const auto& [key, code] : cases) EXPECT_EQ(session::dtmf_event_code(key), code) << static_cast<uint32_t>(key);
}

TEST(Codec, MirrorsTheAudioEngineNumbering) {
  EXPECT_EQ(to_media_codec(Codec::G722), audio::MediaCodec::G722);
  EXPECT_EQ(to_media_codec(Codec::L16Narrowband), audio::MediaCodec::L16Mono8000);
  EXPECT_EQ(to_media_codec(Codec::L16Wideband), audio::MediaCodec::L16Mono16000);
  // The cast relies on the enumerators running from 0 to 6 without a gap. The bound is a literal,
  // so a codec numbered 7 would not be compared until it is raised.
  for (uint8_t i = 0; i < 7; ++i)
    EXPECT_EQ(audio::media_codec_rate(to_media_codec(static_cast<Codec>(i))),
              session::codec_info(static_cast<Codec>(i)).sample_rate);
}

TEST(CodecState, OpusTakesOnlyTheFrameDurationsItCuts) {
  for (uint32_t ms : {5u, 10u, 20u, 40u, 60u}) {
    auto state = CodecState::create(Codec::Opus, ms);
    ASSERT_TRUE(state) << ms;
    EXPECT_EQ(state->frame_samples(), 48u * ms);
  }
  // Lengths are given in milliseconds but reported in microseconds, so 25 appears as 25000 us.
  for (uint32_t ms : {0u, 2u, 25u, 30u, 80u}) {
    auto state = CodecState::create(Codec::Opus, ms);
    ASSERT_FALSE(state) << ms;
    EXPECT_EQ(to_string(state.error()), fmt::format("codec: {} us is not a frame duration Opus cuts", ms * 1000));
  }
  // 5,000,000 ms is 5,000,000,000 us, more than 32 bits hold. The message must show the value
  // clamped to 4294967295, not wrapped round to 705032704.
  auto huge = CodecState::create(Codec::Opus, 5'000'000);
  ASSERT_FALSE(huge);
  EXPECT_EQ(to_string(huge.error()), "codec: 4294967295 us is not a frame duration Opus cuts");
}

TEST(CodecState, OtherCodecsTakeAnyFrameLength) {
  for (Codec c : {Codec::Pcmu, Codec::G722, Codec::G729, Codec::L16Wideband}) {
    auto state = CodecState::create(c, 0);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->frame_samples(), 0u);
  }
}

TEST(CodecState, G729ConcealsWholeBlocksAndZeroFillsTheRest) {
  // At 8 kHz, 25 ms is 200 samples: two whole blocks of 80 and 40 left over. Only whole blocks are
  // coded, at 10 bytes each, hence 20 bytes.
  auto state = CodecState::create(Codec::G729, 25);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->frame_samples(), 200u);
  EXPECT_EQ(session::frame_bytes(Codec::G729, 25), 20u);
  // Speech first, so that erasure concealment has something to continue; a
  // decoder fed alike shows what the two concealed blocks must be.
  auto& g729 = std::get<session::G729CodecState>(state->state());
  media::g729::G729Encoder encoder(false);
  media::g729::G729Decoder reference;
  for (int f = 0; f < 5; ++f) {
    std::array<int16_t, 80> pcm{};
    // The phase counts from the first frame (f * 80 + i), so the tone runs on smoothly across
    // frame borders.
    for (size_t i = 0; i < pcm.size(); ++i)
      pcm[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * (f * 80 + i) / 8000.0));
    const auto coded = encoder.encode_frame(pcm);
    ASSERT_EQ(coded.kind, media::g729::G729EncodedFrame::Kind::Speech);
    const std::span<const uint8_t, 10> bytes(coded.payload.data(), 10);
    g729.codec->decoder.decode_frame(bytes);
    reference.decode_frame(bytes);
  }
  // The non-zero fill shows that the zeros expected in the tail were written by conceal.
  std::vector<int16_t> out(200, 1234);
  auto n = state->conceal(out, out.size());
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 200u);
  for (size_t block = 0; block < 2; ++block) {
    // Concealment moves the decoder's state on, so the reference must be asked once per block, in
    // order.
    const auto expected = reference.decode_lost_frame();
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), out.begin() + 80 * block)) << block;
  }
  // Without this, two silent decoders would agree and the comparison above would prove nothing.
  EXPECT_TRUE(std::any_of(out.begin(), out.begin() + 160, [](int16_t s) { return s != 0; }));
  EXPECT_TRUE(std::all_of(out.begin() + 160, out.end(), [](int16_t s) { return s == 0; }));
}

TEST(CodecState, WaveformConcealmentStopsAtOneFrame) {
  auto state = CodecState::create(Codec::Pcmu, 20);
  ASSERT_TRUE(state);
  // There is room for 400 samples, but one 20 ms frame is 160; the 7s after it must stay
  // untouched, unlike the zero-filled G729 tail.
  std::vector<int16_t> out(400, 7);
  auto n = state->conceal(out, 400);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 160u);
  EXPECT_TRUE(std::all_of(out.begin() + 160, out.end(), [](int16_t s) { return s == 7; }));
}

TEST(CodecState, OpusConcealsExactlyOneFrame) {
  auto state = CodecState::create(Codec::Opus, 20);
  ASSERT_TRUE(state);
  std::vector<int16_t> out(960);
  auto n = state->conceal(out, 960);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 960u);
  // The buffer still holds 960 samples; it is the requested 480 that is refused, since it is not
  // the state's frame length.
  auto short_buffer = state->conceal(out, 480);
  ASSERT_FALSE(short_buffer);
  EXPECT_EQ(to_string(short_buffer.error()),
            "codec: " + media::to_string(media::OpusError::of(media::OpusError::Kind::FrameLength, 480, 960)));
}

TEST(CodecState, AnnexBReplacesOnlyTheEncoder) {
  auto state = CodecState::create(Codec::G729, 20);
  ASSERT_TRUE(state);
  EXPECT_FALSE(state->annex_b());
  state->set_annex_b(true);
  EXPECT_TRUE(state->annex_b());
  state->set_annex_b(false);
  EXPECT_FALSE(state->annex_b());
  auto pcmu = CodecState::create(Codec::Pcmu, 20);
  // On a codec other than G729 the setting is ignored, and the flag still reads false.
  pcmu->set_annex_b(true);
  EXPECT_FALSE(pcmu->annex_b());
}

}  // namespace
}  // namespace tovrek::engine
