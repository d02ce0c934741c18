// Recording a call to a file through the media exports: the options checked
// before the handle, the file's mode and truncation, one recording at a time,
// and the files read back by sox and opus-tools.
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/process.hpp"
#include "testing/scratch.hpp"
#include "tovrek-ffi/tests/support/media_pair_fixture.hpp"

namespace tovrek::ffi {
namespace {

using testing::last_error_text;
using testing::media_sine;

// Payload type 0 is PCMU at 8000 Hz. The 160-sample periods and the rates expected of the finished
// files follow from it.
const std::string kRecordPcmu = "RTP/AVP 0\r\n";

// A zero is a valid choice in each of these fields: WAV for the format, mixed for the layout, and
// for rate and bitrate a value left to the library.
TovrekRecordingOptions recording_options(uint32_t format, uint32_t layout = 0, uint32_t rate = 0, uint32_t bitrate = 0) {
  TovrekRecordingOptions o{};
  o.size = sizeof o;
  o.format = format;
  o.layout = layout;
  o.sample_rate = rate;
  o.bitrate = bitrate;
  return o;
}

// The file's mode bits, or -1 when there is no file.
int file_mode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  // The file type bits are masked off, so that a result can be compared with a plain mode such as
  // 0600.
  return static_cast<int>(st.st_mode & 0777);
}

// What a program printed, or a failure naming it.
std::string peer_output(const std::vector<std::string>& argv) {
  // Both streams are returned, output first, because some programs report on the error stream, as
  // sox does for its stat effect. A failed run is recorded without ending the test, and the checks
  // on the text then fail too.
  auto ran = tovrek::testing::run(argv);
  EXPECT_TRUE(ran.ok()) << argv[0] << ": " << ran.err << ran.out;
  return ran.out + ran.err;
}

// The number after `label` in sox's or opusinfo's report.
double reported(const std::string& report, const std::string& label) {
  const size_t at = report.find(label);
  // NAN makes a missing label fail the check that follows: it equals nothing, is near nothing and
  // is greater than nothing. A zero could pass for a real reading.
  if (at == std::string::npos) return NAN;
  // strtod skips leading blanks and stops at the first character that is not part of a number, so
  // a unit after the value does no harm.
  return std::strtod(report.c_str() + at + label.size(), nullptr);
}

class MediaRecordTest : public testing::MediaPairFixture {
 protected:
  // `periods` of 20 ms: A sends a 1004 Hz tone, B silence.
  void talk(size_t periods) {
    // 160 samples at 8000 Hz are one period of 20 ms.
    const std::vector<int16_t> quiet(160, 0);
    // frames belongs to the fixture and goes on counting between calls, so time and tone both
    // continue where they stopped. Frame 3 starts at 60 ms and at sample 480; starting the tone
    // again at 0 would put a jump into the recording.
    for (size_t n = 0; n < periods; ++n, ++frames) period(frames * 20, media_sine(160, 1004, 8000, frames * 160), quiet);
  }

  // Where the recording has got to.
  std::pair<uint32_t, uint64_t> state(TovrekHandle media) {
    // The start values are ones no test expects, so an output the export failed to write is
    // noticed.
    uint32_t recording = 9;
    uint64_t ms = 9;
    EXPECT_EQ(tovrek_media_record_state(media, &recording, &ms), TOVREK_STATUS_OK) << last_error_text();
    return {recording, ms};
  }

