#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testing/process.hpp"
#include "tovrek-base/format.hpp"
#include "tovrek-base/hex.hpp"
#include "tovrek-media/containers/ogg.hpp"
#include "tovrek-media/containers/opus_headers.hpp"
#include "tovrek-media/containers/wav.hpp"
#include "tovrek-media/opus/opus.hpp"

namespace tovrek::media {
namespace {

uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t{p[3]} << 24; }
uint64_t le64(const uint8_t* p) { return le32(p) | uint64_t{le32(p + 4)} << 32; }

bool have(const char* tool) { return tovrek::testing::find_program(tool).has_value(); }

// What the tool printed, its errors after its output; the exit status too
// when it failed.
std::string run(const std::string& cmd) {
  auto r = tovrek::testing::run(tovrek::testing::split_arguments(cmd));
  std::string out = r.out + r.err;
  if (!r.ok()) out += fmt::format("\n(exit status {})", r.status);
  return out;
}

std::filesystem::path temp_file(const std::string& name) {
  return std::filesystem::temp_directory_path() / fmt::format("tovrek-{}-{}", ::getpid(), name);
}

TEST(OggCrc, KnownValues) {
  EXPECT_EQ(ogg_crc32(as_bytes("123456789")), 0x89A1897Fu);
  EXPECT_EQ(ogg_crc32(as_bytes("OggS")), 0x5FB0A94Fu);
  EXPECT_EQ(ogg_crc32({}), 0u);
}

struct Pages {
  std::vector<std::vector<uint8_t>> pages;
  OggStream::PageSink sink() {
    return [this](ByteSpan page) -> std::optional<std::string> {
      pages.emplace_back(page.begin(), page.end());
      return std::nullopt;
    };
  }
};

std::vector<uint8_t> lacing_of(const std::vector<uint8_t>& page) {
  return {page.begin() + 27, page.begin() + 27 + page[26]};
}

TEST(OggStream, LacesPacketsAndMarksPages) {
  struct Case {
    size_t len;
    std::vector<uint8_t> lacing;
  } cases[] = {{600, {255, 255, 90}}, {510, {255, 255, 0}}, {0, {0}}};
  for (const auto& c : cases) {
    Pages out;
    OggStream s(0x1234);
    std::vector<uint8_t> packet(c.len, 0xAB);
    ASSERT_TRUE(s.write_packet(packet, 960, out.sink()));
    ASSERT_TRUE(s.flush_page(false, out.sink()));
    ASSERT_EQ(out.pages.size(), 1u);
    const auto& page = out.pages[0];
    EXPECT_EQ(lacing_of(page), c.lacing) << c.len;
    EXPECT_EQ(page[5], 0x02) << "first page";
    EXPECT_EQ(le64(page.data() + 6), 960u);
    EXPECT_EQ(le32(page.data() + 14), 0x1234u);
    EXPECT_EQ(le32(page.data() + 18), 0u);
    std::vector<uint8_t> zeroed = page;
    std::fill(zeroed.begin() + 22, zeroed.begin() + 26, 0);
    EXPECT_EQ(le32(page.data() + 22), ogg_crc32(zeroed));
  }
}

TEST(OggStream, LongPacketContinuesOnTheNextPageAndTheEndIsFinal) {
  Pages out;
  OggStream s(7);
  std::vector<uint8_t> big(255 * 255 + 10, 1);  // needs 256 lacing values
  ASSERT_TRUE(s.write_packet(big, 42, out.sink()));
  ASSERT_EQ(out.pages.size(), 1u) << "a full lacing table is written before the next value";
  EXPECT_EQ(le64(out.pages[0].data() + 6), UINT64_MAX) << "no packet ended on that page";
  EXPECT_TRUE(s.continued());
  ASSERT_TRUE(s.flush_page(true, out.sink()));
  ASSERT_EQ(out.pages.size(), 2u);
  EXPECT_EQ(out.pages[1][5], 0x01 | 0x04);
  EXPECT_EQ(le32(out.pages[1].data() + 18), 1u);
  EXPECT_TRUE(s.ended());
  auto again = s.write_packet(big, 43, out.sink());
  ASSERT_FALSE(again);
  EXPECT_EQ(fmt::format("{}", again.error()), "the Ogg stream has already ended");
  EXPECT_FALSE(s.flush_page(true, out.sink()));
  EXPECT_EQ(ogg_stream_ended_error(std::string("disk full")).io, "disk full");
}

TEST(OggStream, SinkFailureIsReported) {
  OggStream s(1);
  ASSERT_TRUE(s.write_packet(as_bytes("x"), 1, [](ByteSpan) { return std::optional<std::string>(); }));
  auto r = s.flush_page(false, [](ByteSpan) { return std::optional<std::string>("no space left on device"); });
  ASSERT_FALSE(r);
  EXPECT_EQ(fmt::format("{}", r.error()), "no space left on device");
  EXPECT_FALSE(s.started());
}

TEST(OpusHeaders, HeadAndTags) {
  auto head = opus_head_packet(48000, 312, 0);
  EXPECT_EQ(hex_lower(head), "4f707573486561640101380180bb0000000000");
  auto tags = opus_tags_packet();
  EXPECT_EQ(tags.size(), 22u);
  EXPECT_EQ(hex_lower(tags), "4f7075735461677306000000746f7672656b00000000");
}

TEST(WavHeader, RiffForm) {
  auto h = wav_header(8000, 0, 0);
  ASSERT_TRUE(h);
  const uint8_t* p = h->data();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(p), 4), "RIFF");
  EXPECT_EQ(le32(p + 4), 72u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(p + 12), 4), "JUNK");
  EXPECT_EQ(p[58], 1);
  EXPECT_EQ(le32(p + 64), 16000u);
  EXPECT_EQ(p[68], 2);
  EXPECT_EQ(le32(p + 76), 0u);
}

