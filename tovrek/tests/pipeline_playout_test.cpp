// The receive pipeline: one frame per pull, whatever the far end sent.
#include <algorithm>
#include <vector>

#include "tovrek-media/g711.hpp"
#include "tovrek-media/g729/encoder.hpp"
#include "tovrek-media/tests/signals.hpp"
#include "tovrek/tests/pipeline_fixture.hpp"

namespace tovrek::engine::testing {
namespace {

using P = session::PlayedFrame;

// Feeds packets to a call's receive pipeline and checks the kind and the samples of the frames
// that come out. A packet under test is set among ordinary audio by around(), which queues three
// fillers first and then alternates pulls with further fillers, so its effect shows as a change in
// a run of seven frames. The tests count kinds or search for the expected samples, so they do not
// depend on which pull the packet reaches. Other tests drive receive() and play() by hand to empty
// the buffer, lose a packet or look at the far-end history. start() comes first in each test,
// because it sets up the session that the other calls work on.
class PlayoutTest : public PipelineTest {
 protected:
  // Sends `packet` between fillers of the call's own audio, one frame
  // played per packet, and gives what was played from the first pull on.
  template <class Send>
  std::vector<Played> around(Send send, uint8_t filler_type, Bytes filler) {
    // Ends with seven frames, four from the alternating loop and three from the last one. A send()
    // of one packet makes eight packets in, so the final pulls still have something to play.
    std::vector<Played> played;
    for (int i = 0; i < 3; ++i) receive(filler_type, filler);
    send();
    for (int i = 0; i < 4; ++i) {
      played.push_back(play());
      receive(filler_type, filler);
    }
    for (int i = 0; i < 3; ++i) played.push_back(play());
    return played;
  }
  std::vector<Played> around_pcmu(Bytes payload, uint8_t type) {
    // The lambda holds payload by reference, which is sound because around() calls it before
    // returning. The filler is 160 bytes of payload type 0, that is 20 ms of mu-law at 8000 Hz.
    return around([&] { receive(type, payload); }, 0, Bytes(160, 0x8F));
  }
};

// count_if gives a signed difference; the cast lets callers compare the count with size() without
// mixing signs.
size_t count_played(const std::vector<Played>& played, P kind) {
  return static_cast<size_t>(std::count_if(played.begin(), played.end(), [&](const Played& p) { return p.kind == kind; }));
}

TEST_F(PlayoutTest, APcmuCallPlaysTheOtherLawDecoded) {
  start("0");
  const Bytes alaw(160, 0x2A);
  std::vector<int16_t> expected(160);
  // Decoded here directly as A-law, so a pipeline that read the bytes as the call's own mu-law
  // would give other samples and fail the search below.
  media::g711_decode(media::G711Law::ALaw, alaw, expected);
  const auto played = around_pcmu(alaw, 8);
  EXPECT_EQ(count_played(played, P::Decoded), played.size());
  // Searches the whole run, since the buffer's delay decides which pull the A-law packet comes out
  // of.
  EXPECT_TRUE(std::any_of(played.begin(), played.end(), [&](const Played& p) { return p.samples == expected; }));
}

TEST_F(PlayoutTest, AG722CallConcealsPayloadType8) {
  start("9");
  const auto played = around([&] { receive(8, Bytes(160, 0x2A)); }, 9, Bytes(160, 0x35));
  // One frame out of seven is concealed, the one in the place of the type 8 packet, and the other
  // six are the G.722 fillers.
  EXPECT_EQ(count_played(played, P::Concealed), 1u);
  EXPECT_EQ(count_played(played, P::Decoded), played.size() - 1);
}

TEST_F(PlayoutTest, TheOtherLawIsNotAudioWhenTelephoneEventsUseItsNumber) {
  // Both ends receive telephone events as 8 here, so a PCMU call's 8 is an event.
  start("0 8", "a=rtpmap:8 telephone-event/8000\r\n");
  // The rest of the test means nothing unless 8 was really negotiated for events, so a different
  // outcome stops it here.
  ASSERT_EQ(media_session().negotiated.telephone_event_local, uint8_t{8});
  // The same bytes and type are decoded as A-law in the plain PCMU call above; here the negotiated
  // event number wins, and the audio has a gap in that place.
  const auto played = around_pcmu(Bytes(160, 0x2A), 8);
  EXPECT_EQ(count_played(played, P::Concealed), 1u);
}

TEST_F(PlayoutTest, AShortPacketIsFollowedByZeros) {
  start("0");
  const Bytes payload(100, 0x9A);
  const auto played = around_pcmu(payload, 0);
  // Starts as zeros, and the decode below fills just the first 100 samples, one for each payload
  // byte, which leaves the 60 zeros a short packet must end in.
  std::vector<int16_t> expected(160, 0);
  media::g711_decode(media::G711Law::MuLaw, payload, expected);
  auto it = std::find_if(played.begin(), played.end(), [&](const Played& p) { return p.samples == expected; });
  ASSERT_NE(it, played.end());
  // Checks the tail by itself, since equality with expected would also hold if the decoder had
  // written past the payload in both.
  EXPECT_EQ(std::count(it->samples.begin() + 100, it->samples.end(), 0), 60);
  EXPECT_EQ(it->kind, P::Decoded);
}

TEST_F(PlayoutTest, AskingForMoreThanAFrameWritesExactlyOne) {
  start("0");
  for (int i = 0; i < 3; ++i) receive(0, Bytes(160, 0x8F));
  // 0x7777 marks samples nobody has written; the buffer is 400 long so that a write past one
  // 160-sample frame shows.
  std::vector<int16_t> out(400, 0x7777);
  // Each call starts again at the front of out, so three frames still touch just the first 160
  // samples and leave 400 - 160 = 240 marks.
  for (int i = 0; i < 3; ++i) session::playout_pipeline(media_session(), out, out.size());
  EXPECT_NE(out[159], 0x7777);
  EXPECT_EQ(std::count(out.begin() + 160, out.end(), 0x7777), 240);
  // Nothing has arrived since the three packets, so this pull is silence, and a request shorter
  // than a frame is accepted too.
  EXPECT_EQ(session::playout_pipeline(media_session(), out, 10), P::Silence);
  EXPECT_EQ(out[10], out[11]);
}

TEST_F(PlayoutTest, ComfortNoiseLastsThroughAnEmptyBufferAndSilenceWithoutIt) {
  start("0");
  // Before the first packet there is no audio to conceal, so an empty buffer counts as silence and
  // not as a loss.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(play().kind, P::Silence) << "nothing ever came";

  // A comfort noise payload for static type 13 can be a single byte, the noise level in -dBov,
  // here 40.
  const std::vector<uint8_t> level40{40};
  for (int i = 0; i < 3; ++i) receive(13, level40);
  std::vector<P> kinds;
  // Eight pulls against three packets, so at least five of them find no packet and must carry the
  // noise on from the last level.
  for (int i = 0; i < 8; ++i) kinds.push_back(play().kind);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), P::ComfortNoise), 8) << "after the CN packets too";
  const Played after = play();
  EXPECT_EQ(after.kind, P::ComfortNoise);
  // The kind alone would also pass for a frame of zeros; a sample other than zero shows that noise
  // was really generated.
  EXPECT_TRUE(std::any_of(after.samples.begin(), after.samples.end(), [](int16_t v) { return v != 0; }));
}

