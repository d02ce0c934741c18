/*
 * Runs the RTCP side of one RTP stream: when to report, what to put in the packet, and what to
 * take from received ones. The caller asks rtcp_deadline first; when it returns none, something is
 * due and poll_rtcp builds, protects and books the packet. rtcp_deadline also leaves early_due
 * behind, which tells poll_rtcp whether an early or a regular packet is meant. receive_rtcp checks
 * the source, decrypts, validates and then hands each packet to take_packet. Timing state lives in
 * the stream's RtcpTiming, and once set_feedback has run, the slots of feedback_ decide the
 * deadlines instead of tn.
 */
#include "tovrek-rtp/rtcp/stream_rtcp.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "tovrek-rtp/rtcp/packet.hpp"
#include "tovrek-rtp/rtcp/parse.hpp"
#include "tovrek-rtp/saturating.hpp"
#include "tovrek-rtp/srtp/transform.hpp"

namespace tovrek::rtp {
namespace {

using WK = RtcpWriteError::Kind;
using OK = RtcpReceiveOutcome::Kind;

constexpr size_t kMaxBlocks = 1;
// The RFC 3550 minimum intervals, seconds: before the first report and after.
constexpr double kAvpInitialMinimum = 2.5;
constexpr double kAvpMinimum = 5;


// Room to keep free behind the clear packet for what SRTCP adds; a stream without a session needs
// none.
size_t srtcp_overhead_of(const SrtpSlot& slot) {
  if (const auto* s = std::get_if<SrtpSession>(&slot)) return srtcp_overhead(s->send().params());
  return 0;
}

// What poll_rtcp sends this time.
enum class Choice : uint8_t { Regular, RegularNoXr, Early, Reduced };

// The RFC 3550 A.3 report block about the far end's source; moves the priors on.
ReportBlock report_block(RtpStream& stream, uint64_t ntp_now) {
  // The source's SSRC must be known, as it is dereferenced below. Each call closes a loss interval
  // by moving the priors, so it belongs to a report that is about to be built and not to a mere
  // query.
  const SourceState& src = stream.source();
  ReceiveStatistics& st = stream.receive_statistics();
  const uint64_t expected = src.expected();
  const uint64_t expected_interval = expected > st.expected_prior ? expected - st.expected_prior : 0;
  const uint64_t received_interval = src.received > st.received_prior ? src.received - st.received_prior : 0;
  st.expected_prior = expected;
  st.received_prior = src.received;
  ReportBlock b;
  b.ssrc = *src.ssrc;
  if (expected_interval != 0 && expected_interval > received_interval) {
    // With 50 packets expected and 45 received this is 5 x 256 / 50 = 25. When nothing arrived it
    // is 256, which does not fit the byte and is held at 255. The wide type keeps the product from
    // overflowing.
    const auto v = static_cast<unsigned __int128>(expected_interval - received_interval) * 256 / expected_interval;
    b.fraction_lost = v > 255 ? 255 : static_cast<uint8_t>(v);
  }
  // Signed, because duplicates count as received and can push the total above what was expected,
  // making the loss negative.
  const __int128 lost = static_cast<__int128>(expected) - static_cast<__int128>(src.received);
  b.cumulative_lost = static_cast<int32_t>(std::clamp<__int128>(lost, -8388608, 8388607));
  b.extended_highest_sequence = static_cast<uint32_t>(src.extended_max());
  // The running estimate carries four fraction bits, which the report leaves out.
  b.jitter = st.jitter >> 4;
  if (st.last_sr) {
    b.lsr = st.last_sr->middle;
    // Shifting the 32.32 NTP difference by 16 gives units of 1/65536 s: a sender report that
    // arrived 1.5 s ago yields 98304. ntp_now must come from the same clock as arrived_ntp.
    b.dlsr = static_cast<uint32_t>((ntp_now - st.last_sr->arrived_ntp) >> 16);
  }
  return b;
}

// The SR's RTP timestamp: extrapolated from the capture anchor when there is one.
uint32_t sender_timestamp(const RtpStream& stream, Instant now) {
  const SendState& send = stream.send_state();
  const auto& anchor = stream.timestamp_anchor();
  // Without an anchor the timestamp held in the send state is the best one known.
  if (!anchor) return send.timestamp;
  const auto [at, ts] = *anchor;
  const bool ahead = now >= at;
  // Subtracting the earlier instant from the later one keeps the duration non-negative; the
  // direction is applied on return. 20 ms after the anchor at 8000 Hz adds 160 units, and the
  // 32-bit sum wraps as RTP timestamps do.
  const Duration d = ahead ? now - at : at - now;
  const auto units = static_cast<uint32_t>(static_cast<unsigned __int128>(d.as_nanos()) * send.clock_rate /
                                           1'000'000'000u);
  return ahead ? ts + units : ts - units;
}

Result<size_t, RtcpWriteError> protect(RtpStream& stream, std::span<uint8_t> out, size_t length) {
  if (auto* session = std::get_if<SrtpSession>(&stream.srtp())) {
    // The session gets the whole buffer plus the clear length, so callers must have left the SRTCP
    // overhead free behind the packet.
    auto n = session->protect_rtcp(out, length);
    if (!n) {
      RtcpWriteError e = RtcpWriteError::of(WK::Srtp);
      e.srtp = n.error();
      return tl::unexpected(e);
    }
    return *n;
  }
  return length;
}

}  // namespace

std::string to_string(const RtcpReceiveOutcome& o) {
  switch (o.kind) {
    case OK::Accepted:
      return "accepted";
    case OK::Bye:
      return o.reason.empty() ? std::string("the far end said bye")
                              : fmt::format("the far end said bye: {}", o.reason);
    case OK::WrongSource:
      return "rtcp from an address this stream does not talk to";
    case OK::Malformed:
      return fmt::format("malformed rtcp: {}", to_string(o.rtcp));
    case OK::Srtp:
      return fmt::format("srtcp: {}", to_string(o.srtp));
    case OK::NotKeyed:
      return "the stream is still waiting for its srtp keys";
    case OK::FeedbackOnly:
      return "a reduced-size feedback packet";
  }
  return "unknown rtcp outcome";
}

Duration rtcp_interval(const RtcpTiming& t, double tmin, double random) {
  const double bw = t.rtcp_bandwidth;
  double n = 0;
  double c = 0;
  // While senders are at most a quarter of the members, they share 25% of the bandwidth and the
  // receivers 75%. With 2 members and 1 sender, 1 is above 0.5, so both share all of it.
  if (static_cast<double>(t.senders) <= static_cast<double>(t.members) * 0.25) {
    if (t.we_sent) {
      n = t.senders;
      c = 0.25 * bw;
    } else {
      // The counts are kept separately, so the guard stops the subtraction from wrapping.
      n = t.members > t.senders ? t.members - t.senders : 0;
      c = 0.75 * bw;
    }
  } else {
    n = t.members;
    c = bw;
  }
  // RTP/AVPF's lower minimum (RFC 4585 3.4) relies on the bandwidth to
  // space reports; with none known it would be an interval of 0, a report
  // on every poll, so the regular minimum holds instead.
  if (!(c > 0) && t.avpf) tmin = std::max(tmin, t.initial ? kAvpInitialMinimum : kAvpMinimum);
  // With n 2, an average of 100 bytes and 50 bytes per second, the result is 4 s, raised to a
  // minimum of 5 s where that applies. The random factor then runs from 0.5 to 1.5; a value that
  // is not finite leaves the interval unscaled.
  double interval = c > 0 ? std::max(n * t.avg_rtcp_size / c, tmin) : tmin;
  if (std::isfinite(random)) interval *= std::clamp(random, 0.0, 1.0) + 0.5;
  interval /= kRtcpCompensation;
  return duration_from_seconds(interval);
}

void rtcp_on_sent(RtcpTiming& t, Instant now, size_t size, double random) {
  // Each packet weighs one sixteenth: an average of 100 and a packet of 180 bytes give (1500 +
  // 180) / 16 = 105.
  t.avg_rtcp_size = (15 * t.avg_rtcp_size + static_cast<double>(std::min<size_t>(size, UINT32_MAX))) / 16;
  t.tp = now;
  // Has to be cleared, and the average updated, before rtcp_interval below, which reads both. The
  // random value is kept so that rtcp_deadline can work out the same interval again.
  t.initial = false;
  t.random = random;
  t.tn = now + rtcp_interval(t, t.avpf ? 0 : 5, random);
}

void StreamRtcp::update_average(RtcpTiming& t, size_t length) {
  // The same average as in rtcp_on_sent but without moving the timer, for received packets and for
  // feedback sent outside the regular schedule.
  t.avg_rtcp_size = (15 * t.avg_rtcp_size + static_cast<double>(std::min<size_t>(length, UINT32_MAX))) / 16;
}

void StreamRtcp::set_feedback(RtpStream& stream, const Negotiated& negotiated, Instant now, double random) {
  // A repeated agreement keeps the running slots, counters and trr.
  if (feedback_) {
    feedback_->update(negotiated);
    return;
  }
  RtcpTiming& t = stream.rtcp();
  // Must be set before the call below, since rtcp_interval picks its fallback minimum by it.
  t.avpf = true;
  const Duration interval = rtcp_interval(t, t.initial ? 1 : 0, random);
  // Before the first report the plain deadline is recomputed under the lower minimum of 1 s;
  // afterwards the existing one stays.
  if (t.initial) {
    t.tn = t.tp + interval;
    t.random = random;
  }
  feedback_ = std::make_unique<FeedbackState>(negotiated, now, interval);
}

RtpReceiveOutcome StreamRtcp::receive_rtp(RtpStream& stream, std::span<uint8_t> packet, const SocketAddress& source,
                                          Instant now, RtpHeader* header) {
  // The sequence number travels in the clear under SRTP too.
  const uint16_t sequence = packet.size() >= 4 ? load_be16(packet.data() + 2) : 0;
  // The sequence number is read before this call, which gets the packet as writable bytes. A
  // packet that is not accepted changes nothing in the feedback state.
  const RtpReceiveOutcome outcome = stream.receive_rtp(packet, source, now, header);
  if (outcome.kind != RtpReceiveOutcome::Kind::Accepted || !feedback_) return outcome;
  // The first packet of a source (new, adopted or restarted) leaves nothing
  // of the old sequence to ask for.
  if (stream.source().received == 1) feedback_->forget_source();
  // After forget_source this just sets the new highest number, so a restart is not mistaken for a
  // gap.
  feedback_->on_received(sequence, now);
  return outcome;
}

std::optional<Instant> StreamRtcp::rtcp_deadline(RtpStream& stream, Instant now) {
  if (feedback_) {
    // None means that a packet is due now. Early feedback is looked at before the regular slot,
    // and early_due carries that choice to poll_rtcp.
    if (feedback_->early_at && *feedback_->early_at <= now) {
      feedback_->early_due = true;
      return std::nullopt;
    }
    if (feedback_->next_regular <= now) {
      feedback_->early_due = false;
      return std::nullopt;
    }
    return feedback_->early_at ? std::min(feedback_->next_regular, *feedback_->early_at) : feedback_->next_regular;
  }
  RtcpTiming& t = stream.rtcp();
  // Timer reconsideration: the interval is computed again from the current member count with the
  // random value already drawn. If the session has grown, the result may lie after now, and the
  // report is put off to that time.
  const Duration interval = rtcp_interval(t, t.initial ? 2.5 : 5, t.random);
  // Remembered so that a later BYE can tell by how much the membership has shrunk.
  t.pmembers = t.members;
  const Instant next = t.tp + interval;
  if (next > now) {
    t.tn = next;
    return next;
  }
  return std::nullopt;
}

Instant StreamRtcp::next_deadline(const RtpStream& stream) const {
  // Reports the planned time without reconsidering it or touching early_due, so it can be called
  // at any point.
  if (!feedback_) return stream.rtcp().tn;
  return feedback_->early_at ? std::min(feedback_->next_regular, *feedback_->early_at) : feedback_->next_regular;
}

Result<RtcpPoll, RtcpWriteError> StreamRtcp::poll_rtcp(RtpStream& stream, std::span<uint8_t> out, Instant now,
                                                       uint64_t ntp_now, std::optional<CodecImpairment> impairment,
                                                       double random) {
  // Checked before any state moves, so a stream waiting for keys loses neither its slot nor its
  // pending NACKs.
  if (std::holds_alternative<SrtpAwaitingKeys>(stream.srtp())) return tl::unexpected(RtcpWriteError::of(WK::NotKeyed));
  RtcpTiming& timing = stream.rtcp();
  // The interval that follows this report, which ends the first-report
  // minimum; `initial` itself is cleared only once the report has left.
  RtcpTiming after = timing;
  after.initial = false;
  // Feeds the next feedback slot through on_regular. Without feedback the next time comes from
  // rtcp_on_sent instead.
  const Duration interval = rtcp_interval(after, timing.avpf ? 0 : 5, random);

  Choice choice = Choice::Regular;
  std::vector<NackItem> items;
  if (feedback_) {
    FeedbackState& f = *feedback_;
    if (f.early_due) {
      f.early_due = false;
      f.early_at.reset();
      items = f.take_nack_items();
      // Late packets may have filled the gaps since the early packet was planned. Nothing is sent
      // then, and the regular slot that schedule_early pushed back stays where it is.
      if (items.empty()) return RtcpPoll{0, next_deadline(stream)};
      f.counts.early_packets = sat_add(f.counts.early_packets, 1);
      // Leaving out the report needs both the agreement and an earlier compound packet, which
      // count_sent records in full_sent.
      choice = f.reduced_size && f.full_sent ? Choice::Reduced : Choice::Early;
    } else {
      // Advances the slot times, so it must run exactly once per regular slot. The missing list is
      // read before it is drained because it decides between FeedbackOnly and Suppress.
      switch (f.on_regular(!f.missing.empty(), interval, random)) {
        case RegularSlot::Full:
          items = f.take_nack_items();
          break;
        case RegularSlot::FeedbackOnly:
          choice = Choice::RegularNoXr;
          items = f.take_nack_items();
          break;
        case RegularSlot::Suppress:
          f.counts.suppressed = sat_add(f.counts.suppressed, 1);
          return RtcpPoll{0, next_deadline(stream)};
      }
    }
  }

  const uint32_t local = stream.send_state().local_ssrc;
  const std::optional<uint32_t> far = stream.source().ssrc;
  // A reduced-size packet carries no report, so the loss interval stays open for the next one.
  std::array<ReportBlock, kMaxBlocks> block{};
  size_t blocks = 0;
  if (far && choice != Choice::Reduced) {
    block[0] = report_block(stream, ntp_now);
    blocks = 1;
  }
  std::optional<XrPart> xr;
  // Voice metrics go with full regular reports; early and feedback-only packets leave them out.
  if (stream.xr_enabled() && choice == Choice::Regular) {
    if (auto metrics = quality_metrics(stream, impairment)) xr = XrPart{local, *metrics};
  }
  const SendState& send = stream.send_state();
  const std::span<const ReportBlock> block_span(block.data(), blocks);
  RtcpReport report{RrReport{local, block_span}, {}, xr, std::nullopt};
  // An SR is sent if media has left since the last regular report, otherwise the RR stays. now and
  // ntp_now must be the same moment, because the SR pairs its NTP time with the RTP timestamp
  // worked out for now.
  if (send.sent_since_report)
    report.report = SrReport{local, ntp_now, sender_timestamp(stream, now), send.packets_sent, send.octets_sent,
                             block_span};
  // The report borrows the CNAME item and chunk arrays, so both must live until it is written.
  const std::array<SdesItem, 1> cname{SdesItem{kSdesCname, stream.cname()}};
  const std::array<SdesChunk, 1> chunk{SdesChunk{local, cname}};
  report.sdes = chunk;

  const size_t overhead = srtcp_overhead_of(stream.srtp());
  const size_t nack = items.empty() ? 0 : generic_nack_length(items.size());
  // For an RR with one block, a 10-byte CNAME and one NACK item without XR this is 8 + 24 + 4 + 20
  // + 16 = 72 bytes, plus the SRTCP overhead.
  const size_t needed = (choice == Choice::Reduced ? 0 : rtcp_compound_length(report)) + nack + overhead;
  if (out.size() < needed) return tl::unexpected(RtcpWriteError::of(WK::BufferTooSmall, needed, out.size()));

  size_t length = 0;
  if (choice != Choice::Reduced) {
    // The check above makes the subtraction sound, and the space held back is where protect adds
    // its bytes.
    auto n = write_rtcp_compound(report, out.first(out.size() - overhead));
    if (!n) return tl::unexpected(n.error());
    length = *n;
  }
  if (!items.empty()) {
    // The NACK follows directly after the compound part, so one SRTCP packet protects both. In a
    // reduced-size packet length is still 0 and the NACK comes first.
    auto n = write_generic_nack(local, far.value_or(0), items, out.subspan(length, out.size() - overhead - length));
    if (!n) return tl::unexpected(n.error());
    length += *n;
  }
  auto sent = protect(stream, out, length);
  if (!sent) return tl::unexpected(sent.error());

  // Done only after protection succeeded, so that a failed attempt does not use up the pending SR.
  // An early or reduced packet changes just the average size, leaving tp, tn and initial to the
  // regular reports.
  if (choice == Choice::Regular || choice == Choice::RegularNoXr) {
    stream.send_state().sent_since_report = false;
    rtcp_on_sent(timing, now, *sent, random);
  } else {
    update_average(timing, *sent);
  }
  // The size and the counters follow the finished packet, so a write that fails is not counted as
  // sent.
  if (feedback_) feedback_->count_sent(choice == Choice::Reduced, items);
  return RtcpPoll{*sent, next_deadline(stream)};
}

Result<size_t, RtcpWriteError> StreamRtcp::write_bye(RtpStream& stream, std::span<uint8_t> out, Instant now,
                                                     std::string_view reason, double random) {
  if (std::holds_alternative<SrtpAwaitingKeys>(stream.srtp())) return tl::unexpected(RtcpWriteError::of(WK::NotKeyed));
  const uint32_t local = stream.send_state().local_ssrc;
  const std::array<SdesItem, 1> cname{SdesItem{kSdesCname, stream.cname()}};
  const std::array<SdesChunk, 1> chunk{SdesChunk{local, cname}};
  const std::array<uint32_t, 1> ssrcs{local};
  // The goodbye travels behind an RR without blocks, even if media was sent since the last report,
  // because a compound packet must begin with a report.
  const RtcpReport report{RrReport{local, {}}, chunk, std::nullopt, ByePart{ssrcs, reason}};
  const size_t overhead = srtcp_overhead_of(stream.srtp());
  // A reason over 255 bytes skips this check and is left for write_rtcp_compound to refuse.
  if (reason.size() <= kMaxSdesText) {
    const size_t needed = rtcp_compound_length(report) + overhead;
    if (out.size() < needed) return tl::unexpected(RtcpWriteError::of(WK::BufferTooSmall, needed, out.size()));
  }
  // With an overlong reason the buffer may be smaller than the overhead, so the minimum keeps the
  // subtraction from wrapping.
  auto n = write_rtcp_compound(report, out.first(out.size() - std::min(overhead, out.size())));
  if (!n) return tl::unexpected(n.error());
  auto sent = protect(stream, out, *n);
  if (!sent) return tl::unexpected(sent.error());

  RtcpTiming& t = stream.rtcp();
  // Up to 50 members, the BYE is booked like any other report.
  if (t.members < 51) {
    rtcp_on_sent(t, now, *sent, random);
  } else {
    // RFC 3550 6.3.7: a large session leaving starts its counts again.
    t.tp = now;
    t.pmembers = t.members = 1;
    t.senders = 0;
    t.we_sent = false;
    t.initial = true;
    t.avg_rtcp_size = static_cast<double>(*sent);
    t.random = random;
    const double c = 0.75 * t.rtcp_bandwidth;
    const double tmin = t.avpf && c > 0 ? 1 : kAvpInitialMinimum;
    // With one member and no sender, the interval is this packet's own size over the receivers'
    // 75% share: 300 bytes at 100 bytes per second give 300 / 75 = 4 s, above the 2.5 s minimum.
    // Without a known bandwidth the minimum stands alone, which also avoids dividing by zero.
    double interval = c > 0 ? std::max(static_cast<double>(*sent) / c, tmin) : tmin;
    if (std::isfinite(random)) interval *= std::clamp(random, 0.0, 1.0) + 0.5;
    t.tn = now + duration_from_seconds(interval / kRtcpCompensation);
  }
  // From here on take_packet counts an incoming BYE as one member more instead of one less.
  t.bye_sent = true;
  return *sent;
}

bool StreamRtcp::check_rtcp_source(RtpStream& stream, const SocketAddress& source) const {
  // remote_rtp() takes precedence over remote() when it is set. Only the IP is compared, since
  // RTCP may come from another port than RTP.
  const SocketAddress& expected = stream.remote_rtp() ? *stream.remote_rtp() : stream.remote();
  if (source.ip() != expected.ip()) return false;
  const auto& known = stream.remote_rtcp();
  // The first matching source is kept as the RTCP address. A different port on the same IP does
  // not replace it, but a change of the expected IP does.
  if (!known || known->ip() != expected.ip()) stream.set_remote_rtcp(source);
  return true;
}

// Out of line and never inlined, with the view taken by reference: while the
// parsed variant was a local of receive_rtcp, GCC 12 at -O2 (its scalar
// replacement of aggregates) built an RR's block span out of the BYE
// alternative's fields and read report blocks through a wild pointer. A
// variant whose address leaves the function is never split that way.
[[gnu::noinline]] void StreamRtcp::take_packet(const RtcpPacketView& view, RtpStream& stream, Instant now,
                                               uint64_t ntp_now, RtcpReceiveOutcome& result) {
  RtcpTiming& timing = stream.rtcp();
  const uint32_t local = stream.send_state().local_ssrc;
  const auto read_blocks = [&](ByteSpan blocks) {
    for (size_t i = 0; i < report_block_count(blocks); ++i) {
      const ReportBlock b = report_block_at(blocks, i);
      // Blocks about other sources say nothing about what this end sent.
      if (b.ssrc != local) continue;
      if (b.lsr != 0) {
        // Works in units of 1/65536 s: at 10 s, with an LSR of 8 s and a DLSR of 1.5 s, 655360 -
        // 524288 - 98304 = 32768, or 0.5 s. Unsigned arithmetic lets the 32-bit middle NTP value
        // wrap.
        uint32_t rtt = static_cast<uint32_t>(ntp_now >> 16) - b.lsr - b.dlsr;
        // Clocks read in whole milliseconds can put a round trip shorter than
        // one just below zero; it is none, not the 65536 s the wrap would give.
        if (static_cast<int32_t>(rtt) < 0) rtt = 0;
        stream.set_round_trip(
            Duration::from_parts(rtt >> 16, static_cast<uint64_t>(rtt & 0xFFFF) * 1'000'000'000u >> 16));
      } else {
        // An LSR of 0 means that the far end has no sender report from here to measure by, so an
        // older round trip is dropped rather than kept.
        stream.set_round_trip(std::nullopt);
      }
      const auto& previous = stream.remote_report();
      stream.set_remote_report(RemoteReport{b.fraction_lost, previous ? sat_add(previous->blocks, 1) : 1});
    }
  };
  if (const auto* sr = std::get_if<SrView>(&view)) {
    // Kept only for the source being received, since report_block later returns these middle 32
    // bits as LSR and the time since arrival as DLSR.
    if (stream.source().ssrc == sr->ssrc)
      stream.receive_statistics().last_sr = LastSenderReport{static_cast<uint32_t>(sr->ntp_timestamp >> 16), ntp_now};
    read_blocks(sr->blocks);
  } else if (const auto* rr = std::get_if<RrView>(&view)) {
    read_blocks(rr->blocks);
  } else if (const auto* bye = std::get_if<ByeView>(&view)) {
    bool ours = false;
    for (size_t at = 0; at + 4 <= bye->ssrcs.size(); at += 4) {
      const uint32_t ssrc = load_be32(bye->ssrcs.data() + at);
      // The far end may report under another SSRC than its media, so either one counts as its
      // goodbye.
      if (stream.source().ssrc == ssrc || stream.source().rtcp_ssrc == ssrc) ours = true;
    }
    if (!ours) return;
    result = RtcpReceiveOutcome::of(OK::Bye);
    result.reason.assign(as_text(bye->reason));
    // A repeated BYE still gives the Bye outcome and its reason, but must not lower the counts
    // twice.
    if (stream.bye_received()) return;
    stream.set_bye_received(true);
    if (timing.bye_sent) {
      // After this end's own BYE, members counts the goodbyes heard, which spaces this end's
      // remaining traffic.
      timing.members = sat_inc(timing.members);
    } else if (timing.members >= 2) {
      // RFC 3550 6.3.4 reverse reconsideration.
      timing.members -= 1;
      if (timing.members < timing.pmembers) {
        // From 4 members down to 3, r is 0.75: a deadline 8 s ahead moves to 6 s, and a last
        // report 4 s ago counts as 3 s ago. members was at least 2, so it stays above zero, and
        // pmembers, being larger, can be divided by.
        const double r = static_cast<double>(timing.members) / timing.pmembers;
        const double ahead = timing.tn > now ? static_cast<double>((timing.tn - now).as_nanos()) : 0;
        timing.tn = now + Duration::from_nanos(static_cast<uint64_t>(r * ahead));
        const double behind = static_cast<double>((now - timing.tp).as_nanos());
        timing.tp = now - Duration::from_nanos(static_cast<uint64_t>(r * behind));
        timing.pmembers = timing.members;
      }
    }
    if (stream.counted_sender() && timing.senders > 0) timing.senders -= 1;
  } else if (const auto* xr = std::get_if<XrView>(&view)) {
    // Metrics about another source are ignored. The stored block later supplies the far end's
    // system delay to quality_metrics.
    if (auto metrics = first_voip_metrics(xr->blocks); metrics && metrics->ssrc == local) remote_voip_metrics_ = *metrics;
  }
}

RtcpReceiveOutcome StreamRtcp::receive_rtcp(RtpStream& stream, std::span<uint8_t> datagram,
                                            const SocketAddress& source, Instant now, uint64_t ntp_now) {
  // Taken before decryption, so that the average counts the protected size, as it does for sent
  // packets.
  const size_t received_length = datagram.size();
  if (!std::holds_alternative<SrtpPlain>(stream.srtp())) {
    // Before any decryption work: only the far end's address may make us try.
    const SocketAddress& expected = stream.remote_rtp() ? *stream.remote_rtp() : stream.remote();
    const auto& known = stream.remote_rtcp();
    // Once an RTCP address with the expected IP is known, the port must match too; until then the
    // IP is enough. Plain streams skip this and rely on check_rtcp_source after validation.
    const bool ok = known && known->ip() == expected.ip() ? source == *known : source.ip() == expected.ip();
    if (!ok) return RtcpReceiveOutcome::of(OK::WrongSource);
  }
  if (std::holds_alternative<SrtpAwaitingKeys>(stream.srtp())) return RtcpReceiveOutcome::of(OK::NotKeyed);
  ByteSpan clear = datagram;
  if (auto* session = std::get_if<SrtpSession>(&stream.srtp())) {
    auto n = session->unprotect_rtcp(datagram);
    if (!n) {
      RtcpReceiveOutcome o = RtcpReceiveOutcome::of(OK::Srtp);
      o.srtp = n.error();
      return o;
    }
    // From here on just the decrypted length counts; the bytes behind it in the datagram are no
    // RTCP.
    clear = ByteSpan(datagram.data(), *n);
  }

  RtcpTiming& timing = stream.rtcp();
  if (feedback_) {
    // A failure here is not reported yet: it falls through to the compound check, which gives the
    // Malformed error.
    auto accepted = validate_rtcp(clear, feedback_->negotiated.reduced_size);
    if (accepted && *accepted == RtcpAcceptance::ReducedSize) {
      if (!check_rtcp_source(stream, source)) return RtcpReceiveOutcome::of(OK::WrongSource);
      update_average(timing, received_length);
      count_generic_nacks(stream.send_state().local_ssrc, clear, feedback_->counts.nacks_received,
                          feedback_->counts.packets_asked_for);
      // Returns before the member count and rtcp_ssrc are touched, because such a packet has no
      // leading SR or RR to take the sender from.
      return RtcpReceiveOutcome::of(OK::FeedbackOnly);
    }
  }
  if (auto ok = validate_rtcp_compound(clear); !ok) {
    RtcpReceiveOutcome o = RtcpReceiveOutcome::of(OK::Malformed);
    o.rtcp = ok.error();
    return o;
  }
  // Comes after validation because it may store the source as the RTCP address, which malformed
  // bytes must not bring about.
  if (!check_rtcp_source(stream, source)) return RtcpReceiveOutcome::of(OK::WrongSource);
  const uint32_t local = stream.send_state().local_ssrc;
  if (feedback_)
    count_generic_nacks(local, clear, feedback_->counts.nacks_received, feedback_->counts.packets_asked_for);
  update_average(timing, received_length);
  // The validated compound starts with an SR or RR: its sender is the far end's RTCP source.
  stream.source().rtcp_ssrc = load_be32(clear.data() + 4);
  // The far end joins the member count once, with its first valid compound packet.
  if (!stream.counted_member()) {
    timing.members = sat_inc(timing.members);
    stream.set_counted_member(true);
  }

  RtcpReceiveOutcome result = RtcpReceiveOutcome::of(OK::Accepted);
  RtcpPacketWalk walk(clear);
  // Packets are taken in wire order, so a report in front of a BYE still updates the round trip
  // and loss. A BYE replaces the Accepted result, and the packets after it are still read.
  while (auto item = walk.next()) {
    if (!*item) break;
    auto view = parse_rtcp_packet(**item);
    if (!view) break;
    take_packet(*view, stream, now, ntp_now, result);
  }
  return result;
}

std::optional<VoipMetricsBlock> StreamRtcp::quality_metrics(const RtpStream& stream,
                                                            std::optional<CodecImpairment> impairment) const {
  // Without a known source there is nothing to report on, and the SSRC below could not be
  // dereferenced.
  if (!stream.source().ssrc) return std::nullopt;
  const Playout& playout = stream.playout();
  const XrBookkeeping& x = playout.xr();
  const Quality q = playout.statistics();
  // Gathers the playout's loss counters and delays with the stream's clock rate and round trip
  // into one input; compute_voip_metrics does the reckoning.
  VoipMetricsInputs in;
  in.ssrc = *stream.source().ssrc;
  in.lost_run = x.lost_run;
  in.c11 = x.c11;
  in.c13 = x.c13;
  in.c14 = x.c14;
  in.c22 = x.c22;
  in.c23 = x.c23;
  in.c33 = x.c33;
  in.xr_lost = x.xr_lost;
  in.xr_discarded = x.xr_discarded;
  in.xr_expected = x.xr_expected;
  in.gmin = x.gmin;
  in.frame_duration = playout.frame_duration();
  in.clock_rate = stream.send_state().clock_rate;
  in.max_depth = playout.max_depth();
  in.round_trip = stream.round_trip();
  in.target_delay = q.target_delay;
  in.delay = q.delay;
  // Available only after the far end has sent metrics about this stream; otherwise the input keeps
  // its default.
  if (remote_voip_metrics_) in.remote_end_system_delay_ms = remote_voip_metrics_->end_system_delay_ms;
  return compute_voip_metrics(in, impairment);
}

}  // namespace tovrek::rtp
