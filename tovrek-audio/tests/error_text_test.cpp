#include <gtest/gtest.h>

#include <fmt/format.h>

#include "tovrek-audio/audio_error.hpp"
#include "tovrek-audio/audio_role.hpp"
#include "tovrek-audio/core_audio_error.hpp"

namespace tovrek::audio {
namespace {

TEST(StatusText, FourPrintableBytesShowAsACodeWithTheirValue) {
  EXPECT_EQ(status_text(561211770), "'!siz' (561211770)");
  EXPECT_EQ(status_text(-50), "-50");
  EXPECT_EQ(status_text(-10868), "-10868");
  EXPECT_EQ(status_text(0), "0");
  EXPECT_EQ(status_text(0x77686F3F), "'who?' (2003332927)");
  EXPECT_EQ(status_text(0x2020207E), "'   ~' (538976382)");
  EXPECT_EQ(status_text(0x2020207F), "538976383");  // DEL is not printable
}

TEST(CoreAudioErrorText, EachKindReadsAsItsSentence) {
  EXPECT_EQ(to_string(CoreAudioError::from_status(561211770, "AudioObjectGetPropertyData (name)")),
            "AudioObjectGetPropertyData (name) returned '!siz' (561211770)");
  EXPECT_EQ(to_string(CoreAudioError::from_status(-10868, "AudioUnitGetProperty (StreamFormat)")),
            "AudioUnitGetProperty (StreamFormat) returned -10868");
  EXPECT_EQ(to_string(CoreAudioError::no_voice_processing_unit()), "no voice-processing I/O unit on this system");
  EXPECT_EQ(to_string(CoreAudioError::voice_processing_unit_busy()),
            "a voice-processing I/O unit is already open in this process");
  EXPECT_EQ(fmt::format("{}", CoreAudioError::callback_still_running(2000)),
            "a device callback was still running after 2000 ms, so nothing was freed");
}

TEST(AudioErrorText, EachKindReadsAsTheExportsShowIt) {
  EXPECT_EQ(to_string(AudioError::no_device()), "there is no device to open in that direction");
  EXPECT_EQ(to_string(AudioError::refused("no voice-processing I/O unit on this system")),
            "the platform refused the device: no voice-processing I/O unit on this system");
  EXPECT_EQ(fmt::format("{}", AudioError::timed_out()),
            "the platform did not answer within audio_probe_ms: a driver is stuck, and the engine is not waiting on "
            "it");
}

TEST(AudioRoleText, NamesTheRoles) {
  EXPECT_EQ(to_string(AudioRole::Microphone), "microphone");
  EXPECT_EQ(to_string(AudioRole::Speaker), "speaker");
  EXPECT_EQ(fmt::format("{}", AudioRole::Ringer), "ringer");
}

}  // namespace
}  // namespace tovrek::audio