// Two G.729 speech frames of a 20 ms packet, from the encoder.
Bytes g729_speech(size_t frames) {
  media::g729::G729Encoder encoder(false);
  // A G.729 frame is 80 samples at 8000 Hz, or 10 ms, and codes to 10 bytes. Two frames therefore
  // take 160 samples and give 20 bytes.
  const auto pcm = media::test::speech_like(80 * frames, 8000, 8000);
  Bytes out(10 * frames);
  media::g729::g729_encode_frames(encoder, pcm, out);
  return out;
}

TEST_F(PlayoutTest, G729PayloadLengthsDecideTheFrame) {
  struct Case {
    size_t length;
    P kind;
  };
  // The length alone tells the contents: 12 is 10 + 2, a speech frame and a SID; 2 is a SID alone;
  // 15 leaves 5 bytes over, which fit neither, so the packet is concealed.
  for (const Case c : {Case{12, P::Decoded}, Case{2, P::ComfortNoise}, Case{15, P::Concealed}}) {
    SCOPED_TRACE(c.length);
    // Drops the previous case's session, so its buffered packets and decoder state cannot reach
    // the next case.
    tables.media_sessions.clear();
    start("18", "a=fmtp:18 annexb=no\r\n");
    Bytes payload = g729_speech(2);
    payload.resize(c.length, 0x11);  // 12: one speech frame and a SID
    if (c.length == 2) payload = {0x22, 0x10};
    const Bytes filler = g729_speech(2);
    const auto played = around([&] { receive(18, payload); }, 18, filler);
    // The fillers are decoded as well, so a decoded payload makes the count the full seven, while
    // the other two kinds come from the one packet under test.
    EXPECT_EQ(count_played(played, c.kind), c.kind == P::Decoded ? played.size() : 1u);
  }
}

