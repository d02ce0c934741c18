// Dropping a file recorder: what a stop wrote stays as it is, a running
// recording is finished, and a file that can no longer be written is let go
// without a word.
#include <gtest/gtest.h>

#include <filesystem>

#include "tovrek/tests/record_fixture.hpp"

namespace tovrek::engine::testing {

using record::FileRecordSink;
using record::RecordingFormat;
using record::recording_start;

namespace {

using tovrek::testing::ScratchDir;

// A file on a disk that fills up when the test says so.
class FillingSink : public FileRecordSink {
 public:
  // Keeps a reference to the flag, so a change made by the test later is seen at the next write.
  // The flag must outlive the sink.
  FillingSink(int fd, const bool& full) : FileRecordSink(fd), full_(full) {}
  Result<void, session::FileErrorKind> write_all(std::span<const uint8_t> bytes) override {
    // Fails before the base class is called, so a refused write leaves no partial bytes and the
    // file keeps its size.
    if (full_) return make_unexpected(session::FileErrorKind::StorageFull);
    return FileRecordSink::write_all(bytes);
  }

 private:
  const bool& full_;
};

struct FormatCase {
  const char* name;
  RecordingFormat format;
};
constexpr FormatCase kFormats[] = {{"wav", RecordingFormat::Wav}, {"ogg", RecordingFormat::OggOpus}};

record::RecordingOptions options_of(RecordingFormat format) {
  record::RecordingOptions o;
  o.format = format;
  return o;
}

// Gives both sides the same frame at once, so no side is left waiting. An ASSERT in here ends just
// this helper, and the calling test goes on.
void append_frames(record::Recorder& r, int frames) {
  const std::vector<int16_t> frame(160, 1200);
  for (int i = 0; i < frames; ++i) ASSERT_TRUE(record::recording_append(r, frame, frame));
}

TEST(RecorderDrop, AStoppedRecordingIsLeftAsTheStopWroteIt) {
  for (const FormatCase& c : kFormats) {
    SCOPED_TRACE(c.name);
    // A new directory for each format, so one case never reads the other's file.
    ScratchDir dir("record-drop");
    const std::string file = std::string("stopped.") + c.name;
    auto r = recording_start(open_record_file(dir.path(file)), options_of(c.format), 8000, 1);
    ASSERT_TRUE(r);
    append_frames(**r, 25);
    ASSERT_TRUE(record::recording_finish(**r));
    // Read after the finish and before the drop, so the later comparison shows any byte the drop
    // adds or rewrites.
    const Bytes stopped = dir.read(file);
    // Destroys the recorder itself: the result holds a unique_ptr, and this resets that pointer.
    r->reset();
    EXPECT_EQ(dir.read(file), stopped);
  }
}

TEST(RecorderDrop, ARunningRecordingIsFinishedLikeAStop) {
  for (const FormatCase& c : kFormats) {
    SCOPED_TRACE(c.name);
    ScratchDir dir("record-drop");
    auto stopped = recording_start(open_record_file(dir.path("stopped")), options_of(c.format), 8000, 1);
    // Same rate, options and last argument as its twin; the Ogg form writes that number as its
    // stream serial, and a different one would make the files differ.
    auto dropped = recording_start(open_record_file(dir.path("dropped")), options_of(c.format), 8000, 1);
    ASSERT_TRUE(stopped && dropped);
    append_frames(**stopped, 25);
    append_frames(**dropped, 25);
    ASSERT_TRUE(record::recording_finish(**stopped));
    dropped->reset();
    // Compares whole files, so the header fields filled in at the end must match as well as the
    // audio.
    EXPECT_EQ(dir.read("dropped"), dir.read("stopped"));
  }
  ScratchDir dir("record-drop");
  auto wav = recording_start(open_record_file(dir.path("a.wav")), options_of(RecordingFormat::Wav), 8000, 1);
  ASSERT_TRUE(wav);
  append_frames(**wav, 50);
  wav->reset();
  // 50 frames of 160 samples are 8000. The count comes from an outside reader, which relies on the
  // lengths in the header.
  EXPECT_EQ(peer_stdout({"soxi", "-s", dir.path("a.wav")}), "8000");
}

TEST(RecorderDrop, AFileThatCanNoLongerBeWrittenIsLetGo) {
  for (const FormatCase& c : kFormats) {
    SCOPED_TRACE(c.name);
    ScratchDir dir("record-drop");
    const std::string path = dir.path("full");
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    bool full = false;
    auto r = recording_start(std::make_unique<FillingSink>(fd, full), options_of(c.format), 8000, 1);
    ASSERT_TRUE(r);
    (void)record::recording_append(**r, std::vector<int16_t>(160, 7), {});  // waits for its pair
    // Set after the start has written its header and one side's frame is waiting, so the drop has
    // work left that it can no longer write.
    full = true;
    const auto before = std::filesystem::file_size(path);
    // The recorder's destructor meets the write error here and has to swallow it, as there is no
    // caller to return it to.
    EXPECT_NO_THROW(r->reset());
    EXPECT_EQ(std::filesystem::file_size(path), before);
  }
}

}  // namespace
}  // namespace tovrek::engine::testing
