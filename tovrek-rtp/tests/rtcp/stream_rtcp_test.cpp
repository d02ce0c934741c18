// The RTCP side of a stream: the schedule, what regular, early and
// reduced-size reports carry, the farewell BYE, what received reports change,
// and SRTCP that libsrtp2 opens.
#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "testing/rtcp_peer.hpp"
#include "tovrek-rtp/rtcp/parse.hpp"
#include "tovrek-rtp/rtcp/stream_rtcp.hpp"

#if TOVREK_HAVE_LIBSRTP2
#include <srtp2/srtp.h>

#include "tovrek-rtp/tests/libsrtp_once.hpp"
#endif

namespace tovrek::rtp {
namespace {

using RtcpK = RtcpReceiveOutcome::Kind;

const SocketAddress kRtcpRemote = *SocketAddress::parse("192.0.2.10:4000");
// RTCP comes from the same host as the media, one port higher. The receive tests rely on this
// address being accepted although it differs from the configured remote.
const SocketAddress kRemoteRtcp = *SocketAddress::parse("192.0.2.10:4001");
constexpr uint32_t kLocal = 0x01020304;
constexpr uint32_t kFar = 0xAABBCCDD;
// LSR is the middle 32 bits of an NTP time: the low half of the seconds, 0x1234, and the high half
// of the fraction, here 0.
constexpr uint64_t kNtp = uint64_t{0xE8001234} << 32;  // LSR 0x12340000

RtpStreamConfig rtcp_stream_config(bool xr = false) {
  RtpStreamConfig c;
  c.remote = kRtcpRemote;
  c.payload_types = PayloadTypeSet::of({0});
  c.cname = "abcdefgh@example";
  // The 16-character CNAME fixes the SDES size that the buffer test counts on. At a clock rate of
  // 8000, the 160 timestamp units of one packet last 20 ms.
  c.local_ssrc = kLocal;
  c.clock_rate = 8000;
  c.playout = call_playout_config(160);
  c.xr_enabled = xr;
  return c;
}

Bytes rtcp_stream_rtp(uint16_t seq, uint32_t ts) {
  // A 12-byte header and 160 bytes of payload. 0x80 is RTP version 2 with no padding, extension or
  // contributing sources, and payload type 0 is the one the config admits.
  Bytes p(12 + 160, 0xD5);
  p[0] = 0x80;
  p[1] = 0;
  store_be16(p.data() + 2, seq);
  store_be32(p.data() + 4, ts);
  store_be32(p.data() + 8, kFar);
  return p;
}

Instant at_ms(uint64_t ms) { return Instant::from_millis(ms); }
// kNtp and ms milliseconds, as 32.32 NTP.
uint64_t ntp_ms(uint64_t ms) { return kNtp + (ms << 32) / 1000; }
double seconds(Duration d) { return static_cast<double>(d.as_nanos()) / 1e9; }

// A plain stream and its RTCP side, driven by hand-made instants and random numbers so that
// deadlines can be computed exactly. Both parts have to be used together, because the schedule
// lives in the stream and the feedback state in rtcp.
struct Fixture {
  RtpStream stream = RtpStream::new_plain(rtcp_stream_config(), 0.5);
  StreamRtcp rtcp;
  // Accepted packets of seqs, 20 ms apart from t0.
  void receive(std::initializer_list<uint16_t> seqs, uint64_t t0 = 0) {
    // The arrival time follows from the sequence number, not from the place in the list: sequence
    // 10 with t0 = 3000 arrives at 3200 ms. A number left out therefore leaves its time slot empty
    // too, and the arrivals show no jitter.
    for (uint16_t s : seqs) {
      Bytes p = rtcp_stream_rtp(s, 160u * s);
      (void)rtcp.receive_rtp(stream, p, kRtcpRemote, at_ms(t0 + 20 * s));
    }
  }
  Bytes poll(Instant now, double random = 0.5) {
    Bytes out(1500);
    // The NTP time stays at kNtp whatever now is, so a test that measures round trips has to count
    // its NTP times from the moment of this poll.
    auto r = rtcp.poll_rtcp(stream, out, now, kNtp, CodecImpairment{0, 25.1}, random);
    EXPECT_TRUE(r) << (r ? "" : to_string(r.error()));
    // An empty result stands for a failure, which the expectation above reports, or for a slot in
    // which nothing was sent. TrrIntSuppressesSlotsWithoutNacks relies on the second meaning.
    out.resize(r ? r->length : 0);
    return out;
  }
};

std::vector<uint8_t> types_of(ByteSpan datagram) {
  std::vector<uint8_t> types;
  RtcpPacketWalk walk(datagram);
  // The second byte of an RTCP packet is its type: 200 SR, 201 RR, 202 SDES, 203 BYE, 205
  // transport feedback, 207 XR. The walk stops at the first packet that does not parse, so a
  // broken datagram shows up as a shorter list.
  while (auto p = walk.next()) {
    if (!*p) break;
    types.push_back((**p)[1]);
  }
  return types;
}

TEST(RtcpSchedule, FirstReportsWithoutBandwidth) {
  Fixture f;
  // 2.5 s x (0.5 + 0.5) / 1.2183.
  const double first = 2.5 / 1.218281828459045;
  EXPECT_NEAR(static_cast<double>(f.rtcp.next_deadline(f.stream).since_origin().as_nanos()) / 1e9, first, 1e-6);
  const Instant now = f.rtcp.next_deadline(f.stream);
  // An empty rtcp_deadline means a report is due now; a value is the instant to wait for. Callers
  // ask it first and then poll.
  EXPECT_FALSE(f.rtcp.rtcp_deadline(f.stream, now));
  EXPECT_FALSE(f.poll(now).empty());
  const Duration gap = f.rtcp.next_deadline(f.stream) - now;
  // Once the first report has left, the minimum doubles from 2.5 to 5 s, so at random 0.5 the gap
  // is 5 / 1.2183 = 4.10 s.
  EXPECT_NEAR(static_cast<double>(gap.as_nanos()) / 1e9, 5 / 1.218281828459045, 1e-6);
}

TEST(RtcpSchedule, IntervalFromMembersAndBandwidth) {
  RtcpTiming t;
  t.members = 2;
  t.senders = 0;
  // Receivers share three quarters of the RTCP bandwidth, which gives the 75 bytes per second in
  // the expected values.
  t.rtcp_bandwidth = 100;
  t.avg_rtcp_size = 100;
  // max(2 x 100 / 75, 5) = 5 s before randomisation; NaN leaves it unrandomised.
  EXPECT_EQ(rtcp_interval(t, 5, std::nan("")), duration_from_seconds(5 / 1.218281828459045));
  t.members = 40;
  // 40 x 100 / 75 = 53.3 s is now above the 5 s minimum, so the bandwidth sets the interval: 43.8
  // s after the division.
  EXPECT_EQ(rtcp_interval(t, 5, std::nan("")), duration_from_seconds(40 * 100 / 75.0 / 1.218281828459045));
}

TEST(RtcpSchedule, MoreMembersMoveTheDeadlineLater) {
  Fixture f;
  f.stream.rtcp().rtcp_bandwidth = 50;
  f.stream.rtcp().avg_rtcp_size = 100;
  f.stream.rtcp().initial = false;
  // With the last report at 0 and the first-report rule off, the deadline depends on members, size
  // and bandwidth.
  f.stream.rtcp().tp = at_ms(0);
  const auto before = f.rtcp.rtcp_deadline(f.stream, at_ms(1));
  ASSERT_TRUE(before);
  f.stream.rtcp().members = 20;
  // Asking at the very instant the report was due makes the schedule reconsider. 20 members x 100
  // bytes over 37.5 bytes per second is 53.3 s before randomisation, so a later instant comes back
  // instead of "due now".
  const auto after = f.rtcp.rtcp_deadline(f.stream, *before);
  ASSERT_TRUE(after);
  EXPECT_GT(*after, *before);
  // The moved deadline is stored, along with the member count it was computed from. The next
  // reconsideration starts from these.
  EXPECT_EQ(f.stream.rtcp().tn, *after);
  EXPECT_EQ(f.stream.rtcp().pmembers, 20u);
}

// Polled every 20 ms through a 60 s call with a new random number each time,
// the regular reports keep RFC 3550's spread: each gap is 5 s x (random + 0.5)
// / (e - 3/2), 2.05 to 6.16 s, drawn once per interval and not the shortest of
// the draws the polls bring.
TEST(RtcpSchedule, RegularGapsSpreadOverTheRandomisedRange) {
  Fixture f;
  std::mt19937_64 generator(108);
  // Dropping 11 of 64 bits leaves 53, as many as a double holds exactly, and scaling by 2^-53
  // gives a number from 0 up to but not including 1. The fixed seed makes the run repeatable.
  const auto unit = [&] { return static_cast<double>(generator() >> 11) * 0x1.0p-53; };
  std::vector<double> gaps;
  std::optional<Instant> last;
  for (uint64_t ms = 0; ms <= 60000; ms += 20) {
    const Instant now = at_ms(ms);
    if (f.rtcp.rtcp_deadline(f.stream, now)) continue;
    ASSERT_FALSE(f.poll(now, unit()).empty());
    if (last) gaps.push_back(seconds(now - *last));
    last = now;
  }
  // Gaps average about 4.1 s, so a 60 s call gives around 14 of them.
  ASSERT_GE(gaps.size(), 10u);
  const auto [shortest, longest] = std::minmax_element(gaps.begin(), gaps.end());
  EXPECT_GE(*shortest, 2.5 / 1.218281828459045);
  // A report leaves at the first poll on or after its deadline, so a gap can exceed the longest
  // interval by one 20 ms step.
  EXPECT_LE(*longest, 7.5 / 1.218281828459045 + 0.02);
  const auto long_ones = std::count_if(gaps.begin(), gaps.end(), [](double g) { return g > 5 / 1.218281828459045; });
  // At least a quarter of the gaps must lie above the 4.10 s midpoint. Were a new interval drawn
  // at each poll, the shortest draw would tend to win and the gaps would crowd at the low end.
  EXPECT_GE(static_cast<size_t>(long_ones) * 4, gaps.size()) << "shortest " << *shortest << " s, longest " << *longest << " s";
}

TEST(RtcpReports, FractionLostAndSenderOrReceiverReport) {
  Fixture f;
  f.receive({0, 1});
  // 100 expected since the last report, 98 received.
  for (uint16_t s = 2; s < 101; ++s)
    if (s != 50 && s != 60) f.receive({s});
  // These two act as a previous report made after sequence 0 alone. The interval then covers
  // sequences 1 to 100, of which 50 and 60 are missing.
  f.stream.receive_statistics().expected_prior = 1;
  f.stream.receive_statistics().received_prior = 1;
  Bytes payload(160, 1);
  Bytes packet(200);
  // Having sent media since the last report is what turns the next one into a sender report.
  ASSERT_TRUE(f.stream.write_media_packet(payload, 160, packet));
  const Bytes sr = f.poll(at_ms(3000));
  ASSERT_TRUE(validate_rtcp_compound(sr));
  EXPECT_EQ(types_of(sr), (std::vector<uint8_t>{200, 202}));
  // An SR with one report block is 28 + 24 = 52 bytes; the SDES follows it.
  const auto view = parse_rtcp_packet(ByteSpan(sr).first(52));
  const auto& s = std::get<SrView>(*view);
  EXPECT_EQ(s.packet_count, 1u);
  EXPECT_EQ(s.octet_count, 160u);
  EXPECT_EQ(s.ntp_timestamp, kNtp);
  const ReportBlock b = report_block_at(s.blocks, 0);
  EXPECT_EQ(b.ssrc, kFar);
  // The fraction is in 256ths: 2 x 256 / 100 = 5.12, cut to 5.
  EXPECT_EQ(b.fraction_lost, 5);
  // This one counts from the start: 101 expected less 99 received.
  EXPECT_EQ(b.cumulative_lost, 2);
  EXPECT_EQ(b.extended_highest_sequence, 100u);
  // No SR has come from the far end, so there is nothing to refer to and LSR is 0.
  EXPECT_EQ(b.lsr, 0u);
  // Nothing sent since: the next one is an RR.
  const Bytes rr = f.poll(at_ms(8000));
  EXPECT_EQ(types_of(rr), (std::vector<uint8_t>{201, 202}));
}

TEST(RtcpReports, SenderTimestampFollowsTheCaptureAnchor) {
  Fixture f;
  Bytes payload(160, 1), packet(200);
  ASSERT_TRUE(f.stream.write_media_packet(payload, 160, packet));
  // The anchor ties timestamp 8000 to 1000 ms. The report leaves 500 ms later, which is 4000 units
  // at 8000 Hz, so its RTP timestamp describes the moment of the report and not the last packet
  // sent.
  f.stream.set_timestamp_anchor(at_ms(1000), 8000);
  const Bytes sr = f.poll(at_ms(1500));
  // Nothing was received, so the SR has no blocks and ends after 28 bytes.
  EXPECT_EQ(std::get<SrView>(*parse_rtcp_packet(ByteSpan(sr).first(28))).rtp_timestamp, 8000u + 4000u);
}

TEST(RtcpReports, XrOnlyOnceTheFarSourceIsLocked) {
  Fixture f;
  f.stream = RtpStream::new_plain(rtcp_stream_config(true), 0.5);
  // XR is enabled, but without a far source there is nothing to measure, so the report is an empty
  // RR and its SDES.
  EXPECT_EQ(types_of(f.poll(at_ms(3000))), (std::vector<uint8_t>{201, 202}));
  f.receive({10, 11, 12}, 3000);
  const Bytes with_xr = f.poll(at_ms(9000));
  EXPECT_EQ(types_of(with_xr), (std::vector<uint8_t>{201, 202, 207}));
  EXPECT_TRUE(validate_rtcp_compound(with_xr));
}

TEST(RtcpReports, BufferTooSmallLeavesTheScheduleAlone) {
  Fixture f;
  const Instant tn = f.stream.rtcp().tn;
  // The SDES chunk is 4 bytes of SSRC, 2 of item header and 16 of CNAME, padded from 22 to 24. The
  // report therefore needs 36 bytes, one more than there is.
  Bytes out(35);  // RR 8, SDES 4 + 24
  auto r = f.rtcp.poll_rtcp(f.stream, out, at_ms(3000), kNtp, std::nullopt, 0.5);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), RtcpWriteError::of(RtcpWriteError::Kind::BufferTooSmall, 36, 35));
  // A failed write must not use up the slot: the deadline and the first-report state stay, so a
  // retry with a larger buffer still sends the first report.
  EXPECT_EQ(f.stream.rtcp().tn, tn);
  EXPECT_TRUE(f.stream.rtcp().initial);
}

