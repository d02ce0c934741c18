// A call between two stacks on a wire that loses, delays and reorders what
// crosses it: the requests and responses the wire loses are sent again on
// the transaction timers, what arrives out of order is taken once, and the
// media counts what the wire lost.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tovrek-ffi/tests/support/wire_call.hpp"
#include "tovrek-ffi/tests/support/test_support.hpp"

namespace tovrek::ffi::testing {
namespace {

using tovrek::testing::Datagram;
using WireDatagramTest = std::function<bool(const Datagram&)>;

constexpr uint64_t kPairT1Ms = 500;
// A transaction gives up after 64 T1 (timers B and F).
constexpr uint64_t kPairTransactionMs = 64 * kPairT1Ms;

std::string_view wire_cseq_of(std::string_view text) {
  auto at = text.find("\r\nCSeq: ");
  if (at == std::string_view::npos) return {};
  auto end = text.find("\r\n", at + 2);
  return text.substr(at + 8, end - at - 8);
}

// A request of that method, or (with a status) the response to one.
WireDatagramTest wire_message(std::string method, int status = 0) {
  return [method, status](const Datagram& d) {
    const std::string_view text = as_text(d.bytes);
    const std::string start = status == 0 ? method + " " : "SIP/2.0 " + std::to_string(status) + " ";
    const std::string_view cseq = wire_cseq_of(text);
    return text.substr(0, start.size()) == start && cseq.size() > method.size() &&
           cseq.substr(cseq.size() - method.size()) == method && cseq[cseq.size() - method.size() - 1] == ' ';
  };
}

// True for the first datagram `which` holds for, and no other.
std::function<bool(size_t, const Datagram&)> wire_first(WireDatagramTest which) {
  auto seen = std::make_shared<bool>(false);
  return [which, seen](size_t, const Datagram& d) {
    if (*seen || !which(d)) return false;
    return *seen = true;
  };
}

size_t wire_sent_count(const AbiSide& side, const WireDatagramTest& which) {
  size_t n = 0;
  for (const Datagram& d : side.signalling_sent) n += which(d);
  return n;
}

WireCallSetup wire_pair_setup() {
  WireCallSetup s;
  s.t1_ms = kPairT1Ms;
  s.t2_ms = 4000;
  return s;
}

// Hangs up at the caller and waits for both ends to see the call end.
bool wire_hang_up(WireCall& call) {
  call.caller().hang_up(call.placed, call.pair.now_ms);
  return call.pair.run_until([&] { return call.ended(); }, kPairTransactionMs);
}

struct WireLostMessage {
  std::string name;
  bool caller_to_answerer;  // the direction it is lost in
  WireDatagramTest which;
  // How many of each the two ends sent over the whole call.
  size_t invites, invite_oks, acks, byes, bye_oks;
};

// One exact loss a call: what was lost is sent again, and each end still
// sees one call, confirmed once, its media started once and ended once.
TEST(CallPairWire, EachLostMessageIsSentAgainOnItsTimer) {
  const std::vector<WireLostMessage> cases = {
      {"nothing lost", true, [](const Datagram&) { return false; }, 1, 1, 1, 1, 1},
      {"the INVITE", true, wire_message("INVITE"), 2, 1, 1, 1, 1},
      // The callee sends its 200 again until the caller's ACK stops it.
      {"the 200 to the INVITE", false, wire_message("INVITE", 200), 1, 2, 1, 1, 1},
      {"the ACK", true, wire_message("ACK"), 1, 2, 2, 1, 1},
      {"the BYE", true, wire_message("BYE"), 1, 1, 1, 2, 1},
      {"the 200 to the BYE", false, wire_message("BYE", 200), 1, 1, 1, 2, 2},
  };
  for (const WireLostMessage& c : cases) {
    SCOPED_TRACE(c.name);
    WireCallSetup setup = wire_pair_setup();
    (c.caller_to_answerer ? setup.caller_to_answerer : setup.answerer_to_caller).drop = wire_first(c.which);
    WireCall call(setup);
    ASSERT_TRUE(call.place(kPairTransactionMs));
    call.pair.run_for(1000);
    ASSERT_TRUE(wire_hang_up(call));
    // Whatever was still to be sent again has been sent.
    call.pair.run_for(kPairTransactionMs);
    EXPECT_EQ(wire_sent_count(call.caller(), wire_message("INVITE")), c.invites);
    EXPECT_EQ(wire_sent_count(call.answerer(), wire_message("INVITE", 200)), c.invite_oks);
    EXPECT_EQ(wire_sent_count(call.caller(), wire_message("ACK")), c.acks);
    EXPECT_EQ(wire_sent_count(call.caller(), wire_message("BYE")), c.byes);
    EXPECT_EQ(wire_sent_count(call.answerer(), wire_message("BYE", 200)), c.bye_oks);
    const auto& wire_lossy = c.caller_to_answerer ? call.pair.wire.counts(kCallerSignalling, kAnswererSignalling)
                                             : call.pair.wire.counts(kAnswererSignalling, kCallerSignalling);
    EXPECT_EQ(wire_lossy.lost, c.name == "nothing lost" ? 0u : 1u);
    for (const AbiSide* side : {&call.caller(), &call.answerer()}) {
      EXPECT_EQ(side->events_of(TOVREK_EVENT_KIND_CALL_CONFIRMED).size(), 1u);
      EXPECT_EQ(side->events_of(TOVREK_EVENT_KIND_MEDIA_STARTED).size(), 1u);
      EXPECT_EQ(side->events_of(TOVREK_EVENT_KIND_CALL_ENDED).size(), 1u);
    }
    EXPECT_EQ(call.answerer().events_of(TOVREK_EVENT_KIND_INCOMING_CALL).size(), 1u);
    for (MediaLeg* leg : {&call.caller_leg(), &call.answerer_leg()}) EXPECT_GE(leg->decoded_tone_frames, 40u);
  }
}

struct WireLossyPath {
  std::string name;
  tovrek::testing::PathConditions caller_to_answerer, answerer_to_caller;
  uint64_t seed;
};

tovrek::testing::PathConditions wire_lossy(double loss, uint64_t jitter_ms = 0, double reorder = 0) {
  tovrek::testing::PathConditions c;
  c.loss = loss;
  c.jitter_ms = jitter_ms;
  c.reorder = reorder;
  return c;
}

// Random loss and reordering each way: the call is set up, both ends hear
// the tone, it is torn down, all within the transactions' limits; and each
// end's statistics count the RTP the wire lost on its way in.
TEST(CallPairWire, UnderLossAndReorderingTheCallIsSetUpHeardAndTornDown) {
  const std::vector<WireLossyPath> cases = {
      {"20 % lost each way", wire_lossy(0.2), wire_lossy(0.2), 1},
      {"20 % lost each way, another run", wire_lossy(0.2), wire_lossy(0.2), 2},
      {"40 % lost to the answerer", wire_lossy(0.4), wire_lossy(0), 3},
      {"jitter 0..40 ms and 20 % held back 30 ms each way", wire_lossy(0, 40, 0.2), wire_lossy(0, 40, 0.2), 4},
  };
  size_t retransmitted = 0;
  for (const WireLossyPath& c : cases) {
    SCOPED_TRACE(c.name);
    WireCallSetup setup = wire_pair_setup();
    setup.caller_to_answerer = c.caller_to_answerer;
    setup.answerer_to_caller = c.answerer_to_caller;
    setup.seed = c.seed;
    WireCall call(setup);
    ASSERT_TRUE(call.place(kPairTransactionMs)) << "at " << call.pair.now_ms << " ms";
    const TovrekHandle caller_media = call.caller().media_handle(call.placed);
    const TovrekHandle answerer_media = call.answerer().media_handle(call.incoming);
    call.pair.run_for(2000);
    for (MediaLeg* leg : {&call.caller_leg(), &call.answerer_leg()}) EXPECT_GE(leg->decoded_tone_frames, 40u);
    struct End {
      TovrekHandle media;
      SocketAddress from, to;
    };
    for (const End& end : {End{answerer_media, kCallerMedia, kAnswererMedia}, End{caller_media, kAnswererMedia, kCallerMedia}}) {
      TovrekStreamStats stats{};
      stats.size = sizeof stats;
      EXPECT_EQ(tovrek_media_statistics(end.media, call.pair.now_ms, &stats), TOVREK_STATUS_OK) << last_error_text();
      const auto crossed = call.pair.wire.counts(end.from, end.to);
      SCOPED_TRACE("into " + to_string(end.to) + ": sent " + std::to_string(crossed.sent) + ", delivered " +
                   std::to_string(crossed.delivered) + ", lost " +
                   std::to_string(crossed.lost) + "; received " + std::to_string(stats.packets_received) + ", lost " +
                   std::to_string(stats.packets_lost) + ", late " + std::to_string(stats.packets_late));
      // Every packet the wire delivered was received, or came too late for
      // the playout point (what else crossed to the media port: RTCP); every
      // one it lost is a lost one here, but for
      // the last few, not yet due at the playout point; one held back past
      // that point is lost and late.
      EXPECT_LE(stats.packets_received + stats.packets_late, crossed.delivered);
      EXPECT_GE(stats.packets_received + stats.packets_late + 3, crossed.delivered);
      EXPECT_LE(stats.packets_lost, crossed.lost + stats.packets_late);
      EXPECT_LE(crossed.lost, stats.packets_lost + 4);
      if (crossed.reordered > 0) {
        EXPECT_GT(stats.packets_reordered + stats.packets_late, 0u);
      }
    }
    EXPECT_TRUE(wire_hang_up(call));
    for (const AbiSide* side : {&call.caller(), &call.answerer()}) {
      EXPECT_EQ(side->events_of(TOVREK_EVENT_KIND_CALL_CONFIRMED).size(), 1u);
      EXPECT_EQ(side->events_of(TOVREK_EVENT_KIND_CALL_ENDED).size(), 1u);
    }
    // Within the transaction limits every request was answered.
    EXPECT_LE(wire_sent_count(call.caller(), wire_message("INVITE")), 7u);
    EXPECT_LE(wire_sent_count(call.caller(), wire_message("BYE")), 11u);
    retransmitted += wire_sent_count(call.caller(), wire_message("INVITE")) - 1;
    retransmitted += wire_sent_count(call.answerer(), wire_message("INVITE", 200)) - 1;
    retransmitted += wire_sent_count(call.caller(), wire_message("BYE")) - 1;
    tovrek_media_release(caller_media);
    tovrek_media_release(answerer_media);
  }
  // The seeds lose requests and responses as well as media.
  EXPECT_GT(retransmitted, 0u);
}

// The callee rings and answers at once, and the wire holds the 180 back
// behind the 200: the caller still has one call, answered once.
TEST(CallPairWire, A180ArrivingBehindThe200LeavesTheCallAnsweredOnce) {
  WireCallSetup setup = wire_pair_setup();
  setup.answerer_to_caller.hold = wire_first(wire_message("INVITE", 180));
  WireCall call(setup);
  ASSERT_TRUE(call.offer());
  ASSERT_EQ(tovrek_call_ring(call.answerer().stack, call.incoming, nullptr, 0, call.pair.now_ms), TOVREK_STATUS_OK)
      << last_error_text();
  ASSERT_TRUE(call.answer());
  call.pair.run_for(1000);
  EXPECT_EQ(call.pair.wire.counts(kAnswererSignalling, kCallerSignalling).reordered, 1u);
  EXPECT_EQ(wire_sent_count(call.answerer(), wire_message("INVITE", 180)), 1u);
  EXPECT_EQ(call.caller().events_of(TOVREK_EVENT_KIND_CALL_CONFIRMED).size(), 1u);
  // The late 180 is absorbed: no progress is reported after the answer.
  for (const HostEvent& e : call.caller().events_of(TOVREK_EVENT_KIND_CALL_PROGRESS)) EXPECT_NE(e.call_status, 180u);
  EXPECT_EQ(call.caller().events_of(TOVREK_EVENT_KIND_MEDIA_STARTED).size(), 1u);
  EXPECT_TRUE(call.caller().events_of(TOVREK_EVENT_KIND_CALL_ENDED).empty());
  uint32_t state = 0;
  EXPECT_EQ(tovrek_call_state(call.caller().stack, call.placed, &state), TOVREK_STATUS_OK);
  EXPECT_EQ(state, TOVREK_CALL_STATE_CONFIRMED);
  EXPECT_TRUE(wire_hang_up(call));
}

// An offer larger than a path MTU of 576 over UDP (DTLS fingerprint and ICE
// candidates): the stack sends it over UDP all the same, the wire drops
// every copy, and the INVITE's transaction gives up after 64 T1: seven
// copies (timer A doubling from T1), the call ended as unreachable.
TEST(CallPairWire, AnOfferOverThePathMtuIsSentUntilTheTransactionGivesUp) {
  WireCallSetup setup = wire_pair_setup();
  setup.srtp = TOVREK_SRTP_DTLS_REQUIRED;
  setup.ice = TOVREK_ICE_OFFERED;
  setup.caller_to_answerer.mtu = 576;
  WireCall call(setup);
  EXPECT_FALSE(call.offer(2 * kPairTransactionMs));
  const auto invites = call.caller().sent_starting("INVITE ");
  ASSERT_EQ(invites.size(), 7u);
  EXPECT_GT(invites.front().size() + 28, 576u);
  const auto counts = call.pair.wire.counts(kCallerSignalling, kAnswererSignalling);
  EXPECT_EQ(counts.over_mtu, 7u);
  EXPECT_EQ(counts.delivered, counts.sent - 7);
  EXPECT_TRUE(call.answerer().events_of(TOVREK_EVENT_KIND_INCOMING_CALL).empty());
  const auto ended = call.caller().events_of(TOVREK_EVENT_KIND_CALL_ENDED);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].end_reason, TOVREK_CALL_END_REASON_UNREACHABLE);
  EXPECT_EQ(ended[0].call_status, 0u);
}

}  // namespace
}  // namespace tovrek::ffi::testing
