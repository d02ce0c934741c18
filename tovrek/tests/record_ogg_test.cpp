// The file recorder writing Ogg Opus: the header pages, lacing, the granule
// position that trims the stream to its exact length, CRCs, and what
// opusinfo and opusdec make of the files.
#include <gtest/gtest.h>

#include "tovrek-media/containers/ogg.hpp"
#include "tovrek/tests/record_fixture.hpp"

namespace tovrek::engine::testing {

using record::OggWriter;
using record::RecordingOptions;
using record::recording_append;
using record::recording_finish;
using record::recording_start;

namespace {

using tovrek::testing::ScratchDir;

// Reads Ogg Opus recordings back page by page and checks them against the container's rules.
// ogg_pages() cuts a file into Page records by following the lacing values and recomputes each
// checksum, and the tests compare the types, granules and sequences with worked figures. Some
// tests reach into the live OggWriter through writer_of() to see a packet that is held back before
// it gets to a page. Others hand the finished file to opusinfo, opusdec and soxi, so the result
// does not rest on this parser alone.
struct Page {
  uint8_t type = 0;
  uint64_t granule = 0;
  uint32_t sequence = 0;
  std::vector<uint8_t> lacing;
  bool crc_ok = false;
};

std::vector<Page> ogg_pages(ByteSpan file) {
  std::vector<Page> pages;
  size_t at = 0;
  // 27 bytes is the fixed part of a page header; with fewer left there cannot be another page.
  while (at + 27 <= file.size()) {
    EXPECT_EQ(std::string(file.begin() + at, file.begin() + at + 4), "OggS");
    Page p;
    p.type = file[at + 5];
    p.granule = read_le64(file, at + 6);
    p.sequence = read_le32(file, at + 18);
    const size_t n = file[at + 26];
    p.lacing.assign(file.begin() + at + 27, file.begin() + at + 27 + n);
    size_t body = 0;
    // A page stores no body length; it is the sum of the lacing values. One value of 19 gives a
    // page of 27 + 1 + 19 = 47 bytes.
    for (uint8_t v : p.lacing) body += v;
    const size_t size = 27 + n + body;
    Bytes copy(file.begin() + at, file.begin() + at + size);
    const uint32_t stored = read_le32(copy, 22);
    // The checksum is computed with its own four bytes, 22 to 25, set to zero, so the stored value
    // is read first and then cleared in the copy.
    std::fill(copy.begin() + 22, copy.begin() + 26, 0);
    p.crc_ok = media::ogg_crc32(copy) == stored;
    pages.push_back(std::move(p));
    at += size;
  }
  // Catches bytes left after the last whole page, and a last page whose lacing runs past the end
  // of the file.
  EXPECT_EQ(at, file.size());
  return pages;
}

RecordingOptions ogg(std::optional<uint32_t> rate = {}) {
  RecordingOptions o;
  o.format = record::RecordingFormat::OggOpus;
  o.sample_rate = rate;
  return o;
}

// std::get throws when the recorder holds another kind of writer, so this is for Ogg recordings.
// The reference lasts as long as the recorder does.
OggWriter& writer_of(record::Recorder& r) { return *std::get<std::unique_ptr<OggWriter>>(r.sink); }

// A square wave of 40 samples a period, 200 Hz at a rate of 8000. It starts anew with each call,
// so joined frames run on smoothly when n is a multiple of 40.
std::vector<int16_t> ogg_tone(size_t n) {
  std::vector<int16_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<int16_t>((i % 40 < 20) ? 6000 : -6000);
  return v;
}

TEST(OggRecording, TheHeaderPagesCarryOpusHeadAndOpusTags) {
  ScratchDir dir("ogg");
  auto r = recording_start(open_record_file(dir.path("a.opus")), ogg(), 8000, 0xABCD);
  ASSERT_TRUE(r);
  // Read while the recorder is still running, which shows that the start itself puts both header
  // pages in the file.
  const auto pages = ogg_pages(dir.read("a.opus"));
  ASSERT_EQ(pages.size(), 2u);
  // 0x02 marks the beginning of the stream and belongs on the first page alone.
  EXPECT_EQ(pages[0].type, 0x02);
  EXPECT_EQ(pages[0].granule, 0u);
  EXPECT_EQ(pages[0].sequence, 0u);
  EXPECT_EQ(pages[0].lacing, (std::vector<uint8_t>{19}));
  EXPECT_EQ(pages[1].type, 0x00);
  EXPECT_EQ(pages[1].granule, 0u);
  EXPECT_EQ(pages[1].sequence, 1u);
  // OpusTags takes 8 bytes of name, 4 of vendor length and 4 of comment count, so 22 leaves 6 for
  // the vendor string and no comments.
  EXPECT_EQ(pages[1].lacing, (std::vector<uint8_t>{22}));
  EXPECT_EQ(read_le32(dir.read("a.opus"), 14), 0xABCDu) << "the serial";
}

TEST(OggRecording, NoAudioEndsWithAnEmptyEndOfStreamPage) {
  ScratchDir dir("ogg");
  auto r = recording_start(open_record_file(dir.path("a.opus")), ogg(), 8000, 1);
  ASSERT_TRUE(r);
  ASSERT_TRUE(recording_finish(**r));
  const auto pages = ogg_pages(dir.read("a.opus"));
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_EQ(pages[2].type, 0x04);
  EXPECT_TRUE(pages[2].lacing.empty());
  // A granule with all bits set means that no packet ends on this page, which is so for a page
  // without segments.
  EXPECT_EQ(pages[2].granule, UINT64_MAX);
  for (const Page& p : pages) EXPECT_TRUE(p.crc_ok) << p.sequence;
}

TEST(OggRecording, ThousandSamplesAtEightKilohertzEndAtTheirExactGranule) {
  ScratchDir dir("ogg");
  const std::string path = dir.path("a.opus");
  auto r = recording_start(open_record_file(path), ogg(), 8000, 7);
  ASSERT_TRUE(r);
  const uint64_t pre_skip = writer_of(**r).pre_skip;
  EXPECT_GT(pre_skip, 0u);
  const auto audio = ogg_tone(1000);
  // 500 is no multiple of the 160-sample frame, so the recorder has to carry remainders between
  // taps, and the 1000 samples end 40 into a seventh frame.
  ASSERT_TRUE((*r)->tap(0, std::span(audio).first(500)));
  ASSERT_TRUE((*r)->tap(1, std::span(audio).first(500)));
  ASSERT_TRUE((*r)->tap(0, std::span(audio).last(500)));
  ASSERT_TRUE((*r)->tap(1, std::span(audio).last(500)));
  ASSERT_TRUE(recording_finish(**r));

  const auto pages = ogg_pages(dir.read("a.opus"));
  ASSERT_GE(pages.size(), 3u);
  EXPECT_EQ(pages.back().type, 0x04);
  // Opus granules count at 48 kHz, so 1000 samples at 8000 Hz are 6000, plus the pre-skip the
  // decoder throws away. Seven full frames would give 6720, and the lower figure tells the reader
  // to cut the padding.
  EXPECT_EQ(pages.back().granule, 6000 + pre_skip);
  for (const Page& p : pages) EXPECT_TRUE(p.crc_ok) << p.sequence;

  auto info = tovrek::testing::run({"opusinfo", path});
  EXPECT_TRUE(info.ok()) << info.out << info.err;
  EXPECT_EQ(info.out.find("WARNING"), std::string::npos) << info.out;
  EXPECT_EQ(info.err.find("ERROR"), std::string::npos) << info.err;
  const std::string decoded = dir.path("a.wav");
  auto dec = tovrek::testing::run({"opusdec", "--quiet", "--rate", "8000", path, decoded});
  ASSERT_TRUE(dec.ok()) << dec.err;
  EXPECT_EQ(peer_stdout({"soxi", "-s", decoded}), "1000") << "end trimming cuts the stream to what was recorded";
}

TEST(OggRecording, AtEightKilohertzTheFirstPacketWaitsForTheSecondFrame) {
  ScratchDir dir("ogg");
  auto r = recording_start(open_record_file(dir.path("a.opus")), ogg(), 8000, 1);
  ASSERT_TRUE(r);
  OggWriter& w = writer_of(**r);
  ASSERT_TRUE(recording_append(**r, ogg_tone(160), ogg_tone(160)));
  // One frame has been encoded, but its packet is still held in the writer, so the page under
  // construction is empty.
  EXPECT_EQ(w.stream.pending_lacing(), 0u);
  EXPECT_EQ(w.held_samples, record::kOggHeldSamples);
  ASSERT_TRUE(recording_append(**r, ogg_tone(160), ogg_tone(160)));
  EXPECT_GE(w.stream.pending_lacing(), 1u) << "the first packet is placed by the second";
  // 160 samples at 8000 Hz are 960 at 48 kHz: just the first packet is counted, and the second is
  // now the held one.
  EXPECT_EQ(w.granule, 960u);
}

TEST(OggRecording, AtFortyEightKilohertzTheFirstAudioPageIsOneSecond) {
  ScratchDir dir("ogg");
  auto r = recording_start(open_record_file(dir.path("a.opus")), ogg(), 48000, 1);
  ASSERT_TRUE(r);
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(recording_append(**r, ogg_tone(960), {}));
  // 50 frames of 960 samples fill exactly one second, yet the page is not written until another
  // packet arrives to follow it.
  EXPECT_EQ(ogg_pages(dir.read("a.opus")).size(), 2u);
  ASSERT_TRUE(recording_append(**r, ogg_tone(960), {}));
  const auto pages = ogg_pages(dir.read("a.opus"));
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_EQ(pages[2].sequence, 2u);
  // 50 packets of 960 make 48000; the 51st belongs to the next page and is not counted.
  EXPECT_EQ(pages[2].granule, 48000u);
  // One lacing value for each packet, which holds as long as a packet is shorter than 255 bytes.
  EXPECT_EQ(pages[2].lacing.size(), 50u);
}

TEST(OggRecording, APacketOf255BytesLacesAs255And0) {
  ScratchDir dir("ogg");
  auto r = recording_start(open_record_file(dir.path("a.opus")), ogg(), 8000, 1);
  ASSERT_TRUE(r);
  OggWriter& w = writer_of(**r);
  // A held packet of exactly 255 bytes, placed by the next frame.
  w.held_packet.assign(255, 0x55);
  w.held_samples = record::kOggHeldSamples;
  w.samples = ogg_tone(160);
  // Encodes a new frame and so pushes the 255-byte packet into the stream; the new packet takes
  // its place as the held one.
  ASSERT_TRUE(record::Recorder::write_opus_frame(w, 160));
  // Writes out the page built so far without ending the stream, so the file can be read at this
  // point.
  ASSERT_TRUE(w.checkpoint());
  const auto pages = ogg_pages(dir.read("a.opus"));
  ASSERT_EQ(pages.size(), 3u);
  // A value of 255 means that the packet goes on, so a length that is an exact multiple of 255
  // needs a closing 0. Without it a reader would join the next packet to this one.
  EXPECT_EQ(pages[2].lacing, (std::vector<uint8_t>{255, 0}));
  EXPECT_EQ(pages[2].granule, 960u);
}

TEST(OggRecording, StereoRecordingsDecodeAsTwoChannels) {
  ScratchDir dir("ogg");
  const std::string path = dir.path("st.opus");
  RecordingOptions o = ogg(16000);
  o.layout = record::RecordingLayout::Stereo;
  o.bitrate = 32000;
  auto r = recording_start(open_record_file(path), o, 16000, 3);
  ASSERT_TRUE(r);
  for (int i = 0; i < 100; ++i) {
    // Each side is tapped separately with 20 ms at 16000 Hz, a tone on one and zeros on the other.
    ASSERT_TRUE((*r)->tap(0, ogg_tone(320)));
    ASSERT_TRUE((*r)->tap(1, std::vector<int16_t>(320, 0)));
  }
  ASSERT_TRUE(recording_finish(**r));
  auto info = tovrek::testing::run({"opusinfo", path});
  EXPECT_TRUE(info.ok()) << info.err;
  EXPECT_NE(info.out.find("Channels: 2"), std::string::npos) << info.out;
  const std::string decoded = dir.path("st.wav");
  ASSERT_TRUE(tovrek::testing::run({"opusdec", "--quiet", "--rate", "16000", path, decoded}).ok());
  // 100 frames of 320 samples are 32000; soxi counts samples per channel, so stereo does not
  // double it.
  EXPECT_EQ(peer_stdout({"soxi", "-s", decoded}), "32000");
  EXPECT_EQ(peer_stdout({"soxi", "-c", decoded}), "2");
}

TEST(OggRecording, AFullDiskAtTheHeaderPagesIsARecordingError) {
  // This Linux device opens normally and fails each write with a no-space error, so the first
  // header bytes already hit the fault.
  const int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto r = recording_start(std::make_unique<record::FileRecordSink>(fd), ogg(), 8000, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(to_string(r.error()), "recording: no storage space");
}

}  // namespace
}  // namespace tovrek::engine::testing