TEST(RtcpFeedbackFlow, GapSendsAnEarlyCompoundThenReducedSize) {
  Fixture f;
  f.rtcp.set_feedback(f.stream, Negotiated{true, Duration{}, true}, at_ms(0), 0.5);
  EXPECT_TRUE(f.stream.rtcp().avpf);
  f.receive({0, 1, 2, 6});  // 3, 4 and 5 missing
  // Sequence 6 arrives at 120 ms and uncovers the gap. Feedback is due at that moment, long before
  // the regular slot.
  EXPECT_FALSE(f.rtcp.rtcp_deadline(f.stream, at_ms(120)));
  const Bytes early = f.poll(at_ms(120));
  // Reduced size was agreed, yet this first packet still goes out as a full compound with RR and
  // SDES ahead of the feedback.
  EXPECT_EQ(types_of(early), (std::vector<uint8_t>{201, 202, 205}));
  ASSERT_TRUE(validate_rtcp_compound(early));
  uint64_t nacks = 0, asked = 0;
  count_generic_nacks(kFar, early, nacks, asked);
  // The NACKs must name sequences 3, 4 and 5, and nothing besides.
  EXPECT_EQ(asked, 3u);
  EXPECT_EQ(f.rtcp.feedback()->counts.early_packets, 1u);
  EXPECT_EQ(f.rtcp.feedback()->counts.packets_nacked, 3u);

  // The regular slot re-arms early feedback; after it the next gap goes reduced-size.
  const Instant regular = f.rtcp.next_deadline(f.stream);
  EXPECT_FALSE(f.rtcp.rtcp_deadline(f.stream, regular));
  // The regular report carries no feedback, because the three losses were already asked for.
  EXPECT_EQ(types_of(f.poll(regular)), (std::vector<uint8_t>{201, 202}));
  // Sequence 8 is missing now.
  f.receive({7, 9});
  EXPECT_FALSE(f.rtcp.rtcp_deadline(f.stream, regular + Duration::from_millis(1)));
  const Bytes reduced = f.poll(regular + Duration::from_millis(1));
  // The feedback packet stands alone this time, which validate_rtcp accepts when told that reduced
  // size is allowed.
  EXPECT_EQ(types_of(reduced), (std::vector<uint8_t>{205}));
  EXPECT_EQ(validate_rtcp(reduced, true), RtcpAcceptance::ReducedSize);
  EXPECT_EQ(f.rtcp.feedback()->counts.reduced_size_packets, 1u);
}

