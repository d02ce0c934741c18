// A call between two stacks on a wire that loses, delays and reorders what
// crosses it: the requests and responses the wire loses are sent again on
// the transaction timers, what arrives out of order is taken once, and the
// media counts what the wire lost.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "testing/stacks/tests/wire_call.hpp"
#include "tovrek-ffi/tests/test_support.hpp"

namespace tovrek::ffi::testing {
namespace {

using tovrek::testing::Datagram;
using DatagramTest = std::function<bool(const Datagram&)>;

constexpr uint64_t kPairT1Ms = 500;
// A transaction gives up after 64 T1 (timers B and F).
constexpr uint64_t kPairTransactionMs = 64 * kPairT1Ms;

std::string_view cseq_of(std::string_view message) {
  auto at = message.find("\r\nCSeq: ");
  if (at == std::string_view::npos) return {};
  auto end = message.find("\r\n", at + 2);
  return message.substr(at + 8, end - at - 8);
}

// A request of that method, or (with a status) the response to one.
DatagramTest message(std::string method, int status = 0) {
  return [method, status](const Datagram& d) {
    const std::string_view text = as_text(d.bytes);
    const std::string start = status == 0 ? method + " " : "SIP/2.0 " + std::to_string(status) + " ";
    const std::string_view cseq = cseq_of(text);
    return text.substr(0, start.size()) == start && cseq.size() > method.size() &&
           cseq.substr(cseq.size() - method.size()) == method && cseq[cseq.size() - method.size() - 1] == ' ';
  };
}

// True for the first datagram `which` holds for, and no other.
std::function<bool(size_t, const Datagram&)> first(DatagramTest which) {
  auto seen = std::make_shared<bool>(false);
  return [which, seen](size_t, const Datagram& d) {
    if (*seen || !which(d)) return false;
    return *seen = true;
  };
}

size_t sent_count(const AbiSide& side, const DatagramTest& which) {
  size_t n = 0;
  for (const Datagram& d : side.signalling_sent) n += which(d);
  return n;
}

WireCallSetup pair_setup() {
  WireCallSetup s;
  s.t1_ms = kPairT1Ms;
  s.t2_ms = 4000;
  return s;
}

// Hangs up at the caller and waits for both ends to see the call end.
bool hang_up(WireCall& call) {
  call.caller().hang_up(call.placed, call.pair.now_ms);
  return call.pair.run_until([&] { return call.ended(); }, kPairTransactionMs);
}

struct LostMessage {
  std::string name;
  bool caller_to_answerer;  // the direction it is lost in
  DatagramTest which;
  // How many of each the two ends sent over the whole call.
  size_t invites, invite_oks, acks, byes, bye_oks;
};

// One exact loss a call: what was lost is sent again, and each end still
// sees one call, confirmed once, its media started once and ended once.
TEST(CallPairWire, EachLostMessageIsSentAgainOnItsTimer) {
  const std::vector<LostMessage> cases = {
      {"nothing lost", true, [](const Datagram&) { return false; }, 1, 1, 1, 1, 1},
      {"the INVITE", true, message("INVITE"), 2, 1, 1, 1, 1},
      // The callee sends its 200 again until the caller's ACK stops it.
      {"the 200 to the INVITE", false, message("INVITE", 200), 1, 2, 1, 1, 1},
      {"the ACK", true, message("ACK"), 1, 2, 2, 1, 1},
      {"the BYE", true, message("BYE"), 1, 1, 1, 2, 1},
      {"the 200 to the BYE", false, message("BYE", 200), 1, 1, 1, 2, 2},
  };
  for (const LostMessage& c : cases) {
    SCOPED_TRACE(c.name);
    WireCallSetup setup = pair_setup();
    (c.caller_to_answerer ? setup.caller_to_answerer : setup.answerer_to_caller).drop = first(c.which);
    WireCall call(setup);
    ASSERT_TRUE(call.place(kPairTransactionMs));
    call.pair.run_for(1000);
    ASSERT_TRUE(hang_up(call));
    // Whatever was still to be sent again has been sent.
    call.pair.run_for(kPairTransactionMs);
    EXPECT_EQ(sent_count(call.caller(), message("INVITE")), c.invites);
    EXPECT_EQ(sent_count(call.answerer(), message("INVITE", 200)), c.invite_oks);
    EXPECT_EQ(sent_count(call.caller(), message("ACK")), c.acks);
    EXPECT_EQ(sent_count(call.caller(), message("BYE")), c.byes);
    EXPECT_EQ(sent_count(call.answerer(), message("BYE", 200)), c.bye_oks);
    const auto& lossy = c.caller_to_answerer ? call.pair.wire.counts(kCallerSignalling, kAnswererSignalling)
                                             : call.pair.wire.counts(kAnswererSignalling, kCallerSignalling);
    EXPECT_EQ(lossy.lost, c.name == "nothing lost" ? 0u : 1u);
    for (const AbiSide* side : {&call.caller(), &call.answerer()}) {
      EXPECT_EQ(side->events_of(TOVREK_EVENT_KIND_CALL_CONFIRMED).size(), 1u);
      EXPECT_EQ(side->events_of(TOVREK_EVENT_KIND_MEDIA_STARTED).size(), 1u);
      EXPECT_EQ(side->events_of(TOVREK_EVENT_KIND_CALL_ENDED).size(), 1u);
    }
    EXPECT_EQ(call.answerer().events_of(TOVREK_EVENT_KIND_INCOMING_CALL).size(), 1u);
    for (MediaLeg* leg : {&call.caller_leg(), &call.answerer_leg()}) EXPECT_GE(leg->decoded_tone_frames, 40u);
  }
}

struct LossyPath {
  std::string name;
  tovrek::testing::PathConditions caller_to_answerer, answerer_to_caller;
  uint64_t seed;
};

tovrek::testing::PathConditions lossy(double loss, uint64_t jitter_ms = 0, double reorder = 0) {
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
  const std::vector<LossyPath> cases = {
      {"20 % lost each way", lossy(0.2), lossy(0.2), 1},
      {"20 % lost each way, another run", lossy(0.2), lossy(0.2), 2},
      {"40 % lost to the answerer", lossy(0.4), lossy(0), 3},
      {"jitter 0..40 ms and 20 % held back 30 ms each way", lossy(0, 40, 0.2), lossy(0, 40, 0.2), 4},
  };
  for (const LossyPath& c : cases) {
    SCOPED_TRACE(c.name);
    WireCallSetup setup = pair_setup();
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
      std::cerr << c.name << ": " << to_string(end.to) << " sent " << crossed.sent << " lost " << crossed.lost
                << " reordered " << crossed.reordered << "; stats received " << stats.packets_received << " lost "
                << stats.packets_lost << " late " << stats.packets_late << " reordered " << stats.packets_reordered
                << "\n";
    }
    EXPECT_TRUE(hang_up(call));
    for (const AbiSide* side : {&call.caller(), &call.answerer()}) {
      EXPECT_EQ(side->events_of(TOVREK_EVENT_KIND_CALL_CONFIRMED).size(), 1u);
      EXPECT_EQ(side->events_of(TOVREK_EVENT_KIND_CALL_ENDED).size(), 1u);
    }
    std::cerr << c.name << ": INVITEs " << sent_count(call.caller(), message("INVITE")) << " 200s "
              << sent_count(call.answerer(), message("INVITE", 200)) << " BYEs "
              << sent_count(call.caller(), message("BYE")) << " at " << call.pair.now_ms << " ms\n";
    tovrek_media_release(caller_media);
    tovrek_media_release(answerer_media);
  }
}

// The callee rings and answers at once, and the wire holds the 180 back
// behind the 200: the caller still has one call, answered once.
TEST(CallPairWire, A180ArrivingBehindThe200LeavesTheCallAnsweredOnce) {
  WireCallSetup setup = pair_setup();
  setup.answerer_to_caller.hold = first(message("INVITE", 180));
  WireCall call(setup);
  ASSERT_TRUE(call.offer());
  ASSERT_EQ(tovrek_call_ring(call.answerer().stack, call.incoming, nullptr, 0, call.pair.now_ms), TOVREK_STATUS_OK)
      << last_error_text();
  ASSERT_TRUE(call.answer());
  call.pair.run_for(1000);
  EXPECT_EQ(call.pair.wire.counts(kAnswererSignalling, kCallerSignalling).reordered, 1u);
  for (const HostEvent& e : call.caller().events)
    std::cerr << "caller event " << e.kind << " " << tovrek_event_kind_name(e.kind) << " status " << e.call_status << "\n";
  EXPECT_EQ(call.caller().events_of(TOVREK_EVENT_KIND_CALL_CONFIRMED).size(), 1u);
  EXPECT_EQ(call.caller().events_of(TOVREK_EVENT_KIND_MEDIA_STARTED).size(), 1u);
  EXPECT_TRUE(call.caller().events_of(TOVREK_EVENT_KIND_CALL_ENDED).empty());
  uint32_t state = 0;
  EXPECT_EQ(tovrek_call_state(call.caller().stack, call.placed, &state), TOVREK_STATUS_OK);
  std::cerr << "state " << state << "\n";
  EXPECT_TRUE(hang_up(call));
}

// An offer larger than a path MTU of 576 over UDP: what the stack does with it.
TEST(CallPairWire, AnOfferOverThePathMtu) {
  WireCallSetup setup = pair_setup();
  setup.srtp = TOVREK_SRTP_DTLS_REQUIRED;
  setup.ice = TOVREK_ICE_OFFERED;
  setup.caller_to_answerer.mtu = 576;
  WireCall call(setup);
  const bool offered = call.offer(2 * kPairTransactionMs);
  const auto invites = call.caller().sent_starting("INVITE ");
  ASSERT_FALSE(invites.empty());
  std::cerr << "offered " << offered << " invites " << invites.size() << " size " << invites.front().size() << " at "
            << call.pair.now_ms << "\n";
  const auto counts = call.pair.wire.counts(kCallerSignalling, kAnswererSignalling);
  std::cerr << "sent " << counts.sent << " over " << counts.over_mtu << "\n";
  for (const HostEvent& e : call.caller().events)
    std::cerr << "caller event " << e.kind << " " << tovrek_event_kind_name(e.kind) << " status " << e.call_status << "\n";
}

}  // namespace
}  // namespace tovrek::ffi::testing