TEST(WavHeader, BecomesRf64PastThirtyTwoBitSizes) {
  auto riff = wav_header(16000, 1, 0xFFFFFFB6);
  ASSERT_TRUE(riff);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(riff->data()), 4), "RIFF");
  EXPECT_EQ(le32(riff->data() + 4), 0xFFFFFFFEu);
  auto rf = wav_header(16000, 1, 0xFFFFFFB7);
  ASSERT_TRUE(rf);
  const uint8_t* p = rf->data();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(p), 4), "RF64");
  EXPECT_EQ(le32(p + 4), 0xFFFFFFFFu);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(p + 12), 4), "ds64");
  EXPECT_EQ(le64(p + 20), 0xFFFFFFFFu + 0ull) << "RIFF size n + 72";
  EXPECT_EQ(le64(p + 28), 0xFFFFFFB7u);
  EXPECT_EQ(le64(p + 36), 0x3FFFFFEDu);
  EXPECT_EQ(le32(p + 76), 0xFFFFFFFFu);
}

TEST(WavHeader, RefusesRatesThatDoNotFit) {
  EXPECT_EQ(wav_header(0, 0, 0).error(), WavHeaderError{0});
  EXPECT_EQ(wav_header(0x80000000u, 1, 0).error(), WavHeaderError{0x80000000u});
}

TEST(WavHeader, IndependentReadersAgree) {
  if (!have("soxi") && !have("sndfile-info")) GTEST_SKIP() << "neither soxi nor sndfile-info";
  const uint32_t rate = 16000;
  std::vector<int16_t> samples(rate / 10);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int16_t>(std::lround(8000 * std::sin(i * 0.1)));
  uint64_t n = samples.size() * 2;
  auto header = wav_header(rate, 0, n);
  ASSERT_TRUE(header);
  auto path = temp_file("mono.wav");
  {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(header->data()), header->size());
    f.write(reinterpret_cast<const char*>(samples.data()), std::streamsize(n));
  }
  if (have("soxi")) {
    EXPECT_EQ(run(fmt::format("soxi -r {}", path.string())), "16000\n");
    EXPECT_EQ(run(fmt::format("soxi -c {}", path.string())), "1\n");
    EXPECT_EQ(run(fmt::format("soxi -s {}", path.string())), fmt::format("{}\n", samples.size()));
  }
  if (have("sndfile-info")) {
    auto info = run(fmt::format("sndfile-info {}", path.string()));
    EXPECT_NE(info.find("Sample Rate : 16000"), std::string::npos) << info;
    EXPECT_NE(info.find("Frames      : 1600"), std::string::npos) << info;
  }
  // The RF64 form of the same file, as a header rewritten past 4 GiB would
  // read; sndfile understands ds64.
  if (have("sndfile-info")) {
    auto rf = wav_header(rate, 0, 0xFFFFFFB7ull + 1);
    ASSERT_TRUE(rf);
    auto rf_path = temp_file("rf64.wav");
    {
      std::ofstream f(rf_path, std::ios::binary);
      f.write(reinterpret_cast<const char*>(rf->data()), rf->size());
      f.write(reinterpret_cast<const char*>(samples.data()), std::streamsize(n));
    }
    auto info = run(fmt::format("sndfile-info {}", rf_path.string()));
    EXPECT_NE(info.find("RF64"), std::string::npos) << info;
    EXPECT_NE(info.find("ds64"), std::string::npos) << info;
    std::filesystem::remove(rf_path);
  }
  std::filesystem::remove(path);
}