// A host drains reports until none is due, every 20 ms of a 10 s call with
// no bandwidth given: RTP/AVPF keeps the regular minimum then, so a handful
// of reports leave and each drain ends.
TEST(RtcpFeedbackFlow, WithoutBandwidthAvpfKeepsTheRegularMinimum) {
  Fixture f;
  f.rtcp.set_feedback(f.stream, Negotiated{true, Duration{}, false}, at_ms(0), 0.5);
  size_t reports = 0;
  std::optional<Instant> last;
  for (uint16_t step = 0; step < 500; ++step) {
    const Instant now = at_ms(20u * step);
    // Sequence numbers run on without a gap and arrive exactly at now, so no NACK is due and the
    // reports counted here are regular ones.
    f.receive({step});
    size_t drained = 0;
    // The cap of 10 keeps the test from hanging if the deadline failed to move on after a report.
    while (!f.rtcp.rtcp_deadline(f.stream, now) && drained < 10) {
      if (f.poll(now).empty()) break;
      ++drained;
    }
    // One report has to push the deadline beyond now; a second one at the same instant would mean
    // the interval had collapsed to zero.
    ASSERT_LE(drained, 1u) << "at " << 20 * step << " ms";
    if (drained == 0) continue;
    if (last) {
      // 2 s lies just under the shortest first-report interval, 2.5 / 1.2183 = 2.05 s.
      EXPECT_GE(now - *last, Duration::from_secs(2));
    }
    last = now;
    ++reports;
  }
  EXPECT_GE(reports, 2u);
  // At random 0.5 regular gaps are 4.10 s, so 10 s has room for two or three reports. The upper
  // bound leaves some slack but still catches a stream of them.
  EXPECT_LE(reports, 5u);
}

