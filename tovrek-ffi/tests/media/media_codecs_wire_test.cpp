// Two stacks on the wire, through tovrek.h alone: one places a call with a
// media address, the other answers with one, and each end runs the call's
// audio through its media handles. For every codec of the build a 1004 Hz
// tone crosses both ways (opus's payloads read back by opusdec); a second
// handle of a call outlives the first one's release; once the call is hung
// up every handle answers 9 until it is released, and 3 after.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "testing/process.hpp"
#include "testing/scratch.hpp"
#include "tovrek-ffi/tests/support/wire_call.hpp"
#include "testing/tone.hpp"
#include "tovrek-ffi/tests/support/test_support.hpp"
#include "tovrek-media/containers/ogg.hpp"
#include "tovrek-media/containers/opus_headers.hpp"
#include "tovrek-rtp/wire.hpp"

namespace tovrek::ffi::testing {
namespace {

constexpr double kCodecsToneHz = 1004.0;
constexpr int kCodecsPeriods = 50;

// Every codec of the build, in its order, as the answering stack takes them
// (some are built in but taken only when named).
std::vector<TovrekCodecInfo> wire_build_codecs() {
  size_t count = 0;
  EXPECT_EQ(tovrek_codec_count(&count), TOVREK_STATUS_OK);
  EXPECT_GT(count, 0u);
  std::vector<TovrekCodecInfo> out(count);
  for (size_t i = 0; i < count; ++i) {
    out[i].size = sizeof out[i];
    EXPECT_EQ(tovrek_codec_at(i, &out[i]), TOVREK_STATUS_OK) << last_error_text();
  }
  return out;
}

// opusdec's reading of the payloads, written as an Ogg Opus file: the tone's
// share over the last 200 ms it decoded.
double wire_opusdec_share(const std::vector<Bytes>& payloads) {
  tovrek::testing::ScratchDir scratch("tovrek-ffi-media");
  {
    std::ofstream file(scratch.path("sent.opus"), std::ios::binary);
    auto sink = [&](ByteSpan page) -> std::optional<std::string> {
      file.write(reinterpret_cast<const char*>(page.data()), std::streamsize(page.size()));
      return std::nullopt;
    };
    // Mono, a pre-skip of 312, 48 kHz input; one packet a page.
    media::OggStream ogg(0x746f7672);
    EXPECT_TRUE(ogg.write_packet(media::opus_head_packet(48000, 312, 0), 0, sink));
    EXPECT_TRUE(ogg.flush_page(false, sink));
    EXPECT_TRUE(ogg.write_packet(media::opus_tags_packet(), 0, sink));
    EXPECT_TRUE(ogg.flush_page(false, sink));
    int64_t granule = 0;
    for (size_t i = 0; i < payloads.size(); ++i) {
      granule += 960;
      EXPECT_TRUE(ogg.write_packet(payloads[i], granule, sink));
      EXPECT_TRUE(ogg.flush_page(i + 1 == payloads.size(), sink));
    }
    EXPECT_TRUE(file.good());
  }
  auto decoded =
      tovrek::testing::run({"opusdec", "--quiet", "--rate", "48000", scratch.path("sent.opus"), scratch.path("sent.wav")});
  EXPECT_TRUE(decoded.ok()) << decoded.out << decoded.err;
  const Bytes wav = scratch.read("sent.wav");
  // The samples follow the "data" chunk's size; the header before may vary.
  size_t at = 12;
  while (at + 8 <= wav.size() && std::memcmp(wav.data() + at, "data", 4) != 0)
    at += 8 + (size_t(wav[at + 4]) | size_t(wav[at + 5]) << 8 | size_t(wav[at + 6]) << 16 | size_t(wav[at + 7]) << 24);
  EXPECT_LE(at + 8, wav.size());
  if (at + 8 > wav.size()) return 0;
  const size_t samples = (wav.size() - at - 8) / 2;
  const size_t window = 9600;
  EXPECT_GE(samples, window);
  if (samples < window) return 0;
  std::vector<int16_t> pcm(window);
  const uint8_t* last = wav.data() + at + 8 + (samples - window) * 2;
  for (size_t i = 0; i < window; ++i) pcm[i] = int16_t(last[2 * i] | last[2 * i + 1] << 8);
  return tovrek::testing::media_tone_share(pcm, kCodecsToneHz, 48000);
}

void wire_expect_ended(TovrekHandle media) {
  std::vector<int16_t> frame(1920);
  EXPECT_EQ(tovrek_media_playback(media, frame.data(), frame.size(), nullptr, nullptr), TOVREK_STATUS_WRONG_STATE);
  EXPECT_NE(last_error_text().find("this call's media has ended: "), std::string::npos) << last_error_text();
  EXPECT_EQ(tovrek_media_release(media), TOVREK_STATUS_OK);
  EXPECT_EQ(tovrek_media_release(media), TOVREK_STATUS_STALE_HANDLE);
}

struct WireCodecCase {
  std::string codec;
  uint32_t sample_rate;
  TovrekSrtp srtp;
  std::string offer_line;  // what the offer holds for that srtp
};

// One call carrying the tone both ways with the case's codec alone offered.
void wire_codec_call(const WireCodecCase& c, const std::string& all_codecs, bool have_opusdec) {
  SCOPED_TRACE(c.codec + " srtp " + std::to_string(c.srtp));
  WireCallSetup setup;
  setup.codecs = c.codec;
  setup.answerer_codecs = all_codecs;
  setup.srtp = c.srtp;
  setup.playing = false;
  WireCall call(setup);
  ASSERT_TRUE(call.place());
  std::vector<Bytes> kept;
  const bool opus = have_opusdec && c.codec == "opus" && c.srtp == TOVREK_SRTP_NOT_OFFERED;
  if (opus) {
    call.caller_leg().on_sent = [&](ByteSpan packet) {
      auto header = rtp::parse_rtp_header(packet);
      EXPECT_TRUE(header);
      if (header && kept.size() < size_t(kCodecsPeriods)) kept.emplace_back(header->payload.begin(), header->payload.end());
    };
  }

  // Two handles of the placed call: the first released, the second stays.
  const TovrekHandle first = call.caller().media_handle(call.placed);
  const TovrekHandle caller_media = call.caller().media_handle(call.placed);
  const TovrekHandle answerer_media = call.answerer().media_handle(call.incoming);
  EXPECT_NE(first, caller_media);
  EXPECT_EQ(tovrek_media_release(first), TOVREK_STATUS_OK);
  EXPECT_EQ(tovrek_media_release(first), TOVREK_STATUS_STALE_HANDLE);
  EXPECT_EQ(tovrek_media_playback(first, nullptr, 0, nullptr, nullptr), TOVREK_STATUS_STALE_HANDLE);
  // What was offered, as the INVITE carried it.
  const auto invites = call.caller().sent_starting("INVITE ");
  ASSERT_FALSE(invites.empty());
  EXPECT_NE(invites.front().find(c.offer_line), std::string::npos) << invites.front();
  if (c.srtp == TOVREK_SRTP_DTLS_REQUIRED) {
    // Before a handshake packet has crossed, RTP from the far end has no keys to open it.
    const uint8_t early[32] = {0x80, 96, 0, 1, 0, 0, 0, 160, 1, 2, 3, 4};
    const std::string from = to_string(kCallerMedia);
    uint32_t outcome = 99;
    EXPECT_EQ(tovrek_media_receive(answerer_media, early, sizeof early, from.data(), from.size(), call.pair.now_ms,
                                   &outcome),
              TOVREK_STATUS_OK);
    EXPECT_EQ(outcome, TOVREK_RECEIVE_OUTCOME_BEFORE_KEYS);
  }
  for (MediaLeg* leg : {&call.caller_leg(), &call.answerer_leg()}) {
    leg->sample_rate = c.sample_rate;
    leg->tone_hz = kCodecsToneHz;
    leg->min_share = 0.8;
    leg->playing = true;
  }
  call.pair.run_for(kCodecsPeriods * 20);
  for (MediaLeg* leg : {&call.caller_leg(), &call.answerer_leg()}) {
    EXPECT_GE(leg->outcomes[TOVREK_RECEIVE_OUTCOME_RTP], size_t(kCodecsPeriods - 10));
    EXPECT_GE(leg->decoded_tone_frames, size_t(kCodecsPeriods / 2));
    EXPECT_EQ(leg->last_kind, TOVREK_FRAME_KIND_DECODED);
    EXPECT_GE(leg->last_share, 0.8);
  }
  if (opus) {
    EXPECT_GE(kept.size(), size_t(kCodecsPeriods - 10));
    EXPECT_GE(wire_opusdec_share(kept), 0.8);
  }

  call.caller().hang_up(call.placed, call.pair.now_ms);
  EXPECT_TRUE(call.pair.run_until([&] { return call.ended(); }, 30000));
  wire_expect_ended(caller_media);
  wire_expect_ended(answerer_media);
}

TEST(MediaCodecsWire, EveryCodecInClearThenSdesAndDtlsSrtpCarryTheToneBothWays) {
  const bool have_opusdec = tovrek::testing::find_program("opusdec").has_value();
  const std::vector<TovrekCodecInfo> codecs = wire_build_codecs();
  std::string all_codecs;
  for (const TovrekCodecInfo& codec : codecs) all_codecs += (all_codecs.empty() ? "" : ",") + std::string(tovrek_codec_name(codec.codec));
  for (const TovrekCodecInfo& codec : codecs)
    wire_codec_call({tovrek_codec_name(codec.codec), codec.sample_rate, TOVREK_SRTP_NOT_OFFERED, " RTP/AVP "}, all_codecs,
               have_opusdec);
  wire_codec_call({"PCMU", 8000, TOVREK_SRTP_REQUIRED, "a=crypto:"}, all_codecs, have_opusdec);
  wire_codec_call({"opus", 48000, TOVREK_SRTP_DTLS_REQUIRED, "a=fingerprint:"}, all_codecs, have_opusdec);
  if (!have_opusdec) GTEST_SKIP() << "opusdec is not installed: opus's payloads were not read back";
}

}  // namespace
}  // namespace tovrek::ffi::testing
