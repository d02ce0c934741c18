// Text forms of the codec and detector types.
#include <gtest/gtest.h>

#include "tovrek-media/inband/progress_text.hpp"
#include "tovrek-media/opus/opus_text.hpp"

namespace tovrek::media {
namespace {

TEST(MediaText, OpusErrorsNameTheirFigures) {
  using K = OpusError::Kind;
  EXPECT_EQ(text_form(OpusError::of(K::UnsupportedRate, 11025)), "UnsupportedRate { hertz: 11025 }");
  EXPECT_EQ(text_form(OpusError::of(K::FrameLength, 320, 960)), "FrameLength { expected: 960, supplied: 320 }");
  EXPECT_EQ(text_form(OpusError::of(K::BufferTooSmall, 10)), "BufferTooSmall { supplied: 10 }");
  EXPECT_EQ(text_form(OpusError::of(K::InvalidPacket)), "InvalidPacket");
}

TEST(MediaText, DetectorsPrintTheirVariantNames) {
  EXPECT_EQ(text_form(std::vector<Tone>{Tone::Dial, Tone::CallWaiting}), "[Dial, CallWaiting]");
  EXPECT_EQ(text_form(AmdVerdict::Verdict::NotSure), "NotSure");
  EXPECT_EQ(text_form(AmdVerdict::Reason::InitialSilence), "InitialSilence");
}

}  // namespace
}  // namespace tovrek::media