  tovrek::testing::ScratchDir dir{"tovrek-ffi-record"};
  uint64_t frames = 0;
};

TEST_F(MediaRecordTest, ArgumentsAreCheckedBeforeTheHandleIsLookedAt) {
  // Every case that passes its arguments then meets a handle that names nothing.
  const std::string path = dir.path("never.wav");
  // The path and the struct pointers are borrowed, so the strings and structs they point to are
  // declared before the table and outlive it. When `given` is set it is passed instead of
  // `options`, for structs whose declared size is not that of the plain type.
  struct Case {
    const char* what;
    const char* path;
    size_t path_len;
    std::optional<TovrekRecordingOptions> options;  // none: null
    uint32_t status;
    std::string text;
    const TovrekRecordingOptions* given = nullptr;  // in place of options
  };
  // A caller whose header declares a longer struct.
  struct Larger {
    TovrekRecordingOptions options;
    uint8_t more[8];
  };
  // The known struct is 32 bytes and the tail adds 8, hence 40 for the longer ones. 24 falls short
  // of the 32 needed. The byte set in `unknown` lies at offset 35, past what the library knows.
  Larger longer{}, shorter{}, unknown{};
  longer.options.size = 40;
  shorter.options.size = 24;
  unknown.options.size = 40;
  unknown.more[3] = 1;
  const std::string no_handle = "not a handle from this library";
  // An invalid handle is the passing answer here: the arguments were accepted and the handle came
  // next. Cases on both sides of a limit fix it exactly, such as 7999 and 8000 Hz or 5999 and 6000
  // bit/s. Cases with two faults fix the order: format before layout, and for Ogg the bitrate
  // before the sample rate. The WAV case with 5999 bit/s passes because WAV does not use the
  // bitrate.
  const std::vector<Case> cases{
      {"no path", nullptr, 0, recording_options(0), TOVREK_STATUS_INVALID_ARGUMENT, "path is required and was not given"},
      {"null path with a length", nullptr, 5, recording_options(0), TOVREK_STATUS_INVALID_ARGUMENT,
       "path is null and says it is 5 bytes long"},
      {"null options", path.c_str(), path.size(), std::nullopt, TOVREK_STATUS_INVALID_ARGUMENT,
       "tovrek_recording_options is null"},
      {"too short", path.c_str(), path.size(), recording_options(0), TOVREK_STATUS_UNSUPPORTED_VERSION,
       "tovrek_recording_options says it is 24 bytes and this build needs at least 32", &shorter.options},
      {"longer, zeros past", path.c_str(), path.size(), recording_options(0), TOVREK_STATUS_INVALID_HANDLE, no_handle,
       &longer.options},
      {"format 2 before layout", path.c_str(), path.size(), recording_options(2, 2), TOVREK_STATUS_INVALID_ARGUMENT,
       "format is 2; it is 0 for WAV or 1 for Ogg Opus"},
      {"layout 2", path.c_str(), path.size(), recording_options(0, 2), TOVREK_STATUS_INVALID_ARGUMENT,
       "layout is 2; it is 0 for mixed or 1 for stereo"},
      {"WAV 7999", path.c_str(), path.size(), recording_options(0, 0, 7999), TOVREK_STATUS_INVALID_ARGUMENT,
       "a recording in this format cannot be written at 7999 Hz"},
      {"WAV 48001", path.c_str(), path.size(), recording_options(0, 0, 48001), TOVREK_STATUS_INVALID_ARGUMENT,
       "a recording in this format cannot be written at 48001 Hz"},
      {"WAV 8000", path.c_str(), path.size(), recording_options(0, 0, 8000), TOVREK_STATUS_INVALID_HANDLE, no_handle},
      {"WAV 48000, bitrate unread", path.c_str(), path.size(), recording_options(0, 1, 48000, 5999),
       TOVREK_STATUS_INVALID_HANDLE, no_handle},
      {"Ogg 44100", path.c_str(), path.size(), recording_options(1, 0, 44100), TOVREK_STATUS_INVALID_ARGUMENT,
       "a recording in this format cannot be written at 44100 Hz"},
      {"Ogg bitrate first", path.c_str(), path.size(), recording_options(1, 0, 44100, 5999),
       TOVREK_STATUS_INVALID_ARGUMENT, "an Ogg Opus recording cannot be written at 5999 bit/s"},
      {"Ogg 510001 bit/s", path.c_str(), path.size(), recording_options(1, 0, 0, 510001),
       TOVREK_STATUS_INVALID_ARGUMENT, "an Ogg Opus recording cannot be written at 510001 bit/s"},
      {"Ogg 6000 bit/s", path.c_str(), path.size(), recording_options(1, 0, 12000, 6000), TOVREK_STATUS_INVALID_HANDLE,
       no_handle},
      {"Ogg 510000 bit/s", path.c_str(), path.size(), recording_options(1, 1, 24000, 510000),
       TOVREK_STATUS_INVALID_HANDLE, no_handle},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The replacement struct wins, then the case's own options; with neither, null is passed.
    const TovrekRecordingOptions* given = c.given != nullptr ? c.given : c.options ? &*c.options : nullptr;
    EXPECT_EQ(tovrek_media_record_start_with(TOVREK_HANDLE_NONE, c.path, c.path_len, given), c.status);
    EXPECT_EQ(last_error_text(), c.text);
  }
  EXPECT_EQ(tovrek_media_record_start_with(TOVREK_HANDLE_NONE, path.c_str(), path.size(), &unknown.options),
            TOVREK_STATUS_NOT_SUPPORTED);
  EXPECT_EQ(last_error_text(),
            "tovrek_recording_options carries 8 bytes this build does not know, and they are not zero, so something "
            "was set that nothing here reads");
  EXPECT_EQ(tovrek_media_record_start(TOVREK_HANDLE_NONE, nullptr, 0), TOVREK_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error_text(), "path is required and was not given");
  // The path was given in many of the calls above, also in those whose arguments passed, and no
  // file may have been created before the handle was found to be invalid.
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(MediaRecordTest, AWavRecordingIsTheOwnersAloneAndLastsWhatItSays) {
  face(kRecordPcmu);
  const std::string path = dir.path("call.wav");
  const std::string second = dir.path("second.wav");
  {
    // An earlier file at the path, open to anyone, is cut back to nothing.
    std::ofstream old(path, std::ios::binary);
    // The old content is far larger than the start of a new recording, so the size check below can
    // tell a truncated file from one written over in place.
    old << std::string(100000, 'x');
  }
  const mode_t mask = ::umask(0);  // nothing masked: the library's own mode shows
  ASSERT_EQ(tovrek_media_record_start(media_a, path.data(), path.size()), TOVREK_STATUS_OK) << last_error_text();
  ASSERT_EQ(tovrek_media_record_start(media_b, second.data(), second.size()), TOVREK_STATUS_OK) << last_error_text();
  ::umask(mask);
  // second.wav did not exist before, so its mode is the one it was created with. The cleared mask
  // matters: under a mask of 077, a file created as 0666 would show 0600 as well.
  EXPECT_EQ(file_mode(second), 0600);
  EXPECT_LT(std::filesystem::file_size(path), 1000u);

  const std::string third = dir.path("third.wav");
  // A call has room for one recording. The refusal must come without leaving a file at the third
  // path, and the recording under way goes on, as the checks after the talk show.
  EXPECT_EQ(tovrek_media_record_start(media_a, third.data(), third.size()), TOVREK_STATUS_WRONG_STATE);
  EXPECT_EQ(last_error_text(), "this call is already being recorded");
  EXPECT_FALSE(std::filesystem::exists(third));

  // 100 periods of 20 ms are 2000 ms. The check below asks for 1900, which leaves five periods of
  // slack.
  talk(100);
  const auto [recording, ms] = state(media_a);
  EXPECT_EQ(recording, 1u);
  EXPECT_GE(ms, 1900u);
  // Both outputs are optional; a caller may pass null for what it does not want.
  EXPECT_EQ(tovrek_media_record_state(media_a, nullptr, nullptr), TOVREK_STATUS_OK);
  ASSERT_EQ(tovrek_media_record_stop(media_a), TOVREK_STATUS_OK) << last_error_text();
  ASSERT_EQ(tovrek_media_record_stop(media_b), TOVREK_STATUS_OK) << last_error_text();
  // Stopping clears the length along with the flag, so a caller that wants the length has to ask
  // before it stops, as this test does.
  EXPECT_EQ(state(media_a), (std::pair<uint32_t, uint64_t>{0, 0}));
  EXPECT_EQ(tovrek_media_record_stop(media_a), TOVREK_STATUS_WRONG_STATE);
  EXPECT_EQ(last_error_text(), "nothing is being recorded on this call");

  // The skip ends the test, so it stands after the checks that need no outside program; those run
  // on a machine without sox too.
  if (!tovrek::testing::find_program("soxi")) GTEST_SKIP() << "sox is not installed";
  const std::string info = peer_output({"soxi", path});
  // The label includes the padding that soxi prints, because the search is for the exact text.
  EXPECT_EQ(reported(info, "Sample Rate    : "), 8000);
  EXPECT_EQ(reported(info, "Channels       : "), 1);
  const double seconds = std::stod(peer_output({"soxi", "-D", path}));
  // soxi -D prints the length in seconds. It may differ from the length reported before the stop
  // by one period, 20 ms.
  EXPECT_NEAR(seconds * 1000, double(ms), 20.0);
  // What A sent is in it: a tone near 1004 Hz, well above silence.
  const std::string stat = peer_output({"sox", path, "-n", "stat"});
  // sox estimates the frequency roughly, hence the 60 Hz of tolerance. The amplitude check is
  // needed beside it, since a nearly silent file could still give some frequency.
  EXPECT_NEAR(reported(stat, "Rough   frequency:"), 1004, 60);
  EXPECT_GT(reported(stat, "RMS     amplitude:"), 0.05);
}

TEST_F(MediaRecordTest, OggOpusOnAPcmuCallIsWrittenAtItsRateAndReadsBack) {
  face(kRecordPcmu);
  const std::string path = dir.path("call.opus");
  // Format 1 is Ogg Opus. Rate and bitrate stay 0, so the library chooses them, and the rate read
  // back below shows what it chose.
  const TovrekRecordingOptions ogg = recording_options(1);
  ASSERT_EQ(tovrek_media_record_start_with(media_a, path.data(), path.size(), &ogg), TOVREK_STATUS_OK)
      << last_error_text();
  talk(100);
  ASSERT_EQ(tovrek_media_record_stop(media_a), TOVREK_STATUS_OK) << last_error_text();
  // A new recording may follow on the same call; an empty path cannot be opened.
  EXPECT_EQ(tovrek_media_record_start(media_a, "", 0), TOVREK_STATUS_INVALID_ARGUMENT);
  // An empty path is not the same as a missing one. Null with length 0 is answered with "path is
  // required and was not given", while this pointer is valid, so the path gets as far as being
  // opened and the system's reason is passed on.
  EXPECT_EQ(last_error_text(), "path is \"\", which cannot be written: No such file or directory");
  // The failed start must not leave the call marked as being recorded, or a later start would be
  // refused.
  EXPECT_EQ(state(media_a).first, 0u);

  if (!tovrek::testing::find_program("opusinfo")) GTEST_SKIP() << "opus-tools is not installed";
  const std::string info = peer_output({"opusinfo", path});
  // Opus decodes at rates of its own, and the header notes the rate of the input. With no rate
  // asked for, that is the 8000 Hz of the PCMU call.
  EXPECT_EQ(reported(info, "Original sample rate: "), 8000) << info;
  const std::string decoded = dir.path("decoded.wav");
  peer_output({"opusdec", "--quiet", "--rate", "8000", path, decoded});
  // Decoded to 16-bit mono at 8000 Hz, one second takes 8000 x 2 bytes. The two seconds of talk
  // come to about 32000, so the check asks for at least half of them to have survived.
  EXPECT_GT(std::filesystem::file_size(decoded), 8000u * 2);
}

}  // namespace
}  // namespace tovrek::ffi
