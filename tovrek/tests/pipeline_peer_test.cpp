// What real peers make of our packets, and ours of theirs: tshark reads the
// telephone events, ffmpeg decodes our RTP and sends its own, spandsp hears
// the in-band digits, bcg729 decodes our G.729; sox reads the files they write.
#include <cmath>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "testing/peers/tshark.hpp"
#include "testing/process.hpp"
#include "testing/scratch.hpp"
#include "testing/sockets.hpp"
#include "tovrek-media/g711.hpp"
#include "tovrek/session/dtmf_queue.hpp"
#include "tovrek/tests/pipeline_fixture.hpp"

#if defined(TOVREK_HAVE_SPANDSP)
#include <spandsp.h>
#endif
#if defined(TOVREK_HAVE_BCG729)
extern "C" {
#include <bcg729/decoder.h>
}
#endif

namespace tovrek::engine::testing {

using session::PlayedFrame;

namespace {

using tovrek::testing::Deadline;
using namespace std::chrono_literals;

// `offset` is the index of the first sample within the whole tone, so buffers made with offsets 0,
// n, 2n and so on join without a phase jump. A jump at a frame edge would move the zero crossings
// that `sine_frequency` measures.
std::vector<int16_t> peer_sine(size_t n, double hz, double rate, double amplitude, size_t offset) {
  std::vector<int16_t> out(n);
  for (size_t i = 0; i < n; ++i)
    out[i] = static_cast<int16_t>(std::lround(amplitude * std::sin(2 * std::numbers::pi * hz * double(i + offset) / rate)));
  return out;
}

// The frequency of a sine from its rising zero crossings, interpolated
// between samples; hysteresis keeps noise near zero from counting.
std::optional<double> sine_frequency(const std::vector<int16_t>& x, uint32_t rate) {
  constexpr int kThreshold = 500;
  // Starting false means a rise at the very beginning is not counted until the signal has first
  // dipped below -500.
  bool low = false;
  std::optional<double> first;
  double last = 0;
  size_t crossings = 0;
  for (size_t i = 1; i < x.size(); ++i) {
    if (x[i] < -kThreshold) low = true;
    if (low && x[i - 1] < 0 && x[i] >= 0) {
      // Linear interpolation gives the crossing a fractional position: -300 followed by 100
      // crosses 300/400 = 0.75 of a sample after i - 1. The divisor is positive because the
      // condition above has x[i - 1] < 0 <= x[i].
      const double at = double(i - 1) + double(-x[i - 1]) / double(x[i] - x[i - 1]);
      if (!first) first = at;
      last = at;
      ++crossings;
      low = false;
    }
  }
  // Too few crossings give no result. This also covers empty input, and guarantees below that
  // `first` is set and lies before `last`.
  if (crossings < 10) return std::nullopt;
  // N crossings enclose N - 1 periods. Eleven crossings spread over 80 samples at 8000 Hz give 10
  // * 8000 / 80 = 1000 Hz.
  return double(crossings - 1) * rate / (last - *first);
}

// sox turns what a peer wrote into 16-bit mono samples at `rate`.
std::optional<std::vector<int16_t>> sox_samples(const std::string& file, uint32_t rate) {
  tovrek::testing::ScratchDir dir("tovrek-pipeline-sox");
  // Raw output has no header, so the file read back holds nothing but samples. sox also mixes down
  // to one channel and resamples to `rate`, so callers can measure at that rate whatever layout
  // the peer wrote.
  const auto run = tovrek::testing::run({"sox", file, "-t", "raw", "-e", "signed", "-b", "16", "-c", "1", "-r",
                                         std::to_string(rate), dir.path("out.raw")},
                                        30s);
  if (!run.ok()) return std::nullopt;
  const Bytes raw = dir.read("out.raw");
  std::vector<int16_t> out(raw.size() / 2);
  // The low byte comes first: 0x34 0x12 becomes 0x1234, and 0xFF 0xFF becomes -1 through the cast.
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<int16_t>(raw[2 * i] | raw[2 * i + 1] << 8);
  return out;
}

class PeerTest : public PipelineTest {
 protected:
  // Captures `frames` frames of a 1 kHz sine and gives every packet sent.
  std::vector<Sent> send_sine(size_t frames) {
    session::MediaSession& s = media_session();
    const size_t n = s.codec.frame_samples();
    // The sine must be computed at the codec's own sample rate; at any other rate the peer would
    // hear a different pitch.
    const uint32_t rate = session::codec_info(s.codec.codec()).sample_rate;
    std::vector<Sent> sent;
    // A frame for which the pipeline sends nothing is skipped, so the result can be shorter than
    // `frames`. The offset still advances by n for that frame, which keeps the tone in step with
    // the capture clock.
    for (size_t i = 0; i < frames; ++i)
      if (auto p = capture(peer_sine(n, 1000, rate, 9000, n * i))) sent.push_back(std::move(*p));
    return sent;
  }
};

TEST_F(PeerTest, TsharkReadsOurTelephoneEvents) {
  ASSERT_TRUE(tovrek::testing::Tshark::available()) << "tshark is a test peer";
  start("0 101", "a=rtpmap:101 telephone-event/8000\r\n");
  // The return value counts the digits queued. At 8000 ticks per second, 100 ms is 800 ticks, or
  // five 20 ms frames for each digit.
  ASSERT_EQ(session::call_send_dtmf_body(media_session(), "12", Duration::from_millis(100)), 2u);
  tovrek::testing::PcapWriter capture_file;
  uint64_t at = 1'000'000;
  // Eighteen frames cover seven packets for the first digit, three frames of pause, seven packets
  // for the second digit and one frame more.
  for (int i = 0; i < 18; ++i) {
    auto p = capture_silence();
    ASSERT_TRUE(p);
    capture_file.udp(kLocal, kPeer, p->bytes, at += 20'000);
  }
  // The capture holds no signalling, so tshark has to be told that port 5000 carries RTP and that
  // payload type 101 is telephone events. The display filter drops the ordinary audio packets,
  // leaving one output line per event packet.
  tovrek::testing::Tshark tshark;
  const auto run = tshark.read(capture_file, {"-d", "udp.port==5000,rtp", "-o", "rtpevent.event_payload_type_value:101",
                                              "-Y", "rtpevent", "-T", "fields", "-e", "rtpevent.event_id", "-e",
                                              "rtpevent.end_of_event", "-e", "rtpevent.duration", "-e", "rtp.marker",
                                              "-e", "rtp.timestamp", "-E", "separator=,"});
  ASSERT_TRUE(run.ok()) << run.err;
  std::vector<std::string> lines;
  std::istringstream in(run.out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 14u) << run.out;
  const uint32_t first = 1000;  // the call's initial timestamp
  // The duration grows by 160 ticks a packet up to 800, then the final packet is repeated twice
  // with the same duration. That makes seven packets a digit and fourteen lines in all.
  const std::vector<std::string> durations{"160", "320", "480", "640", "800", "800", "800"};
  for (size_t i = 0; i < 14; ++i) {
    SCOPED_TRACE(lines[i]);
    const size_t k = i % 7;
    const std::string digit = i < 7 ? "1" : "2";
    // An event's packets all carry the timestamp of its start. The second digit starts after seven
    // packets (7 * 160 = 1120 ticks) and a 60 ms pause (480 ticks), at 1000 + 1120 + 480 = 2600.
    const uint32_t ts = i < 7 ? first : first + 1120 + 480;
    // The fifth packet, k = 4, is the first with the end bit, followed by its two repeats. Only k
    // = 0 carries the marker.
    const std::string end = k >= 4 ? "1" : "0";
    const std::string marker = k == 0 ? "1" : "0";
    EXPECT_EQ(lines[i], digit + "," + end + "," + durations[k] + "," + marker + "," + std::to_string(ts));
  }
}

struct FfmpegCase {
  std::string formats;
  std::string rtpmap;
  // The rate at which the decoded WAV is resampled and measured. For payload type 9 it is 16000,
  // although G.722's RTP clock runs at 8000.
  uint32_t rate;
};

class FfmpegDecodes : public PeerTest, public ::testing::WithParamInterface<FfmpegCase> {};

// ffmpeg reads our RTP from a loopback port through an SDP file and writes WAV.
TEST_P(FfmpegDecodes, OurSineAtOneKilohertz) {
  const auto ffmpeg = tovrek::testing::find_program("ffmpeg");
  ASSERT_TRUE(ffmpeg) << "ffmpeg is a test peer";
  const FfmpegCase& c = GetParam();
  start(c.formats, c.rtpmap);
  tovrek::testing::ScratchDir dir("tovrek-pipeline-ffmpeg");
  const uint16_t port = tovrek::testing::free_udp_port();
  // The SDP repeats the formats and rtpmap given to `start`, so both sides agree on the codec.
  // Types 0, 8 and 9 are static in RTP/AVP and need no rtpmap; 111 is dynamic and does.
  dir.write("call.sdp", "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio " +
                            std::to_string(port) + " RTP/AVP " + c.formats + "\r\n" + c.rtpmap);
  // ffmpeg opens the UDP and RTP inputs named by the SDP file only if the whitelist allows them.
  // `-t 2` makes it finish by itself after two seconds of audio, which the wait for its exit
  // status relies on.
  tovrek::testing::ChildProcess peer({*ffmpeg, "-hide_banner", "-nostdin", "-protocol_whitelist", "file,udp,rtp", "-i",
                                      dir.path("call.sdp"), "-t", "2", "-y", dir.path("out.wav")});
  ASSERT_TRUE(peer.started());
  const Deadline bound = Deadline::in(20s);
  // UDP datagrams sent before ffmpeg has bound the port would be lost, so sending waits for the
  // bind.
  ASSERT_TRUE(peer.wait_until([&] { return tovrek::testing::port_bound(peer.pid(), tovrek::testing::Protocol::Udp, port); },
                              bound));
  tovrek::testing::UdpSocket socket;
  // 150 frames of 20 ms are three seconds of audio, one more than ffmpeg records. They go out
  // without pacing; their RTP timestamps carry the timing.
  for (const Sent& p : send_sine(150)) socket.send_to(tovrek::testing::loopback(port), p.bytes);
  ASSERT_EQ(peer.wait(Deadline::in(20s)), 0) << peer.err();
  const auto samples = sox_samples(dir.path("out.wav"), c.rate);
  ASSERT_TRUE(samples) << "sox reads ffmpeg's WAV";
  // At least 1.9 of the 2 seconds must be there: 15200 samples at 8000 Hz.
  EXPECT_GE(samples->size(), c.rate * 19 / 10);
  const auto hz = sine_frequency(*samples, c.rate);
  ASSERT_TRUE(hz);
  EXPECT_NEAR(*hz, 1000, 2);
}

INSTANTIATE_TEST_SUITE_P(Codecs, FfmpegDecodes,
                         ::testing::Values(FfmpegCase{"0", "", 8000}, FfmpegCase{"8", "", 8000},
                                           FfmpegCase{"9", "", 16000},
                                           FfmpegCase{"111", "a=rtpmap:111 opus/48000/2\r\n", 48000}),
                         [](const auto& info) { return std::string("pt") + info.param.formats; });

// ffmpeg's command line sending a 1 kHz sine as PCMU over RTP to `port`:
// `source` ends the sine's options, `packets` ffmpeg's packet options.
std::vector<std::string> ffmpeg_sends_pcmu(const std::string& ffmpeg, const std::string& source,
                                           const std::vector<std::string>& packets, uint16_t port) {
  std::vector<std::string> argv{ffmpeg, "-hide_banner", "-nostdin", "-f", "lavfi", "-i",
                                "sine=frequency=1000:sample_rate=8000:" + source, "-ac", "1", "-c:a", "pcm_mulaw"};
  // ffmpeg applies output options to the output named after them, so the packet options must come
  // before the URL.
  argv.insert(argv.end(), packets.begin(), packets.end());
  argv.insert(argv.end(), {"-f", "rtp", "rtp://127.0.0.1:" + std::to_string(port)});
  return argv;
}

// ffmpeg sends PCMU (-f rtp) to our port; we play it out one frame per packet.
TEST_F(PeerTest, FfmpegsPcmuPlaysOutThroughUs) {
  const auto ffmpeg = tovrek::testing::find_program("ffmpeg");
  ASSERT_TRUE(ffmpeg) << "ffmpeg is a test peer";
  start("0");
  tovrek::testing::UdpSocket socket;
  // 172 bytes are the 12-byte RTP header plus 160 bytes of PCMU, which is 20 ms. Each datagram
  // then matches the single `play` call made for it.
  tovrek::testing::ChildProcess peer(
      ffmpeg_sends_pcmu(*ffmpeg, "duration=2:samples_per_frame=160", {"-packetsize", "172"}, socket.port()));
  ASSERT_TRUE(peer.started());
  std::vector<int16_t> played;
  const Deadline bound = Deadline::in(20s);
  bool first = true;  // ffmpeg's start-up on a loaded machine can take seconds
  while (!bound.passed()) {
    // Once ffmpeg has exited, a short wait is enough to drain what the socket still holds.
    auto datagram = socket.receive(peer.ended() ? 200ms : first ? 10000ms : 2000ms);
    first = false;
    if (!datagram) break;
    // Arrival times advance by exactly 20 ms per datagram whatever the real delay, so load on the
    // machine does not look like network jitter to the playout buffer.
    arrival_ = arrival_ + Duration::from_millis(20);
    media_session().rtp.receive_rtp(datagram->data, datagram->from, arrival_);
    const Played p = play();
    // Only decoded frames are kept; silence played before the buffer starts would otherwise enter
    // the frequency measurement.
    if (p.kind == PlayedFrame::Decoded) played.insert(played.end(), p.samples.begin(), p.samples.end());
  }
  // Frames still buffered when the stream ends are pulled until the first one that is not decoded.
  for (Played p = play(); p.kind == PlayedFrame::Decoded; p = play())
    played.insert(played.end(), p.samples.begin(), p.samples.end());
  EXPECT_GE(played.size(), 8000u);
  const auto hz = sine_frequency(played, 8000);
  ASSERT_TRUE(hz);
  EXPECT_NEAR(*hz, 1000, 2);
}

// ffmpeg's own packet size for PCMU holds many frames a packet. Its packets,
// replayed on the clock of their timestamps while the host pulls a 20 ms
// frame every 20 ms, play out whole: nearly every frame decoded, the tone
// intact.
TEST_F(PeerTest, FfmpegsDefaultPcmuPacketsPlayWhole) {
  const auto ffmpeg = tovrek::testing::find_program("ffmpeg");
  ASSERT_TRUE(ffmpeg) << "ffmpeg is a test peer";
  start("0");
  tovrek::testing::UdpSocket socket;
  tovrek::testing::ChildProcess peer(ffmpeg_sends_pcmu(*ffmpeg, "duration=3", {}, socket.port()));
  ASSERT_TRUE(peer.started());
  // Everything is collected first and replayed afterwards, so the real arrival times play no part
  // in the result.
  std::vector<tovrek::testing::UdpSocket::Datagram> datagrams;
  const Deadline bound = Deadline::in(20s);
  for (bool first = true; !bound.passed(); first = false) {
    auto datagram = socket.receive(peer.ended() ? 200ms : first ? 10000ms : 2000ms);
    if (!datagram) break;
    datagrams.push_back(std::move(*datagram));
  }
  ASSERT_GT(datagrams.size(), 4u);
  const auto first = rtp::parse_rtp_header(datagrams[0].data);
  ASSERT_TRUE(first);
  const uint32_t t0 = first->timestamp;
  // PCMU is one byte a sample, so 160 bytes are 20 ms; a larger payload shows that the packets
  // really hold more than one frame.
  EXPECT_GT(first->payload.size(), 160u) << "ffmpeg sent 20 ms packets";

  std::vector<Played> played;
  size_t next = 0;
  // The loop runs 400 ms past the three seconds of tone so that buffered audio can play out.
  for (uint32_t now_ms = 0; now_ms < 3400; now_ms += 20) {
    while (next < datagrams.size()) {
      const auto header = rtp::parse_rtp_header(datagrams[next].data);
      ASSERT_TRUE(header);
      // Eight timestamp ticks make a millisecond. The unsigned subtraction stays right when the
      // timestamp wraps: from 0xFFFFFFF0 to 0x130 is 320 ticks, or 40 ms.
      const uint32_t due_ms = (header->timestamp - t0) / 8;
      if (due_ms > now_ms) break;
      arrival_ = Instant::from_millis(1000 + due_ms);
      media_session().rtp.receive_rtp(datagrams[next].data, datagrams[next].from, arrival_);
      ++next;
    }
    played.push_back(play());
  }
  size_t start_at = 0;
  while (start_at < played.size() && played[start_at].kind != PlayedFrame::Decoded) ++start_at;
  // The window is at most 120 frames, shorter than the tone, so its end stays out. If nothing was
  // decoded, `start_at` equals `end_at` and the assertion below fails.
  const size_t end_at = std::min(played.size(), start_at + 2400 / 20);
  ASSERT_LT(start_at + 10, end_at);
  size_t decoded = 0;
  std::vector<int16_t> heard;
  for (size_t i = start_at; i < end_at; ++i) {
    decoded += played[i].kind == PlayedFrame::Decoded;
    // Frames are kept here whether decoded or not, so a gap inside the window would disturb the
    // measured tone.
    heard.insert(heard.end(), played[i].samples.begin(), played[i].samples.end());
  }
  EXPECT_GE(double(decoded) / double(end_at - start_at), 0.95) << decoded << " of " << (end_at - start_at);
  EXPECT_EQ(media_session().rtp.playout_statistics().lost, 0u);
  const auto hz = sine_frequency(heard, 8000);
  ASSERT_TRUE(hz);
  EXPECT_NEAR(*hz, 1000, 2);
}

#if defined(TOVREK_HAVE_SPANDSP)
TEST_F(PeerTest, SpandspHearsOurInBandDigits) {
  // No telephone-event format is negotiated, so the digits have to travel as tones inside the PCMU
  // audio.
  session::MediaSession& s = start("0");
  ASSERT_EQ(s.queue_dtmf("159#", Duration::from_millis(100)), 4u);
  dtmf_rx_state_t* rx = dtmf_rx_init(nullptr, nullptr, nullptr);
  ASSERT_NE(rx, nullptr);
  // Forty frames are 800 ms: 400 ms for the four digits and the rest for the pauses between them.
  for (int i = 0; i < 40; ++i) {
    auto p = capture_silence();
    ASSERT_TRUE(p);
    std::vector<int16_t> pcm(160);
    media::g711_decode(media::G711Law::MuLaw, p->payload(), pcm);
    dtmf_rx(rx, pcm.data(), 160);
  }
  char got[16] = {};
  dtmf_rx_get(rx, got, sizeof got - 1);
  dtmf_rx_free(rx);
  EXPECT_STREQ(got, "159#");
}
#endif

#if defined(TOVREK_HAVE_BCG729)
// Our G.729 through bcg729's decoder, with and without Annex B.
TEST_F(PeerTest, Bcg729DecodesOurG729) {
  for (const bool annex_b : {false, true}) {
    SCOPED_TRACE(annex_b);
    // The previous pass's session is dropped before `start` creates the next one.
    tables.media_sessions.clear();
    session::StartExtras extras;
    extras.annex_b = annex_b;
    // G.729 without an fmtp line implies Annex B, so the pass without it has to say annexb=no.
    start("18", annex_b ? "" : "a=fmtp:18 annexb=no\r\n", extras);
    ASSERT_EQ(media_session().codec.annex_b(), annex_b);
    std::vector<Sent> sent = send_sine(50);
    for (int i = 0; i < 50; ++i)
      if (auto p = capture_silence()) sent.push_back(std::move(*p));
    bcg729DecoderChannelContextStruct* dec = initBcg729DecoderChannel();
    std::vector<int16_t> voice;
    size_t sids = 0;
    for (const Sent& p : sent) {
      const ByteSpan payload = p.payload();
      std::array<int16_t, 80> pcm{};
      size_t at = 0;
      // Speech comes in 10-byte frames of 80 samples each, and an optional 2-byte SID frame may
      // end the packet. A 20-byte payload is two speech frames, 12 bytes are one plus a SID, and 2
      // bytes are a SID alone.
      for (; at + 10 <= payload.size(); at += 10) {
        bcg729Decoder(dec, payload.data() + at, 10, 0, 0, 0, pcm.data());
        // Collection stops at 4000 samples, half of the one second of sine sent first, so the
        // silence that follows stays out of the measurement.
        if (voice.size() < 8000 * 50 / 100) voice.insert(voice.end(), pcm.begin(), pcm.end());
      }
      if (payload.size() - at == 2) {
        // The fifth argument marks the frame as SID; the speech call above passes 0 there.
        bcg729Decoder(dec, payload.data() + at, 2, 0, 1, 0, pcm.data());
        ++sids;
      }
      EXPECT_TRUE(payload.size() - at == 0 || payload.size() - at == 2) << payload.size();
    }
    closeBcg729DecoderChannel(dec);
    EXPECT_EQ(sids > 0, annex_b) << "the silence goes as SID frames only with Annex B";
    // The first 800 samples, 100 ms, are left out so that the decoder's start does not affect the
    // measured frequency.
    const auto hz = sine_frequency(std::vector<int16_t>(voice.begin() + 800, voice.end()), 8000);
    ASSERT_TRUE(hz);
    EXPECT_NEAR(*hz, 1000, 2);
  }
}
#endif

}  // namespace
}  // namespace tovrek::engine::testing