// With feedback and no bandwidth known, the report after the first keeps the
// regular 5 s minimum: the first one ended the first-report minimum.
TEST(RtcpFeedbackFlow, SecondReportKeepsTheRegularMinimum) {
  // The ends and the middle of the random range give gaps of 2.05, 4.10 and 6.16 s.
  for (const double random : {0.0, 0.5, 1.0}) {
    Fixture f;
    f.rtcp.set_feedback(f.stream, Negotiated{true, Duration{}, false}, at_ms(0), random);
    const Instant first = f.rtcp.next_deadline(f.stream);
    EXPECT_FALSE(f.rtcp.rtcp_deadline(f.stream, first));
    EXPECT_FALSE(f.poll(first, random).empty());
    EXPECT_EQ(f.rtcp.next_deadline(f.stream) - first, duration_from_seconds(5 * (random + 0.5) / 1.218281828459045))
        << "random " << random;
  }
}

TEST(RtcpFeedbackFlow, TrrIntSuppressesSlotsWithoutNacks) {
  Fixture f;
  // The agreed interval of 20 s is much longer than the 4.10 s between regular slots, so the slot
  // after the first report comes too early for another full one.
  f.rtcp.set_feedback(f.stream, Negotiated{true, Duration::from_secs(20), false}, at_ms(0), 0.5);
  Instant t = f.rtcp.next_deadline(f.stream);
  EXPECT_FALSE(f.rtcp.rtcp_deadline(f.stream, t));
  EXPECT_FALSE(f.poll(t).empty());  // the first full report
  t = f.rtcp.next_deadline(f.stream);
  EXPECT_FALSE(f.rtcp.rtcp_deadline(f.stream, t));
  // The slot still counts as due and the poll succeeds, but with length 0: no loss is waiting and
  // the 20 s have not passed. A caller must not take an empty poll for an error.
  EXPECT_TRUE(f.poll(t).empty());
  EXPECT_EQ(f.rtcp.feedback()->counts.suppressed, 1u);
}