TEST(OggOpus, FileWrittenHerePassesOpusinfoAndDecodes) {
  if (!have("opusinfo") || !have("opusdec")) GTEST_SKIP() << "opus-tools not installed";
  const uint32_t rate = 16000;
  OpusConfig cfg{*OpusConfig::rate_index_of(rate), *OpusConfig::duration_index_of(20000)};
  auto enc = OpusEncoder::create(cfg);
  ASSERT_TRUE(enc);
  auto preskip = enc->preskip_48k();
  ASSERT_TRUE(preskip);

  auto path = temp_file("rec.opus");
  std::ofstream file(path, std::ios::binary);
  auto sink = [&](ByteSpan page) -> std::optional<std::string> {
    file.write(reinterpret_cast<const char*>(page.data()), std::streamsize(page.size()));
    return std::nullopt;
  };
  OggStream ogg(0x7672656b);
  auto head = opus_head_packet(rate, *preskip, 0);
  ASSERT_TRUE(ogg.write_packet(head, 0, sink));
  ASSERT_TRUE(ogg.flush_page(false, sink));
  auto tags = opus_tags_packet();
  ASSERT_TRUE(ogg.write_packet(tags, 0, sink));
  ASSERT_TRUE(ogg.flush_page(false, sink));

  const int frames = 50;  // one second
  int64_t granule = 0;
  for (int f = 0; f < frames; ++f) {
    std::vector<int16_t> pcm(cfg.frame_samples());
    for (size_t i = 0; i < pcm.size(); ++i) {
      double t = double(size_t(f) * pcm.size() + i) / rate;
      pcm[i] = static_cast<int16_t>(std::lround(9000 * std::sin(2 * M_PI * 440 * t)));
    }
    std::vector<uint8_t> packet(1500);
    auto len = enc->encode(pcm, packet);
    ASSERT_TRUE(len);
    packet.resize(*len);
    granule += 960;  // granule positions count 48 kHz samples
    ASSERT_TRUE(ogg.write_packet(packet, granule, sink));
    if (f % 10 == 9 && f != frames - 1) {
      ASSERT_TRUE(ogg.flush_page(false, sink));
    }
  }
  ASSERT_TRUE(ogg.flush_page(true, sink));
  file.close();

  auto info = run("opusinfo " + path.string());
  EXPECT_EQ(info.find("(exit status"), std::string::npos) << info;
  EXPECT_EQ(info.find("WARNING"), std::string::npos) << info;
  EXPECT_EQ(info.find("rror"), std::string::npos) << info;
  EXPECT_NE(info.find("Original sample rate: 16000"), std::string::npos) << info;
  auto wav = temp_file("rec.wav");
  auto dec = run(fmt::format("opusdec --quiet --rate 16000 {} {}", path.string(), wav.string()));
  EXPECT_EQ(dec.find("(exit status"), std::string::npos) << dec;
  EXPECT_TRUE(std::filesystem::exists(wav));
  if (std::filesystem::exists(wav)) {
    // Pre-skip is removed, so about one second of audio comes back.
    auto bytes = std::filesystem::file_size(wav);
    EXPECT_NEAR(double(bytes), 44 + 2.0 * rate, 2.0 * rate * 0.05);
  }
  std::filesystem::remove(path);
  std::filesystem::remove(wav);
}

}  // namespace
}  // namespace tovrek::media
