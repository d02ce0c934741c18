// The file recorder writing WAV: what soxi and sndfile-info read back, the
// mix and the stereo layout, the refused options, checkpoints and failures.
#include <gtest/gtest.h>

#include <filesystem>

#include "tovrek/tests/record_fixture.hpp"

namespace tovrek::engine::testing {

using record::RecordingFormat;
using record::RecordingLayout;
using record::RecordingOptions;
using record::recording_append;
using record::recording_finish;
using record::recording_start;

namespace {

using tovrek::testing::ScratchDir;

// Just the layout is set, so tests built on this rely on WAV being the default format and on the
// file taking the codec's rate when no sample rate is given.
RecordingOptions wav(RecordingLayout layout = RecordingLayout::Mixed) {
  RecordingOptions o;
  o.layout = layout;
  return o;
}

// Gives consecutive values, so ramp(320, 100) runs from 100 to 419. Keep from + n within int16_t,
// or the cast changes the values.
std::vector<int16_t> ramp(size_t n, int16_t from) {
  std::vector<int16_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<int16_t>(from + static_cast<int16_t>(i));
  return v;
}

// Each limit is tried at its edge and one step beyond: 5999 and 510001 bit/s are refused where
// 6000 and 510000 are taken, and 7999 and 48001 Hz where 8000 and 48000 are taken.
TEST(RecordingOptionsRate, RefusedAndTakenRatesAndBitrates) {
  struct Case {
    RecordingFormat format;
    std::optional<uint32_t> rate;
    std::optional<uint32_t> bitrate;
    uint32_t codec_rate;
    // Holds the resolved rate in Hz when the options are taken, otherwise the exact error text.
    // The u suffix on the numbers in the table selects the uint32_t alternative.
    std::variant<uint32_t, std::string> expected;
  } cases[] = {
      {RecordingFormat::OggOpus, {}, 5999, 8000, "an Ogg Opus recording cannot be written at 5999 bit/s"},
      {RecordingFormat::OggOpus, {}, 510001, 8000, "an Ogg Opus recording cannot be written at 510001 bit/s"},
      {RecordingFormat::OggOpus, {}, 6000, 8000, 8000u},
      {RecordingFormat::OggOpus, {}, 510000, 48000, 48000u},
      {RecordingFormat::OggOpus, 44100, {}, 8000, "a recording in this format cannot be written at 44100 Hz"},
      {RecordingFormat::OggOpus, {}, {}, 8000, 8000u},
      {RecordingFormat::OggOpus, {}, {}, 48000, 48000u},
      {RecordingFormat::Wav, {}, {}, 16000, 16000u},
      {RecordingFormat::Wav, 7999, {}, 8000, "a recording in this format cannot be written at 7999 Hz"},
      {RecordingFormat::Wav, 48001, {}, 8000, "a recording in this format cannot be written at 48001 Hz"},
      {RecordingFormat::Wav, 8000, {}, 16000, 8000u},
      {RecordingFormat::Wav, 48000, {}, 8000, 48000u},
  };
  for (const Case& c : cases) {
    RecordingOptions o;
    o.format = c.format;
    o.sample_rate = c.rate;
    o.bitrate = c.bitrate;
    // The codec's rate counts only when no rate was asked for: WAV with 8000 asked and a 16000
    // codec gives 8000, and with nothing asked it gives 16000.
    auto r = o.resolve_rate(c.codec_rate);
    if (auto* hz = std::get_if<uint32_t>(&c.expected)) {
      ASSERT_TRUE(r) << to_string(r.error());
      EXPECT_EQ(*r, *hz);
    } else {
      ASSERT_FALSE(r) << *r;
      EXPECT_EQ(to_string(r.error()), std::get<std::string>(c.expected));
    }
  }
}

TEST(RecordingOptionsRate, RefusedOptionsLeaveTheFileUntouched) {
  ScratchDir dir("record");
  RecordingOptions o;
  o.sample_rate = 7999;
  // The file is opened, and so created, before the options are looked at. A size of 0 afterwards
  // shows that the refusal came before the 80-byte header was written.
  auto r = recording_start(open_record_file(dir.path("a.wav")), o, 8000, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, session::MediaError::Kind::RecordingRate);
  EXPECT_EQ(std::filesystem::file_size(dir.path("a.wav")), 0u);
}

TEST(WavRecording, ACheckpointOfZeroIsEveryFiveSeconds) {
  ScratchDir dir("record");
  RecordingOptions o;
  o.checkpoint = RecordingOptions::checkpoint_of_ms(0);
  auto r = recording_start(open_record_file(dir.path("a.wav")), o, 8000, 1);
  ASSERT_TRUE(r);
  // The interval is kept in sample frames at the file's rate: 5 s at 8000 Hz is 40000.
  EXPECT_EQ((*r)->checkpoint_samples, 40000u);
}

TEST(WavRecording, SoxiReadsTheRateAndLengthOfAFinishedFile) {
  ScratchDir dir("record");
  const std::string path = dir.path("call.wav");
  auto r = recording_start(open_record_file(path), wav(), 16000, 1);
  ASSERT_TRUE(r);
  // Each pass is 20 ms, 320 samples at 16000 Hz, and 50 passes make one second. The two sides are
  // mixed into one channel, so the file holds 16000 sample frames and not 32000.
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE((*r)->tap(0, ramp(320, 0)));
    ASSERT_TRUE((*r)->tap(1, ramp(320, 100)));
  }
  EXPECT_EQ((*r)->written(), Duration::from_secs(1));
  ASSERT_TRUE(recording_finish(**r));
  EXPECT_EQ(peer_stdout({"soxi", "-r", path}), "16000");
  EXPECT_EQ(peer_stdout({"soxi", "-c", path}), "1");
  EXPECT_EQ(peer_stdout({"soxi", "-s", path}), "16000");
  EXPECT_TRUE(recording_finish(**r)) << "a second finish is harmless";
}

TEST(WavRecording, AFileCutOffBeforeTheFinishReadsToItsLastCheckpoint) {
  ScratchDir dir("record");
  const std::string path = dir.path("call.wav");
  RecordingOptions o = wav();
  o.checkpoint = Duration::from_millis(100);  // 800 sample frames
  auto r = recording_start(open_record_file(path), o, 8000, 1);
  ASSERT_TRUE(r);
  // Seven appends of 160 make 1120 sample frames. The fifth reaches the 800 of the checkpoint; the
  // last two are in the file but not yet counted in its header.
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(recording_append(**r, ramp(160, 0), ramp(160, 0)));
  // What a crash now would leave on disk.
  const Bytes cut = dir.read("call.wav");
  // The copy has to be taken while the recorder is still open, because finishing rewrites the
  // header and the file would then read to its end.
  dir.write("cut.wav", cut);
  // 80 bytes of header, then 320 bytes for each append: 160 mono samples of two bytes.
  EXPECT_EQ(cut.size(), 80u + 7 * 320);
  EXPECT_EQ(peer_stdout({"soxi", "-s", dir.path("cut.wav")}), "800");
  r->reset();  // dropping the recorder finishes the file
  EXPECT_EQ(peer_stdout({"soxi", "-s", path}), "1120");
}

TEST(WavRecording, StoppedBeforeAnyAudioIsAnEightyByteFileOfNoData) {
  ScratchDir dir("record");
  const std::string path = dir.path("empty.wav");
  auto r = recording_start(open_record_file(path), wav(), 8000, 1);
  ASSERT_TRUE(r);
  ASSERT_TRUE(recording_finish(**r));
  // The header is 80 bytes long and its last four, from offset 76, are the data chunk's size, so
  // audio starts at byte 80.
  const Bytes file = dir.read("empty.wav");
  ASSERT_EQ(file.size(), 80u);
  EXPECT_EQ(read_le32(file, 76), 0u) << "data chunk size";
  EXPECT_EQ(peer_stdout({"soxi", "-s", path}), "0");
}

TEST(WavRecording, MixedSamplesRoundHalfAwayFromZeroAndSaturate) {
  ScratchDir dir("record");
  auto r = recording_start(open_record_file(dir.path("mix.wav")), wav(), 8000, 1);
  ASSERT_TRUE(r);
  // The expected values fit a sum scaled by three quarters: 1 + 2 gives 2.25 and is written as 2,
  // -1 - 1 gives -1.5 and is written as -2, and 32767 twice gives 49150.5 and is held at 32767. A
  // plain average would give -1 for the second sample, a plain sum 3 for the first.
  const std::vector<int16_t> sent{1, -1, 32767, -32768, 0};
  const std::vector<int16_t> received{2, -1, 32767, -32768, 3};
  ASSERT_TRUE((*r)->tap(0, sent));
  ASSERT_TRUE((*r)->tap(1, received));
  ASSERT_TRUE(recording_finish(**r));
  EXPECT_EQ(wav_samples(dir.read("mix.wav")), (std::vector<int16_t>{2, -2, 32767, -32768, 2}));
}

TEST(WavRecording, StereoPutsThisEndOnTheLeft) {
  ScratchDir dir("record");
  auto r = recording_start(open_record_file(dir.path("st.wav")), wav(RecordingLayout::Stereo), 8000, 1);
  ASSERT_TRUE(r);
  // The channel follows the side number, 0 left and 1 right, not the order of arrival. Samples are
  // interleaved, hence 1, 7, 2, 8.
  ASSERT_TRUE((*r)->tap(1, std::vector<int16_t>{7, 8}));  // the far end's frame may come first
  ASSERT_TRUE((*r)->tap(0, std::vector<int16_t>{1, 2}));
  ASSERT_TRUE(recording_finish(**r));
  EXPECT_EQ(wav_samples(dir.read("st.wav")), (std::vector<int16_t>{1, 7, 2, 8}));
  EXPECT_EQ(peer_stdout({"soxi", "-c", dir.path("st.wav")}), "2");
}

TEST(WavRecording, OnlyTheSentSideTwiceWritesTheFirstFrameWithASilentRight) {
  ScratchDir dir("record");
  auto r = recording_start(open_record_file(dir.path("st.wav")), wav(RecordingLayout::Stereo), 8000, 1);
  ASSERT_TRUE(r);
  ASSERT_TRUE((*r)->tap(0, std::vector<int16_t>{5, 6, 7}));
  EXPECT_EQ(dir.read("st.wav").size(), 80u) << "nothing is written while a frame waits for its other side";
  // A second frame from the same side shows that the other side's is not coming, so the waiting 5,
  // 6, 7 goes out with zeros on the right. The 9s now wait in their turn and are not in the file
  // yet.
  ASSERT_TRUE((*r)->tap(0, std::vector<int16_t>{9, 9, 9}));
  EXPECT_EQ(wav_samples(dir.read("st.wav")), (std::vector<int16_t>{5, 0, 6, 0, 7, 0}));
}

TEST(WavRecording, ACodecRateBelowTheFileRateIsConverted) {
  ScratchDir dir("record");
  RecordingOptions o = wav();
  o.sample_rate = 16000;
  auto r = recording_start(open_record_file(dir.path("up.wav")), o, 8000, 1);
  ASSERT_TRUE(r);
  // 50 appends of 160 samples are one second at 8000 Hz, so at most 16000 sample frames at the
  // file's rate. The received side is left empty throughout.
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(recording_append(**r, ramp(160, 0), {}));
  ASSERT_TRUE(recording_finish(**r));
  EXPECT_EQ(peer_stdout({"soxi", "-r", dir.path("up.wav")}), "16000");
  const auto frames = std::stoul(peer_stdout({"soxi", "-s", dir.path("up.wav")}));
  EXPECT_GT(frames, 15000u) << "one second at twice the rate, less the converter's delay";
  EXPECT_LE(frames, 16000u);
}

TEST(WavRecording, AFullDiskFailsTheWriteWithItsKind) {
  ScratchDir dir("record");
  // /dev/full refuses the header itself.
  const int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto at_start = recording_start(std::make_unique<record::FileRecordSink>(fd), wav(), 8000, 1);
  ASSERT_FALSE(at_start);
  EXPECT_EQ(to_string(at_start.error()), "recording: no storage space");

  // Room for the header and one frame: the second frame fails, and the best-effort
  // finish still rewrites the header over what was written.
  const std::string path = dir.path("full.wav");
  // The limit is the 80-byte header plus one append of 160 two-byte samples, so the second append
  // is the first write to run out of room.
  auto r = recording_start(open_full_after(path, 80 + 320), wav(), 8000, 1);
  ASSERT_TRUE(r);
  ASSERT_TRUE(recording_append(**r, ramp(160, 0), ramp(160, 0)));
  auto failed = recording_append(**r, ramp(160, 0), ramp(160, 0));
  ASSERT_FALSE(failed);
  EXPECT_EQ(to_string(failed.error()), "recording: no storage space");
  r->reset();
  // The final header lies within space already granted, so the finish can still write it, and it
  // counts the 160 samples that fitted and not the refused ones.
  EXPECT_EQ(peer_stdout({"soxi", "-s", path}), "160");
}

TEST(WavRecording, DataPastFourGigabytesTurnsTheHeaderIntoRf64) {
  ScratchDir dir("record");
  const std::string path = dir.path("big.wav");
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  auto r = recording_start(std::make_unique<HoleSink>(fd), wav(), 8000, 1);
  ASSERT_TRUE(r);
  // Just below the largest RIFF data length: the recorder stands where ~74 hours
  // of audio would have left it, with the samples as holes.
  auto& sink = std::get<record::WavSink>((*r)->sink);
  // A RIFF size covers the file less its first 8 bytes: 72 + 4294967222 is 4294967294, and one
  // more two-byte sample no longer fits in 32 bits. Starting 160 bytes below that limit, the 320
  // bytes appended next end 160 above it, at 4294967382.
  sink.data_bytes = 4294967222ull - 160;
  // The file position has to agree with data_bytes, since the samples start after the 80-byte
  // header.
  ASSERT_TRUE(sink.file->seek(80 + sink.data_bytes));
  ASSERT_TRUE(recording_append(**r, ramp(160, 0), {}));
  ASSERT_TRUE(recording_finish(**r));
  EXPECT_EQ(std::filesystem::file_size(path), 80 + 4294967382ull);
  // Reads the header alone; loading the whole file would take over four gigabytes of memory.
  const Bytes head = [&] {
    Bytes b(80);
    const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(::read(in, b.data(), b.size()), 80);
    ::close(in);
    return b;
  }();
  EXPECT_EQ(std::string(head.begin(), head.begin() + 4), "RF64");
  // Offset 28 follows 12 bytes of file header, the ds64 chunk's 8-byte header and its 8-byte RIFF
  // size.
  EXPECT_EQ(read_le64(head, 28), 4294967382ull) << "ds64 data size";
  auto info = tovrek::testing::run({"sndfile-info", path});
  EXPECT_NE(info.out.find("RF64"), std::string::npos) << info.out;
  // 4294967382 bytes at two bytes per mono sample are 2147483691 frames.
  EXPECT_NE(info.out.find("Frames      : 2147483691"), std::string::npos) << info.out;
}

}  // namespace
}  // namespace tovrek::engine::testing