TEST(RtcpReceive, ReportsRoundTripAndSenderReports) {
  Fixture f;
  f.receive({0, 1});
  // SR from the far end with a block about us: LSR = our NTP middle at an earlier report.
  const uint32_t lsr = static_cast<uint32_t>((kNtp >> 16) - 0x8000);  // 0.5 s before kNtp
  const uint32_t dlsr = 0x4000;                                       // 0.25 s held by the far end
  const std::array<ReportBlock, 1> blocks{ReportBlock{kLocal, 12, 3, 100, 4, lsr, dlsr}};
  const std::array<SdesItem, 1> items{SdesItem{kSdesCname, "far@example"}};
  const std::array<SdesChunk, 1> chunks{SdesChunk{kFar, items}};
  const RtcpReport report{SrReport{kFar, 0x0001234567890000, 0, 0, 0, blocks}, chunks, std::nullopt, std::nullopt};
  Bytes in(rtcp_compound_length(report));
  ASSERT_TRUE(write_rtcp_compound(report, in));
  EXPECT_EQ(f.rtcp.receive_rtcp(f.stream, in, kRemoteRtcp, at_ms(100), kNtp).kind, RtcpK::Accepted);
  // Arrival less LSR less DLSR: 0x8000 - 0x4000 = 0x4000 units, or 250 ms.
  EXPECT_EQ(f.stream.round_trip(), Duration::from_millis(250));
  // The pair is the fraction lost from the block, 12, and the number of blocks about us so far.
  EXPECT_EQ(f.stream.remote_report(), (RemoteReport{12, 1}));
  EXPECT_EQ(f.stream.remote_rtcp(), kRemoteRtcp);
  EXPECT_EQ(f.stream.source().rtcp_ssrc, kFar);
  ASSERT_TRUE(f.stream.receive_statistics().last_sr);
  // The middle of 0x0001234567890000, without its top and bottom 16 bits.
  EXPECT_EQ(f.stream.receive_statistics().last_sr->middle, 0x23456789u);
  // Our next report carries LSR and DLSR of that SR.
  const Bytes rr = f.poll(at_ms(3000));
  // An RR with one block is 8 + 24 = 32 bytes.
  const auto view = parse_rtcp_packet(ByteSpan(rr).first(32));
  EXPECT_EQ(report_block_at(std::get<RrView>(*view).blocks, 0).lsr, 0x23456789u);

  // LSR 0 makes the round trip unknown.
  const std::array<ReportBlock, 1> zero{ReportBlock{kLocal, 0, 0, 0, 0, 0, 0}};
  const RtcpReport again{RrReport{kFar, zero}, chunks, std::nullopt, std::nullopt};
  Bytes in2(rtcp_compound_length(again));
  ASSERT_TRUE(write_rtcp_compound(again, in2));
  EXPECT_EQ(f.rtcp.receive_rtcp(f.stream, in2, kRemoteRtcp, at_ms(200), kNtp).kind, RtcpK::Accepted);
  // The 250 ms found before must be cleared, not kept, when a newer block gives nothing to compute
  // from. The block still counts, which takes the total to 2.
  EXPECT_FALSE(f.stream.round_trip());
  EXPECT_EQ(f.stream.remote_report()->blocks, 2u);
}

// A WebRTC peer sends each receiver report alone (one block, no SDES): it is
// taken whatever feedback was agreed, and its block gives the round trip.
TEST(RtcpReceive, LoneReceiverReportGivesTheRoundTrip) {
  const std::optional<Negotiated> agreements[] = {std::nullopt, Negotiated{true, Duration{}, false},
                                                  Negotiated{true, Duration{}, true}};
  for (const auto& agreement : agreements) {
    SCOPED_TRACE(!agreement ? "no feedback" : agreement->reduced_size ? "feedback, reduced size" : "feedback");
    Fixture f;
    if (agreement) f.rtcp.set_feedback(f.stream, *agreement, at_ms(0), 0.5);
    f.receive({0, 1});
    Bytes payload(160, 1), packet(200);
    // The peer needs an SR to refer to, and the stream writes one only after sending media.
    ASSERT_TRUE(f.stream.write_media_packet(payload, 160, packet));
    const Bytes sr = f.poll(at_ms(3000));
    // 20 ms each way, 100 ms held by the peer.
    testing::RtcpPeer peer(kFar);
    // NTP times count from the poll above, so 3000 ms on the local clock matches ntp_ms(0). The
    // peer reads at 20, answers at 120, and the answer lands at 140: 140 - 100 held = 40 ms.
    ASSERT_TRUE(peer.read(sr, ntp_ms(20)));
    Bytes rr = peer.receiver_report(kLocal, ntp_ms(120));
    // 8 bytes of RR header and sender SSRC plus one 24-byte block, with no SDES.
    EXPECT_EQ(rr.size(), 32u);
    EXPECT_EQ(f.rtcp.receive_rtcp(f.stream, rr, kRemoteRtcp, at_ms(3140), ntp_ms(140)).kind, RtcpK::Accepted);
    ASSERT_TRUE(f.stream.round_trip());
    // The tolerance of 0.1 ms covers rounding to units of 1/65536 s, about 0.015 ms.
    EXPECT_NEAR(seconds(*f.stream.round_trip()), 0.040, 1e-4);
    EXPECT_EQ(f.stream.remote_report(), (RemoteReport{0, 1}));
    EXPECT_EQ(f.stream.source().rtcp_ssrc, kFar);
  }
}

// A round trip computed from clocks of whole milliseconds can come out just
// below zero: it is 0.
TEST(RtcpReceive, RoundTripBelowZeroIsZero) {
  const uint32_t now = static_cast<uint32_t>(kNtp >> 16);
  struct Case {
    const char* name;
    // A dlsr above 0x4000 makes the difference negative. Taken as an unsigned number, -1 unit
    // would read as a round trip of about 65536 s, which is why the sign matters. 66 units are
    // about 1 ms, and 0x2000 leaves 0.125 s.
    uint32_t dlsr;  // with LSR 0.25 s (0x4000) before now
    Duration round_trip;
  };
  const Case cases[] = {
      {"held as long as it took", 0x4000, Duration{}},
      {"held one unit longer", 0x4001, Duration{}},
      {"held 1 ms longer", 0x4000 + 66, Duration{}},
      {"half the time held", 0x2000, Duration::from_nanos(125'000'000)},
  };
  const std::array<SdesItem, 1> items{SdesItem{kSdesCname, "far@example"}};
  const std::array<SdesChunk, 1> chunks{SdesChunk{kFar, items}};
  for (const Case& c : cases) {
    // A new stream for each case, so a zero is a computed result and not left over from the case
    // before.
    Fixture f;
    const std::array<ReportBlock, 1> blocks{ReportBlock{kLocal, 0, 0, 0, 0, now - 0x4000, c.dlsr}};
    const RtcpReport report{RrReport{kFar, blocks}, chunks, std::nullopt, std::nullopt};
    Bytes rr(rtcp_compound_length(report));
    ASSERT_TRUE(write_rtcp_compound(report, rr));
    // A report with a slightly negative round trip is still accepted; just the value is clamped.
    EXPECT_EQ(f.rtcp.receive_rtcp(f.stream, rr, kRemoteRtcp, at_ms(100), kNtp).kind, RtcpK::Accepted) << c.name;
    EXPECT_EQ(f.stream.round_trip(), c.round_trip) << c.name;
  }
}

