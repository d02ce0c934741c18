// The receive path's outcomes, what leaves through the polls, telephone
// events over RTP, the far end's loss figures and the end of the RTP side.
#include "tovrek/tests/media_flow_fixture.hpp"

#include "tovrek/session/rtp_digits.hpp"
#include "tovrek/session/packet_scratch.hpp"

namespace tovrek::engine::testing {

using session::MediaEvent;
using session::MediaSession;
using session::ReceiveOutcome;
using session::kPacketScratchBytes;
using session::media_poll_rtcp;

namespace {

using OK = ReceiveOutcome::Kind;

// One session takes the five datagrams in turn, so their order matters: the BYE comes last, and no
// other case runs after the far end has said it is leaving.
TEST_F(MediaFlowTest, PlainCallDatagramsGoWhereTheirFirstByteSays) {
  start("0 101", "a=rtpmap:101 telephone-event/8000\r\n");
  start_stream();
  struct Case {
    const char* what;
    Bytes datagram;
    OK expected;
  };
  // The first byte separates the protocols: RTP and RTCP both begin with version 2 in the top bits
  // and are told apart by the byte after it. 22 lies in the DTLS range of 20 to 63, while 0x50 is
  // 80, just past the range of TURN channels and below RTP's 128, so it belongs to nothing.
  const std::vector<Case> cases{
      {"RTP", voice(3), OK::Rtp},
      {"RTCP receiver report", receiver_report(0), OK::Rtcp},
      {"a DTLS record on a call without DTLS", Bytes{22, 0xFE, 0xFD, 0, 0}, OK::Refused},
      {"bytes of no protocol", Bytes(40, 0x50), OK::Refused},
      {"RTCP with a BYE", receiver_report(0, true), OK::RtcpBye},
  };
  for (const Case& c : cases) EXPECT_EQ(take(c.datagram), c.expected) << c.what;
}

TEST_F(MediaFlowTest, ADtlsRecordWithoutAFlowIsRefusedAsWrongSource) {
  start("0");
  // Thirteen bytes make a whole DTLS record header with a length of zero: type, two version bytes,
  // epoch, sequence number and length.
  Bytes record{22, 0xFE, 0xFD, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  now_ = now_ + Duration::from_millis(20);
  // This calls media_receive itself because the test also needs the reason inside the refusal, and
  // the result of take is compared with a Kind alone.
  const ReceiveOutcome got = session::media_receive(media_session(), record, kPeer, now_);
  EXPECT_EQ(got.kind, OK::Refused);
  EXPECT_EQ(got.refused.kind, rtp::RtpReceiveOutcome::Kind::WrongSource);
}

TEST_F(MediaFlowTest, ResumedAfterAStallCarriesTheSilence) {
  MediaSession& s = start("0");
  start_stream();
  const Instant last = now_;
  // The flag is set by hand instead of letting a silence run out, so the test depends on no stall
  // threshold. The drain after it empties the queue, so that the count of one below covers just
  // what the next packet raises.
  s.timers.stalled = true;
  drain_events();
  now_ = now_ + Duration::from_millis(2980);
  EXPECT_EQ(take(voice(3)), OK::Rtp);
  const auto events = drain_events();
  ASSERT_EQ(events.size(), 1u);
  const auto* resumed = std::get_if<MediaEvent::Resumed>(&events[0].value);
  ASSERT_NE(resumed, nullptr);
  // The silence runs from the last packet of the stream to the one that resumes it. Comparing with
  // now_ - last keeps the check right even if a helper moves the clock as well.
  EXPECT_EQ(resumed->silent_for, now_ - last);
  EXPECT_FALSE(s.timers.stalled);
}

TEST_F(MediaFlowTest, ADigitOverRtpIsReportedOnceWithItsLength) {
  start("0 101", "a=rtpmap:101 telephone-event/8000\r\n");
  start_stream();
  // The arguments are sequence number, RTP timestamp, duration so far and the end bit. The three
  // packets share timestamp 20000, which marks them as one event however many arrive, so the
  // repeated end must not give a second digit.
  EXPECT_EQ(take(event(3, 20000, 160, false)), OK::Rtp);
  EXPECT_EQ(take(event(4, 20000, 800, true)), OK::Rtp);
  EXPECT_EQ(take(event(5, 20000, 800, true)), OK::Rtp);  // a repeat of the end
  const auto events = drain_events();
  ASSERT_EQ(events.size(), 1u);
  const auto* digit = std::get_if<MediaEvent::DigitReceived>(&events[0].value);
  ASSERT_NE(digit, nullptr);
  EXPECT_EQ(digit->digit, U'1');
  EXPECT_EQ(digit->event, 1);
  // The duration counts ticks of the 8000 Hz clock, so the final 800 is 100 ms; the 160 of the
  // first packet, 20 ms, is superseded.
  EXPECT_EQ(digit->held, Duration::from_millis(100));
  EXPECT_EQ(digit->source, session::DigitSource::Rtp);
}

TEST_F(MediaFlowTest, ALatePacketEndingAnEventStillGivesTheDigit) {
  start("0 101", "a=rtpmap:101 telephone-event/8000\r\n");
  start_stream();
  EXPECT_EQ(take(event(3, 20000, 160, false)), OK::Rtp);
  // The end packet, sequence 4, is overtaken by the audio after the event.
  for (uint16_t seq = 5; seq < 15; ++seq)
    EXPECT_EQ(take(rtp_packet(0, Bytes(160, 0xFF), seq, 20480 + 160u * (seq - 5))), OK::Rtp);
  // Ten audio packets, sequences 5 to 14, are waiting with timestamps from 20480, where the
  // event's 480 ticks end. Playing twelve times takes the playout past sequence 4, and that is why
  // the end packet then counts as Late.
  for (int i = 0; i < 12; ++i) play();
  now_ = now_ + Duration::from_millis(20);
  Bytes end = event(4, 20000, 480, true);
  const ReceiveOutcome got = session::media_receive(media_session(), end, kPeer, now_);
  // The refusal concerns playout alone: the packet comes too late to be played, yet its end bit
  // and duration are still read, so the digit is reported below.
  EXPECT_EQ(got.kind, OK::Refused);
  EXPECT_EQ(got.refused.kind, rtp::RtpReceiveOutcome::Kind::Late);
  const auto events = drain_events();
  ASSERT_EQ(events.size(), 1u);
  const auto* digit = std::get_if<MediaEvent::DigitReceived>(&events[0].value);
  ASSERT_NE(digit, nullptr);
  // 480 ticks at 8000 Hz are 60 ms, the length in the late end packet; the earlier packet had
  // reached 160, or 20 ms.
  EXPECT_EQ(digit->held, Duration::from_millis(60));
  EXPECT_EQ(digit->source, session::DigitSource::Rtp);
}

TEST(RtpDigits, AnInBandDetectionOfTheSameDigitCloseToTheRtpOneIsDropped) {
  struct Case {
    uint64_t gap_ms;  // how long before the RTP digit's start the in-band one ended
    char32_t digit;
    bool kept;
  };
  // The limit lies between 50 and 70 ms: an in-band 5 that ended at 10.89 s is taken for the RTP
  // digit and dropped, one that ended at 10.87 s stays. The 6 stays even with no gap, because the
  // digits differ.
  const std::vector<Case> cases{{50, U'5', false}, {70, U'5', true}, {0, U'6', true}};
  for (const Case& c : cases) {
    session::DigitSuppression d;
    d.analysis = session::AnalysisClock{Duration::from_secs(10), 8000, false};  // at 11 s
    // The RTP digit, 100 ms long with 40 ms of playout delay, covers 10.94 to 11.04 s.
    const Duration rtp_start = Duration::from_millis(10'940);
    const Duration heard_end = rtp_start - Duration::from_millis(c.gap_ms);
    d.pending_inband.push_back({heard_end - Duration::from_millis(80), heard_end, c.digit, heard_end});
    // The digit's place on the analysis clock is worked back from now: 11 s plus 40 ms of playout
    // delay gives the end, 11.04 s, and taking off the 100 ms held gives the start, 10.94 s.
    session::note_rtp_digit(d, U'5', Duration::from_millis(100), Duration::from_millis(40));
    EXPECT_EQ(d.pending_inband.size(), c.kept ? 1u : 0u) << c.gap_ms << " ms";
    // The RTP digit is remembered whether or not it removed a pending one.
    ASSERT_EQ(d.rtp_digits.size(), 1u);
    EXPECT_EQ(d.rtp_digits[0].start, rtp_start);
    EXPECT_EQ(d.rtp_digits[0].end, Duration::from_millis(11'040));
  }
}

TEST(RtpDigits, TheNinthDigitPushesTheOldestOut) {
  session::DigitSuppression d;
  // Nine digits, 0 to 8, go into a list that holds eight. The oldest sits at the front, so 0 is
  // lost and 1 moves to index 0.
  for (char32_t c = U'0'; c <= U'8'; ++c) session::note_rtp_digit(d, c, Duration::from_millis(100), Duration{});
  ASSERT_EQ(d.rtp_digits.size(), 8u);
  EXPECT_EQ(d.rtp_digits[0].digit, U'1');
  EXPECT_EQ(d.rtp_digits[7].digit, U'8');
}

TEST(LossFeedback, TheFarEndsFractionLostSmoothedAndCapped) {
  struct Case {
    std::optional<uint32_t> previous;
    uint8_t fraction;
    uint32_t expected;
  };
  // RTCP gives the fraction lost in 256ths, so 51 is 19.9 % and becomes 20. With an earlier figure
  // the result is the mean of the two: 20 and 0 give 10. 26 is 10.16 %, whose mean with 10 is
  // 10.08, and the expected 11 shows the rounding goes up. 255 is nearly 100 % and is held at the
  // cap of 30, as is 128 after 30.
  const std::vector<Case> cases{
      {std::nullopt, 51, 20}, {20, 0, 10}, {std::nullopt, 255, 30}, {10, 26, 11}, {30, 128, 30}};
  for (const Case& c : cases)
    EXPECT_EQ(session::smoothed_loss_percent(c.previous, c.fraction), c.expected) << int{c.fraction};
}

TEST_F(MediaFlowTest, ReceiverReportsSetTheOpusEncodersExpectedLoss) {
  MediaSession& s = start("111", "a=rtpmap:111 opus/48000/2\r\n");
  // The figure is read back from the encoder itself, so the test covers the whole way from the
  // report to the codec and not just the arithmetic.
  const auto encoder_loss = [&] {
    auto& opus = std::get<session::OpusCodecState>(s.codec.state());
    return *opus.codec->encoder.packet_loss_perc();
  };
  // A new source's first packet is refused, and the next in sequence is accepted. The timestamps
  // lie 960 apart, 20 ms at 48 kHz.
  EXPECT_EQ(take(rtp_packet(111, Bytes{0xF8, 0xFF, 0xFE}, 1, 1000)), OK::Refused);
  EXPECT_EQ(take(rtp_packet(111, Bytes{0xF8, 0xFF, 0xFE}, 2, 1960)), OK::Rtp);
  // The steps build on one another: 20 from the first report, then the mean of 20 and 0, then the
  // mean of 10 and nearly 100, capped at 30. Reordering them changes the expected values.
  const std::vector<std::pair<uint8_t, uint32_t>> steps{{51, 20}, {0, 10}, {255, 30}};
  for (const auto& [fraction, expected] : steps) {
    EXPECT_EQ(take(receiver_report(fraction)), OK::Rtcp);
    EXPECT_EQ(encoder_loss(), expected) << int{fraction};
  }
  EXPECT_EQ(s.timers.last_rtcp_at, now_);
}

TEST_F(MediaFlowTest, ALengthPastTheBufferSendsNothing) {
  MediaSession& s = start("0");
  // The limit is inclusive: one byte over the scratch buffer yields no packet, and exactly its
  // size goes out whole.
  EXPECT_FALSE(session::send_packet(s, session::PacketKind::Rtp, kPacketScratchBytes + 1, kPeer, now_));
  auto whole = session::send_packet(s, session::PacketKind::Rtp, kPacketScratchBytes, kPeer, now_);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->payload.size(), kPacketScratchBytes);
  EXPECT_EQ(whole->destination, kPeer);
  EXPECT_EQ(whole->transport, session::kPacketUdp);
}

TEST_F(MediaFlowTest, CapturedRtpLeavesForTheStreamsAddress) {
  start("0");
  auto sent = capture_silence();
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->header().ssrc, kOurSsrc);
}

TEST_F(MediaFlowTest, RtcpGoesToItsOwnPortWhenDue) {
  MediaSession& s = start("0");
  start_stream();
  capture_silence();
  std::optional<audio::SessionPacket> report;
  // The time of a report is not fixed beforehand, so the clock moves in steps of 100 ms until one
  // appears, giving up after 100 steps.
  for (int i = 0; i < 100 && !report; ++i) {
    now_ = now_ + Duration::from_millis(100);
    report = media_poll_rtcp(s, now_);
  }
  ASSERT_TRUE(report);
  EXPECT_EQ(report->destination, *SocketAddress::parse("198.51.100.7:5001"));
  EXPECT_TRUE(rtp::is_rtcp_packet(report->payload));
  EXPECT_FALSE(media_poll_rtcp(s, now_));  // the next one is not due yet
}

// A sender report is dated by the wall clock: seconds since 1900 as RFC 3550
// carries them, modulo 2^32, so on 7 Feb 2036 06:28:16 UTC they start again
// from 0; the fraction counts 2^-32 s.
TEST_F(MediaFlowTest, SenderReportsCarryTheWallClockOnEitherSideOfTheNtpEra) {
  MediaSession& s = start("0");
  start_stream();
  // 2'208'988'800 is the number of seconds from 1900 to 1970. Added to 2'085'978'496 it makes
  // exactly 2^32, so that case is the first whose seconds wrap to 0; 2'200'000'000 lies
  // 114'021'504 s further on.
  struct Case {
    const char* what;
    uint64_t unix_seconds;
    uint64_t ntp_seconds;  // at the anchor, before wrapping
  } cases[] = {
      {"2023", 1'700'000'000, 1'700'000'000 + 2'208'988'800ULL},
      {"the first era's last second", 2'085'978'495, 0xFFFFFFFF},
      {"the second era's first second", 2'085'978'496, 0x1'0000'0000},
      {"2039", 2'200'000'000, 0x1'0000'0000 + 114'021'504},
  };
  for (const Case& c : cases) {
    const Instant anchored = now_;
    // The clock is anchored afresh for each case: the instant now_ stands for unix_seconds, and a
    // later report is dated by the time passed since then.
    s.wall_clock = ua::WallClock{anchored, c.unix_seconds};
    std::optional<audio::SessionPacket> report;
    for (int i = 0; i < 200 && !report; ++i) {
      // Audio is sent in each round because an end that has sent nothing lately issues a receiver
      // report, which has no NTP time in it.
      capture_silence();
      now_ = now_ + Duration::from_millis(80);
      report = media_poll_rtcp(s, now_);
    }
    ASSERT_TRUE(report) << c.what;
    const ByteSpan sr = report->payload;
    // 28 bytes are the 4-byte header, the sender's SSRC and the 20 bytes of sender information;
    // the NTP seconds start at byte 8 and the fraction at byte 12.
    ASSERT_GE(sr.size(), 28u);
    ASSERT_EQ(sr[1], 200) << c.what;
    auto word = [&](size_t at) {
      return uint32_t(sr[at]) << 24 | uint32_t(sr[at + 1]) << 16 | uint32_t(sr[at + 2]) << 8 | sr[at + 3];
    };
    const uint64_t ms = (now_ - anchored).as_millis();
    // The cast to 32 bits does the wrapping: 0x1'0000'0000 plus 3 s goes out as 3.
    EXPECT_EQ(word(8), uint32_t(c.ntp_seconds + ms / 1000)) << c.what;
    // Half a second, 500 ms, gives 0x80000000. The product stays within 64 bits, since at most
    // 999'000'000 is shifted up by 32.
    EXPECT_EQ(word(12), uint32_t(((ms % 1000) * 1'000'000ULL << 32) / 1'000'000'000ULL)) << c.what;
  }
}

TEST_F(MediaFlowTest, TheEndReportsADigitInProgressAndSaysBye) {
  MediaSession& s = start("0 101", "a=rtpmap:101 telephone-event/8000\r\n");
  start_stream();
  // The event is left open, with no end bit; its 320 ticks are 40 ms, the length flush_rtcp must
  // report when it closes the digit.
  EXPECT_EQ(take(event(3, 20000, 320, false)), OK::Rtp);
  // These digits are still waiting to be sent when the call ends, and the flush must discard them.
  // The drain after it leaves the queue empty for the count below.
  ASSERT_TRUE(s.queue_dtmf("123", Duration::from_millis(100)));
  drain_events();
  auto bye = session::flush_rtcp(s, now_);
  ASSERT_TRUE(bye);
  EXPECT_EQ(bye->destination, *SocketAddress::parse("198.51.100.7:5001"));
  const auto events = drain_events();
  ASSERT_EQ(events.size(), 1u);
  const auto* digit = std::get_if<MediaEvent::DigitReceived>(&events[0].value);
  ASSERT_NE(digit, nullptr);
  EXPECT_EQ(digit->held, Duration::from_millis(40));
  EXPECT_TRUE(s.dialling.queued.empty());
  // The BYE names this end's source.
  const ByteSpan bytes = bye->payload;
  bool saw_bye = false;
  // RTCP packets are stacked in one datagram, so the loop hops from header to header. The length
  // field counts 32-bit words less one: 6 means 28 bytes. Because of that added one, each hop is
  // at least 4 bytes and the loop ends.
  for (size_t at = 0; at + 4 <= bytes.size();) {
    // Type 203 is BYE, and the first source it names follows the 4-byte header.
    if (bytes[at + 1] == 203) saw_bye = load_be32(bytes.data() + at + 4) == kOurSsrc;
    at += 4 * (size_t{load_be16(bytes.data() + at + 2)} + 1);
  }
  EXPECT_TRUE(saw_bye);
}

}  // namespace
}  // namespace tovrek::engine::testing
