// A far end that sends more than one frame a packet, as RFC 3551 and RFC
// 7587 let it (this end announces no ptime): a scripted peer sends a
// continuous tone on its own packet clock while the host pulls one 20 ms
// frame at a time. Every sample is played, in order, at the frame pace.
#include <opus/opus.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <numbers>
#include <ostream>
#include <string>
#include <vector>

#include "tovrek-media/formats/l16.hpp"
#include "tovrek-media/g711.hpp"
#include "tovrek-media/g722/g722.hpp"
#include "tovrek-media/g729/encoder.hpp"
#include "tovrek/tests/pipeline_fixture.hpp"

namespace tovrek::engine::testing {
namespace {

constexpr double kToneHz = 1000;
constexpr double kAmplitude = 8000;

enum class Coder { Pcmu, Pcma, G722, L16, G729, Opus };

struct Case {
  const char* name;
  Coder coder;
  std::string formats;  // the audio section both ends agree on
  std::string lines;
  uint8_t payload_type;
  uint32_t packet_ms;
  uint32_t rate;   // of the tone the peer encodes
  uint32_t clock;  // RTP timestamp units per second
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// The peer's encoder: one packet of `packet_ms` of the tone, continuing where the last ended.
class TonePeer {
 public:
  explicit TonePeer(const Case& c) : case_(c) {
    if (c.coder == Coder::Opus) {
      int error = 0;
      opus_.reset(opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &error));
      EXPECT_EQ(error, OPUS_OK);
    }
  }
  Bytes next_packet() {
    const size_t n = size_t{case_.rate} * case_.packet_ms / 1000;
    std::vector<int16_t> pcm(n);
    for (size_t i = 0; i < n; ++i, ++at_)
      pcm[i] = static_cast<int16_t>(
          std::lround(kAmplitude * std::sin(2 * std::numbers::pi * kToneHz * double(at_) / case_.rate)));
    Bytes out(4000);
    size_t length = 0;
    switch (case_.coder) {
      case Coder::Pcmu: length = media::g711_encode(media::G711Law::MuLaw, pcm, out); break;
      case Coder::Pcma: length = media::g711_encode(media::G711Law::ALaw, pcm, out); break;
      case Coder::G722: length = media::g722_encode(g722_, pcm, out); break;
      case Coder::L16: length = 2 * media::l16_encode(1, pcm, out); break;
      case Coder::G729: length = media::g729::g729_encode_frames(g729_, pcm, out); break;
      case Coder::Opus: {
        const int r = opus_encode(opus_.get(), pcm.data(), static_cast<int>(n), out.data(), static_cast<opus_int32>(out.size()));
        EXPECT_GT(r, 0);
        length = r > 0 ? static_cast<size_t>(r) : 0;
        break;
      }
    }
    out.resize(length);
    return out;
  }

 private:
  struct Free {
    void operator()(OpusEncoder* e) const { opus_encoder_destroy(e); }
  };
  Case case_;
  uint64_t at_ = 0;
  media::G722State g722_;
  media::g729::G729Encoder g729_{false};
  std::unique_ptr<OpusEncoder, Free> opus_;
};

// Rising zero crossings, interpolated between samples.
std::vector<double> rising_crossings(const std::vector<int16_t>& x) {
  std::vector<double> out;
  bool low = false;
  for (size_t i = 1; i < x.size(); ++i) {
    if (x[i] < -500) low = true;
    if (low && x[i - 1] < 0 && x[i] >= 0) {
      out.push_back(double(i - 1) + double(-x[i - 1]) / double(x[i] - x[i - 1]));
      low = false;
    }
  }
  return out;
}

class LongPackets : public PipelineTest, public ::testing::WithParamInterface<Case> {
 protected:
  static constexpr uint32_t kStreamMs = 3000;