TEST(RtcpReceive, RefusalsAndFeedbackOnly) {
  Fixture f;
  // An RR starting a datagram that does not add up is refused.
  Bytes short_sum = {0x80, 0xc9, 0x00, 0x01, 0xAA, 0xBB, 0xCC, 0xDD, 0x80};
  EXPECT_EQ(f.rtcp.receive_rtcp(f.stream, short_sum, kRemoteRtcp, at_ms(0), kNtp).kind, RtcpK::Malformed);

  // A generic NACK from kFar about kLocal. It names sequence 100, and the bit mask 0x0005 adds 101
  // and 103, so three packets are asked for.
  Bytes nack = {0x81, 0xcd, 0x00, 0x03, 0xAA, 0xBB, 0xCC, 0xDD, 0x01, 0x02, 0x03, 0x04, 0x00, 0x64, 0x00, 0x05};
  Bytes n1 = nack;
  // A feedback packet with no report before it is acceptable only under reduced size. It fails
  // with no agreement, fails again with feedback but not reduced size, and passes on the third
  // try.
  EXPECT_EQ(f.rtcp.receive_rtcp(f.stream, n1, kRemoteRtcp, at_ms(0), kNtp).kind, RtcpK::Malformed);
  f.rtcp.set_feedback(f.stream, Negotiated{true, Duration{}, false}, at_ms(0), 0.5);
  Bytes n2 = nack;
  EXPECT_EQ(f.rtcp.receive_rtcp(f.stream, n2, kRemoteRtcp, at_ms(0), kNtp).kind, RtcpK::Malformed);
  f.rtcp.set_feedback(f.stream, Negotiated{true, Duration{}, true}, at_ms(0), 0.5);
  Bytes n3 = nack;
  EXPECT_EQ(f.rtcp.receive_rtcp(f.stream, n3, kRemoteRtcp, at_ms(0), kNtp).kind, RtcpK::FeedbackOnly);
  EXPECT_EQ(f.rtcp.feedback()->counts.nacks_received, 1u);
  EXPECT_EQ(f.rtcp.feedback()->counts.packets_asked_for, 3u);

  Bytes n4 = nack;
  // The same bytes that were just accepted are refused when they come from another host.
  EXPECT_EQ(f.rtcp.receive_rtcp(f.stream, n4, *SocketAddress::parse("198.51.100.7:4001"), at_ms(0), kNtp).kind,
            RtcpK::WrongSource);
}

Bytes far_bye(std::string_view reason) {
  const std::array<SdesItem, 1> items{SdesItem{kSdesCname, "far@example"}};
  const std::array<SdesChunk, 1> chunks{SdesChunk{kFar, items}};
  const std::array<uint32_t, 1> ssrcs{kFar};
  // A BYE travels in a compound, so an RR without blocks and the SDES come first. An empty reason
  // is allowed and is used by the SRTCP tests.
  const RtcpReport report{RrReport{kFar, {}}, chunks, std::nullopt, ByePart{ssrcs, reason}};
  Bytes in(rtcp_compound_length(report));
  (void)write_rtcp_compound(report, in);
  return in;
}

TEST(RtcpReceive, ByeReverseReconsideration) {
  Fixture f;
  RtcpTiming& t = f.stream.rtcp();
  t.members = 2;
  t.pmembers = 2;
  t.tp = at_ms(0);
  t.tn = at_ms(8000);
  // With the far end marked as counted, its BYE takes members from 2 to 1.
  f.stream.set_counted_member(true);
  Bytes bye = far_bye("done");
  const RtcpReceiveOutcome o = f.rtcp.receive_rtcp(f.stream, bye, kRemoteRtcp, at_ms(4000), kNtp);
  EXPECT_EQ(o.kind, RtcpK::Bye);
  EXPECT_EQ(o.reason, "done");
  EXPECT_EQ(t.members, 1u);
  EXPECT_EQ(t.pmembers, 1u);
  // Both times shrink toward now, 4000, by the ratio of members left, 1/2. The deadline becomes
  // 4000 + (8000 - 4000) / 2 = 6000 and the last report 4000 - (4000 - 0) / 2 = 2000. Without
  // this, the remaining members would report too rarely after others leave.
  EXPECT_EQ(t.tn, at_ms(6000));
  EXPECT_EQ(t.tp, at_ms(2000));
  EXPECT_TRUE(f.stream.bye_received());
}