TEST_F(PlayoutTest, AnOpusLossBeforeAFecPacketIsRebuiltFromIt) {
  start("111", "a=rtpmap:111 opus/48000/2\r\n");
  // A second codec state plays the remote sender; just its encoder is used, and the call's own
  // decoder stays untouched.
  auto far_end = session::CodecState::create(session::Codec::Opus, 20);
  ASSERT_TRUE(far_end);
  auto& encoder = std::get<session::OpusCodecState>(far_end->state()).codec->encoder;
  // Opus adds in-band redundancy only when it expects loss and has bits to spare, so both the loss
  // figure and the bitrate matter here.
  ASSERT_TRUE(encoder.set_packet_loss_perc(20));
  ASSERT_TRUE(encoder.set_bitrate(24000));
  const auto pcm = media::test::speech_like(960 * 40, 48000, 12000);
  std::vector<Bytes> packets;
  for (size_t f = 0; f < 40; ++f) {
    // 1275 bytes is the largest Opus frame; the packet is cut to the encoded length afterwards.
    Bytes packet(1275);
    auto n = encoder.encode(std::span(pcm).subspan(960 * f, 960), packet);
    ASSERT_TRUE(n);
    packet.resize(*n);
    packets.push_back(std::move(packet));
  }
  // Starting at 12 leaves at least eleven packets to play before the loss at fec - 1.
  size_t fec = 12;
  while (fec < packets.size() && !media::opus_packet_has_fec(packets[fec])) ++fec;
  ASSERT_LT(fec, packets.size()) << "the far end's voice carries redundancy";

  std::vector<P> kinds;
  for (size_t f = 0; f < fec - 1; ++f) {
    receive(111, packets[f], 960);
    // Pulls begin with the third packet, which keeps two packets in reserve; without them the
    // packet after the gap would not be there when the gap is played.
    if (f >= 2) kinds.push_back(play().kind);
  }
  // Stands in for packet fec - 1, which the loop above left out, and moves the stream on by its
  // 960 samples.
  lose(960);
  for (size_t f = fec; f < fec + 3; ++f) {
    receive(111, packets[f], 960);
    kinds.push_back(play().kind);
  }
  // Two more pulls play out the reserve. With fec at 12 that makes 9 + 3 + 2 = 14 pulls for
  // packets 0 to 13, the lost one included.
  kinds.push_back(play().kind);
  kinds.push_back(play().kind);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), P::Concealed), 1);
  // A frame rebuilt from redundancy is still reported as Concealed, so this counter is what tells
  // it from a guessed one.
  EXPECT_EQ(media_session().counters.fec_recovered, 1u);
  auto concealed = std::find(kinds.begin(), kinds.end(), P::Concealed);
  ASSERT_NE(concealed + 1, kinds.end());
  EXPECT_EQ(concealed[1], P::Decoded) << "the FEC packet still plays its own audio";
}

// Leaves the audio alone, so the far-end history kept around the processor can be examined by
// itself.
class EchoRecorder final : public session::FrameProcessor {
 public:
  void process(std::span<int16_t>, std::span<const int16_t>) override {}
  void reset() override {}
};

TEST_F(PlayoutTest, TheFarEndHistoryHoldsWhatWasPlayedLocalToneIncluded) {
  session::MediaSession& s = start("0");
  s.taps.processor = session::FarEndHistory::create(std::make_unique<EchoRecorder>(), 160, 8000, Duration{});
  s.signals.local_tone = media::TonePlan::single(8000, 1000, 0, 440, -10);
  const Played p = play();
  // The kind describes what came from the far end, which is nothing here, although the samples
  // already carry the local tone.
  EXPECT_EQ(p.kind, P::Silence);
  EXPECT_EQ(s.taps.processor->fill, 160u);
  // The first frame is stored from the start of the ring, so no wrap has to be undone for the
  // comparison.
  EXPECT_TRUE(std::equal(p.samples.begin(), p.samples.end(), s.taps.processor->ring.begin()));
  // Guards the comparison above, which two runs of zeros would also pass.
  EXPECT_TRUE(std::any_of(p.samples.begin(), p.samples.end(), [](int16_t v) { return v != 0; })) << "the tone";
}

}  // namespace
}  // namespace tovrek::engine::testing