  // 3 s of the peer's packets, each arriving on time (but the one numbered
  // `lost`); a frame pulled every 20 ms.
  std::vector<Played> run(const Case& c, std::optional<size_t> lost = std::nullopt) {
    session::MediaSession& s = media_session();
    TonePeer peer(c);
    uint32_t sent_ms = 0;
    size_t count = 0;
    uint16_t sequence = 4000;
    uint32_t timestamp = 77;
    std::vector<Played> played;
    for (uint32_t now_ms = 0; now_ms < kStreamMs + 400; now_ms += 20) {
      for (; sent_ms <= now_ms && sent_ms < kStreamMs; sent_ms += c.packet_ms, ++count) {
        const Bytes payload = peer.next_packet();
        rtp::RtpPacket packet;
        packet.payload = payload;
        packet.payload_type = c.payload_type;
        packet.sequence = sequence++;
        packet.timestamp = timestamp;
        packet.ssrc = 0xC0FFEE;
        timestamp += c.clock / 1000 * c.packet_ms;
        if (count == lost) continue;
        Bytes wire(12 + payload.size(), 0);
        EXPECT_TRUE(rtp::write_rtp_packet(packet, wire));
        s.rtp.receive_rtp(wire, kPeer, Instant::from_millis(1000 + sent_ms));
      }
      played.push_back(play());
    }
    return played;
  }
};

TEST_P(LongPackets, EverySampleIsPlayedInOrderAtTheFramePace) {
  const Case& c = GetParam();
  start(c.formats, c.lines);
  session::MediaSession& s = media_session();
  const size_t frame = s.codec.frame_samples();
  const uint32_t codec_rate = static_cast<uint32_t>(frame * 50);
  const std::vector<Played> played = run(c);

  // From the first frame decoded until the last packet is due, past the first 200 ms.
  size_t first = 0;
  while (first < played.size() && played[first].kind != session::PlayedFrame::Decoded) ++first;
  ASSERT_LT(first, played.size()) << "nothing was decoded";
  const size_t from = first + 10;
  const size_t to = first + (kStreamMs - 400) / 20;
  ASSERT_LT(to, played.size());
  size_t decoded = 0;
  std::vector<int16_t> heard;
  for (size_t i = from; i < to; ++i) {
    decoded += played[i].kind == session::PlayedFrame::Decoded;
    heard.insert(heard.end(), played[i].samples.begin(), played[i].samples.end());
  }
  const double share = double(decoded) / double(to - from);
  EXPECT_GE(share, 0.95) << decoded << " of " << (to - from) << " frames decoded";
  EXPECT_EQ(s.rtp.playout_statistics().lost, 0u);

  // The tone as it was sent: a crossing every period, none missing or doubled.
  const double period = codec_rate / kToneHz;
  const std::vector<double> crossings = rising_crossings(heard);
  ASSERT_GT(crossings.size(), 100u);
  EXPECT_NEAR(double(crossings.size()), double(heard.size()) / period, 2.0);
  size_t broken = 0;
  for (size_t i = 1; i < crossings.size(); ++i) broken += std::abs(crossings[i] - crossings[i - 1] - period) > 0.2 * period;
  EXPECT_EQ(broken, 0u);
}

// A lost 60 ms packet is concealed for 60 ms: three frames, then the next
// packet plays at its turn, and the buffer counts the one packet lost.
TEST_F(LongPackets, ALostPacketIsConcealedForItsWholeLength) {
  const Case c{"pcmu60", Coder::Pcmu, "0", "", 0, 60, 8000, 8000};
  start(c.formats, c.lines);
  const std::vector<Played> played = run(c, 20);
  std::string kinds;
  for (const Played& p : played) kinds += "DCNS"[static_cast<int>(p.kind)];
  const size_t first = kinds.find('D');
  ASSERT_NE(first, std::string::npos);
  const std::string steady = kinds.substr(first, (kStreamMs - 400) / 20);
  EXPECT_EQ(steady.find_first_not_of('D'), steady.find("CCC")) << kinds;
  EXPECT_EQ(std::count(steady.begin(), steady.end(), 'C'), 3) << kinds;
  EXPECT_EQ(steady.find_first_not_of("DC"), std::string::npos) << kinds;
  EXPECT_EQ(media_session().rtp.playout_statistics().lost, 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Codecs, LongPackets,
    ::testing::Values(Case{"pcmu30", Coder::Pcmu, "0", "", 0, 30, 8000, 8000},
                      Case{"pcmu40", Coder::Pcmu, "0", "", 0, 40, 8000, 8000},
                      Case{"pcmu60", Coder::Pcmu, "0", "", 0, 60, 8000, 8000},
                      Case{"pcmu128", Coder::Pcmu, "0", "", 0, 128, 8000, 8000},
                      Case{"pcma60", Coder::Pcma, "8", "", 8, 60, 8000, 8000},
                      Case{"g722_40", Coder::G722, "9", "", 9, 40, 16000, 8000},
                      Case{"l16_40", Coder::L16, "96", "a=rtpmap:96 L16/8000\r\n", 96, 40, 8000, 8000},
                      Case{"g729_30", Coder::G729, "18", "a=fmtp:18 annexb=no\r\n", 18, 30, 8000, 8000},
                      Case{"opus40", Coder::Opus, "111", "a=rtpmap:111 opus/48000/2\r\n", 111, 40, 48000, 48000},
                      Case{"opus60", Coder::Opus, "111", "a=rtpmap:111 opus/48000/2\r\n", 111, 60, 48000, 48000}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tovrek::engine::testing