TEST(RtcpBye, WriteAndLargeSessionReset) {
  Fixture f;
  Bytes out(200);
  auto n = f.rtcp.write_bye(f.stream, out, at_ms(1000), "hangup", 0.5);
  ASSERT_TRUE(n);
  out.resize(*n);
  EXPECT_EQ(types_of(out), (std::vector<uint8_t>{201, 202, 203}));
  EXPECT_TRUE(validate_rtcp_compound(out));
  EXPECT_TRUE(f.stream.rtcp().bye_sent);

  Fixture big;
  // More than 50 members is where RFC 3550 makes a leaving participant start its count afresh, so
  // that a mass departure does not flood the session with BYEs.
  big.stream.rtcp().members = 51;
  big.stream.rtcp().senders = 3;
  Bytes out2(200);
  auto m = big.rtcp.write_bye(big.stream, out2, at_ms(1000), "", 0.5);
  ASSERT_TRUE(m);
  const RtcpTiming& t = big.stream.rtcp();
  EXPECT_EQ(t.members, 1u);
  EXPECT_EQ(t.pmembers, 1u);
  EXPECT_EQ(t.senders, 0u);
  // The average size restarts from the BYE datagram itself, because BYEs are what is counted from
  // here on.
  EXPECT_EQ(t.avg_rtcp_size, static_cast<double>(*m));
  // The new deadline uses the first-report minimum: 2.5 x (0.5 + 0.5) / 1.2183 = 2.05 s from now.
  EXPECT_EQ(t.tn, at_ms(1000) + duration_from_seconds(2.5 / 1.218281828459045));
}

TEST(RtcpReceive, FarEndXrIsKeptAndFeedsTheDelay) {
  Fixture f;
  f.receive({0, 1});
  VoipMetricsBlock m;
  // The far end's metrics describe the stream it receives, which is ours, hence the local SSRC.
  // The metrics computed here describe the far source and carry kFar, as the last check shows.
  m.ssrc = kLocal;
  m.end_system_delay_ms = 70;
  const std::array<SdesItem, 1> items{SdesItem{kSdesCname, "far@example"}};
  const std::array<SdesChunk, 1> chunks{SdesChunk{kFar, items}};
  const RtcpReport report{RrReport{kFar, {}}, chunks, XrPart{kFar, m}, std::nullopt};
  Bytes in(rtcp_compound_length(report));
  ASSERT_TRUE(write_rtcp_compound(report, in));
  EXPECT_EQ(f.rtcp.receive_rtcp(f.stream, in, kRemoteRtcp, at_ms(100), kNtp).kind, RtcpK::Accepted);
  ASSERT_TRUE(f.rtcp.remote_voip_metrics());
  EXPECT_EQ(*f.rtcp.remote_voip_metrics(), m);
  ASSERT_TRUE(f.rtcp.quality_metrics(f.stream, std::nullopt));
  EXPECT_EQ(f.rtcp.quality_metrics(f.stream, std::nullopt)->ssrc, kFar);
}

// SRTCP: keyed streams protect their reports; libsrtp2 opens them, and ours opens theirs.
SrtpMasterKey key(uint8_t seed) {
  std::array<uint8_t, 16> k{};
  std::array<uint8_t, 14> s{};
  // key_bytes builds the same bytes for libsrtp2, so the two formulas have to change together.
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(seed + i);
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>(seed * 3 + i);
  return SrtpMasterKey::make(k, s);
}

// libsrtp2 takes the master key and salt as one run of 30 bytes: 16 of key, then 14 of salt.
Bytes key_bytes(uint8_t seed) {
  Bytes b;
  for (size_t i = 0; i < 16; ++i) b.push_back(static_cast<uint8_t>(seed + i));
  for (size_t i = 0; i < 14; ++i) b.push_back(static_cast<uint8_t>(seed * 3 + i));
  return b;
}

TEST(RtcpSrtcp, LibsrtpOpensOurReports) {
#if !TOVREK_HAVE_LIBSRTP2
  GTEST_SKIP() << "libsrtp2 was not found at configure time";
#else
  ASSERT_TRUE(libsrtp_ready());
  Fixture f;
  // The first key protects what this stream sends and the second opens what it receives. libsrtp2
  // therefore opens with key_bytes(1) and later protects with key_bytes(2).
  f.stream = RtpStream::new_keyed(rtcp_stream_config(true), SrtpSession(SrtpParams{}, key(1), SrtpParams{}, key(2)), 0.5);
  Bytes k = key_bytes(1);
  srtp_policy_t policy{};
  srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
  srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
  policy.ssrc.type = ssrc_any_inbound;
  // The policy holds a bare pointer, so k has to stay alive until srtp_create has run.
  policy.key = k.data();
  policy.window_size = 128;
  srtp_t session = nullptr;
  ASSERT_EQ(srtp_create(&session, &policy), srtp_err_status_ok);

  Bytes out(1500);
  auto r = f.rtcp.poll_rtcp(f.stream, out, at_ms(3000), kNtp, std::nullopt, 0.5);
  ASSERT_TRUE(r);
  out.resize(r->length);
  Bytes bye(200);
  auto b = f.rtcp.write_bye(f.stream, bye, at_ms(4000), "bye", 0.5);
  ASSERT_TRUE(b);
  bye.resize(*b);
  for (Bytes* packet : {&out, &bye}) {
    int len = static_cast<int>(packet->size());
    // The packet is decrypted in place and len is cut to the plain length; the vector itself keeps
    // its size, which the next check uses.
    EXPECT_EQ(srtp_unprotect_rtcp(session, packet->data(), &len), srtp_err_status_ok);
    // SRTCP adds 14 bytes: 4 for the encryption flag and index, and 10 for the 80-bit
    // authentication tag.
    EXPECT_EQ(static_cast<size_t>(len), packet->size() - 14);
    EXPECT_TRUE(validate_rtcp_compound(ByteSpan(*packet).first(static_cast<size_t>(len))));
  }
  // The handle is used again below for the other direction, so the first session has to be
  // released before it is overwritten.
  srtp_dealloc(session);

  // And what libsrtp2 protects with the far end's key is read here.
  Bytes k2 = key_bytes(2);
  policy.ssrc.type = ssrc_any_outbound;
  policy.key = k2.data();
  ASSERT_EQ(srtp_create(&session, &policy), srtp_err_status_ok);
  Bytes in = far_bye("");
  // srtp_protect_rtcp appends its trailer in place, so the buffer needs spare room beforehand,
  // while len gives the plain length without it.
  in.resize(in.size() + SRTP_MAX_TRAILER_LEN);
  int len = static_cast<int>(in.size() - SRTP_MAX_TRAILER_LEN);
  ASSERT_EQ(srtp_protect_rtcp(session, in.data(), &len), srtp_err_status_ok);
  in.resize(static_cast<size_t>(len));
  EXPECT_EQ(f.rtcp.receive_rtcp(f.stream, in, kRemoteRtcp, at_ms(5000), kNtp).kind, RtcpK::Bye);
  srtp_dealloc(session);
#endif
}

// The lone receiver report as a WebRTC peer sends it under SRTCP: 46 bytes,
// protected by libsrtp2, answering our SR that libsrtp2 opened.
TEST(RtcpSrtcp, LoneReceiverReportGivesTheRoundTrip) {
#if !TOVREK_HAVE_LIBSRTP2
  GTEST_SKIP() << "libsrtp2 was not found at configure time";
#else
  ASSERT_TRUE(libsrtp_ready());
  Fixture f;
  f.stream = RtpStream::new_keyed(rtcp_stream_config(), SrtpSession(SrtpParams{}, key(1), SrtpParams{}, key(2)), 0.5);
  // Makes a session for one direction. The key comes by reference to a vector owned by the test,
  // since the policy only points at it.
  const auto libsrtp = [](Bytes& k, bool outbound) {
    srtp_policy_t policy{};
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
    policy.ssrc.type = outbound ? ssrc_any_outbound : ssrc_any_inbound;
    policy.key = k.data();
    policy.window_size = 128;
    srtp_t session = nullptr;
    EXPECT_EQ(srtp_create(&session, &policy), srtp_err_status_ok);
    return session;
  };
  Bytes ours = key_bytes(1), theirs = key_bytes(2);
  srtp_t opener = libsrtp(ours, false);
  srtp_t protector = libsrtp(theirs, true);

  f.receive({0, 1});
  Bytes payload(160, 1), packet(200);
  ASSERT_TRUE(f.stream.write_media_packet(payload, 160, packet));
  Bytes sr = f.poll(at_ms(3000));
  int len = static_cast<int>(sr.size());
  // The peer reads plain RTCP, so the SR is opened first and just its first len bytes are passed
  // on.
  ASSERT_EQ(srtp_unprotect_rtcp(opener, sr.data(), &len), srtp_err_status_ok);
  testing::RtcpPeer peer(kFar);
  ASSERT_TRUE(peer.read(ByteSpan(sr).first(static_cast<size_t>(len)), ntp_ms(20)));

  Bytes rr = peer.receiver_report(kLocal, ntp_ms(120));
  rr.resize(rr.size() + SRTP_MAX_TRAILER_LEN);
  // The plain receiver report is 32 bytes; the vector is larger by now because of the room for the
  // trailer.
  len = 32;
  ASSERT_EQ(srtp_protect_rtcp(protector, rr.data(), &len), srtp_err_status_ok);
  rr.resize(static_cast<size_t>(len));
  // 32 + 4 + 10 bytes: report, flag and index, authentication tag.
  EXPECT_EQ(rr.size(), 46u);
  // The times are those of the unprotected test above, so SRTCP must leave the 40 ms round trip
  // unchanged.
  EXPECT_EQ(f.rtcp.receive_rtcp(f.stream, rr, kRemoteRtcp, at_ms(3140), ntp_ms(140)).kind, RtcpK::Accepted);
  ASSERT_TRUE(f.stream.round_trip());
  EXPECT_NEAR(seconds(*f.stream.round_trip()), 0.040, 1e-4);
  srtp_dealloc(opener);
  srtp_dealloc(protector);
#endif
}

TEST(RtcpSrtcp, AwaitingKeysSendsNothing) {
  Fixture f;
  // Until keys arrive, reports and the BYE are refused instead of going out in the clear, and a
  // plain incoming BYE is refused too rather than ending the stream.
  f.stream = RtpStream::new_awaiting_keys(rtcp_stream_config(), SrtpParams{}, 0.5);
  Bytes out(200);
  EXPECT_EQ(f.rtcp.poll_rtcp(f.stream, out, at_ms(0), kNtp, std::nullopt, 0.5).error().kind,
            RtcpWriteError::Kind::NotKeyed);
  EXPECT_EQ(f.rtcp.write_bye(f.stream, out, at_ms(0), "", 0.5).error().kind, RtcpWriteError::Kind::NotKeyed);
  Bytes in = far_bye("");
  EXPECT_EQ(f.rtcp.receive_rtcp(f.stream, in, kRemoteRtcp, at_ms(0), kNtp).kind, RtcpK::NotKeyed);
}

}  // namespace
}  // namespace tovrek::rtp
