// The farewell poll, the statistics the host reads, and the two events the
// poll step builds here.
#include <array>
#include <string>

#include <gtest/gtest.h>

#include "testing/stack_internals.hpp"
#include "tovrek-ffi/events/event_conversion.hpp"
#include "tovrek-ffi/events/poll_event_builders.hpp"
#include "tovrek-ffi/events/stream_stats.hpp"
#include "tovrek-ffi/tests/support/stack_fixture.hpp"
#include "tovrek-ua/agent/agent.hpp"
#include "tovrek/engine/engine.hpp"

using tovrek::stack::StackInternals;

namespace tovrek::ffi {
namespace {

using testing::last_error_text;

// The two array sizes are the smallest the farewell poll accepts; the buffer test below shows 1499
// and 63 refused. The packet points into this object's own arrays, so a copy would still write
// into the original's buffers.
struct FarewellBuffers {
  std::array<uint8_t, 1500> data{};
  std::array<char, 64> destination{};
  TovrekMediaPacket packet{};
  FarewellBuffers() {
    packet.size = sizeof packet;
    packet.data = data.data();
    packet.capacity = data.size();
    packet.destination = destination.data();
    packet.destination_capacity = destination.size();
  }
};

class FarewellPollTest : public testing::StackFixture {
 protected:
  // Puts a farewell straight into the engine's list, with no call behind it. The call number is
  // the engine's own, not a host handle, and the destination is the same for each one queued.
  void queue(uint32_t call, Bytes packet) {
    StackInternals::engine(stack->inner().stack).farewells.datagrams.push_back(
        engine::Farewell{call, std::move(packet), *SocketAddress::parse("198.51.100.7:40001")});
  }
  // A poll's round through its conversion, the queued farewells into the ring.
  void end_poll() {
    // The entries and the unclaimed count are local and thrown away: what a test sees afterwards
    // is what the conversion left in the stack itself. The conversion borrows both, so they are
    // declared ahead of it, and finish() comes once the stack has handed over its events.
    std::vector<OutboxEntry> entries;
    uint64_t unclaimed = 0;
    EventConversion conversion(handle, stack->inner(), entries, unclaimed);
    stack->inner().stack.poll_events(Instant{}, conversion);
    conversion.finish();
  }
};

// One farewell more than the 256 that can wait. The first one queued is the one lost, so reading
// starts at 1 and the rest come out in the order they went in.
TEST_F(FarewellPollTest, HandsOutInOrderThenNothing) {
  // The first two bytes carry the number, low byte first, because one byte can't tell 0 from 256:
  // 256 is stored as 0x00, 0x01 and read back below as 0 | (1 << 8).
  for (uint32_t i = 0; i < 257; ++i) queue(i, Bytes{uint8_t(i), uint8_t(i >> 8), 0x81, 0xCB});
  end_poll();
  TovrekCounters counters{};
  counters.size = sizeof counters;
  ASSERT_EQ(tovrek_stack_counters(handle, &counters), TOVREK_STATUS_OK);
  EXPECT_EQ(counters.farewells_dropped, 1u);
  EXPECT_NE(state_text().find("farewells dropped 1, farewells waiting 256"), std::string::npos);

  FarewellBuffers b;
  TovrekHandle call = TOVREK_HANDLE_NONE;
  for (uint32_t i = 1; i < 257; ++i) {
    ASSERT_EQ(tovrek_stack_poll_farewell(handle, &call, &b.packet), TOVREK_STATUS_OK) << last_error_text();
    ASSERT_EQ(b.packet.len, 4u);
    EXPECT_EQ(b.data[0] | (b.data[1] << 8), int(i));
    EXPECT_EQ(std::string(b.destination.data(), b.packet.destination_len), "198.51.100.7:40001");
    // The length leaves the terminator out: the address has 18 characters, so the NUL is looked
    // for at index 18.
    EXPECT_EQ(b.destination[b.packet.destination_len], '\0');
    EXPECT_EQ(b.packet.protocol, TOVREK_TRANSPORT_UDP);
    // The host gets a handle, not the engine's number, so the stack's own call table is asked
    // which handle stands for call i.
    EXPECT_EQ(call, *stack->inner().calls.handle_for(i, "x"));
  }
  // A value no farewell leaves here, so that the UDP expected below must have been written by the
  // empty poll and not left over from the last packet. The call variable likewise still holds the
  // last handle and has to be reset to none.
  b.packet.protocol = 9;
  ASSERT_EQ(tovrek_stack_poll_farewell(handle, &call, &b.packet), TOVREK_STATUS_OK);
  // Having nothing to hand out is not an error: the status is OK, and a zero length is how the
  // host knows to stop asking.
  EXPECT_EQ(b.packet.len, 0u);
  EXPECT_EQ(b.packet.destination_len, 0u);
  EXPECT_EQ(b.packet.protocol, TOVREK_TRANSPORT_UDP);
  EXPECT_EQ(call, TOVREK_HANDLE_NONE);
}

TEST_F(FarewellPollTest, BuffersAreCheckedBeforeTheHandle) {
  struct Case {
    const char* name;
    bool null_data;
    size_t capacity;
    size_t destination_capacity;
    const char* message;
  };
  // Each row breaks one rule and keeps the others. The null row offers 2000 bytes, more than
  // enough, so the null pointer alone causes the refusal; the message still reports the stated
  // capacity.
  const Case cases[] = {
      {"short packet buffer", false, 1499, 64, "a packet buffer is at least 1500 bytes and there is room for 1499"},
      {"null packet buffer", true, 2000, 64, "a packet buffer is at least 1500 bytes and there is room for 2000"},
      {"short address buffer", false, 1500, 63, "an address buffer is at least 64 bytes and there is room for 63"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FarewellBuffers b;
    if (c.null_data) b.packet.data = nullptr;
    b.packet.capacity = c.capacity;
    b.packet.destination_capacity = c.destination_capacity;
    // A marker that must survive: a refused poll leaves the caller's handle variable as it was.
    TovrekHandle call = 5;
    // Not a handle at all: the buffers are refused first.
    EXPECT_EQ(tovrek_stack_poll_farewell(0xFFFF, &call, &b.packet), TOVREK_STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(last_error_text(), c.message);
    EXPECT_EQ(call, 5u);
  }
  FarewellBuffers b;
  // Buffers and handle are good here, which leaves the null out_call as the one thing to refuse.
  EXPECT_EQ(tovrek_stack_poll_farewell(handle, nullptr, &b.packet), TOVREK_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error_text(), "out_call is null");
}

TEST_F(FarewellPollTest, APacketWithNoRoomStaysFirstAndADestinationIsOptional) {
  // Bigger than the 1500-byte minimum, so a buffer can satisfy the general size check and still be
  // too small for this packet.
  queue(1, Bytes(1600, 0x80));
  queue(2, Bytes{0x81, 0xCB, 0, 1});
  end_poll();
  std::array<uint8_t, 1500> small{};
  TovrekMediaPacket packet{};
  // Destination and its capacity stay null and zero. That means the host doesn't want the address,
  // unlike a buffer that is given but is too short, which is refused.
  packet.size = sizeof packet;
  packet.data = small.data();
  packet.capacity = small.size();
  TovrekHandle call = TOVREK_HANDLE_NONE;
  EXPECT_EQ(tovrek_stack_poll_farewell(handle, &call, &packet), TOVREK_STATUS_BUFFER_TOO_SMALL);
  // The failed poll took nothing off the ring, so the host can come back with a larger buffer and
  // lose neither this packet nor its place in the order.
  EXPECT_EQ(stack->inner().event_state.farewells.waiting(), 2u);

  std::vector<uint8_t> big(2000);
  packet.data = big.data();
  packet.capacity = big.size();
  ASSERT_EQ(tovrek_stack_poll_farewell(handle, &call, &packet), TOVREK_STATUS_OK) << last_error_text();
  EXPECT_EQ(packet.len, 1600u);
  // With no destination buffer the length is zero too, although the farewell does have an address.
  EXPECT_EQ(packet.destination_len, 0u);
  EXPECT_EQ(call, *stack->inner().calls.handle_for(1, "x"));
  ASSERT_EQ(tovrek_stack_poll_farewell(handle, &call, &packet), TOVREK_STATUS_OK);
  EXPECT_EQ(packet.len, 4u);
}

// Only the loss rate is set and the rest stays at its defaults, so a change in the suffering flag
// can come from nothing else.
session::StreamStatistics stats_with_loss(float loss) {
  session::StreamStatistics s;
  s.quality.loss_rate = loss;
  return s;
}

// The limit is inclusive: exactly 0.05 already counts as suffering, and 0.0499 does not. The rate
// itself is passed on unrounded.
TEST(FillStreamStats, SufferingStartsAtFivePercentLoss) {
  EXPECT_EQ(fill_stream_stats(stats_with_loss(0.05f)).suffering, 1u);
  EXPECT_EQ(fill_stream_stats(stats_with_loss(0.0499f)).suffering, 0u);
  EXPECT_EQ(fill_stream_stats(stats_with_loss(0.05f)).loss_rate, 0.05f);
}

// The nine counters get different values, so two fields swapped in the conversion can't cancel out
// and pass.
TEST(FillStreamStats, CopiesCountersDelaysAndTheVoipReport) {
  session::StreamStatistics s;
  s.codec = session::Codec::L16Wideband;
  s.round_trip = Duration::from_micros(12345);
  s.quality.received = 100;
  s.quality.lost = 3;
  s.quality.discarded_late = 4;
  s.quality.discarded_overflow = 5;
  s.quality.duplicates = 6;
  s.quality.reordered = 7;
  s.quality.shrunk = 8;
  s.quality.stretched = 9;
  s.quality.underruns = 10;
  s.quality.delay = Duration::from_millis(60);
  s.quality.target_delay = Duration::from_millis(40);
  // Nanoseconds are cut down to whole microseconds, not rounded: 2,500,999 ns becomes 2500, where
  // rounding would give 2501.
  s.quality.jitter = Duration::from_nanos(2'500'999);
  s.silent_for = Duration::from_millis(1999);
  s.trr_interval = Duration::from_millis(5000);
  s.feedback.nacks_sent = 2;
  s.feedback.suppressed = 1;
  // The conversational MOS and gmin are not set here, so the checks on them below show what a
  // block's untouched fields turn into.
  rtp::VoipMetricsBlock xr;
  xr.loss_rate = 12;
  xr.burst_duration_ms = 40;
  xr.jb_abs_max_ms = 200;
  xr.r_factor = 127;
  xr.mos_lq = 41;
  s.voip_metrics = xr;
  TovrekStreamStats got = fill_stream_stats(s);
  // The size is written out as a number, not as sizeof, so a change to the struct's layout that
  // alters its size fails here before it can surprise a host.
  EXPECT_EQ(got.size, 328u);
  EXPECT_EQ(got.codec, TOVREK_CODEC_L16_16000);
  EXPECT_EQ(got.has_round_trip, 1u);
  EXPECT_EQ(got.round_trip_us, 12345u);
  EXPECT_EQ((std::array<uint64_t, 9>{got.packets_received, got.packets_lost, got.packets_late, got.packets_overflowed,
                                     got.packets_duplicated, got.packets_reordered, got.frames_shrunk,
                                     got.frames_stretched, got.frames_underrun}),
            (std::array<uint64_t, 9>{100, 3, 4, 5, 6, 7, 8, 9, 10}));
  EXPECT_EQ(got.delay_us, 60000u);
  EXPECT_EQ(got.target_delay_us, 40000u);
  EXPECT_EQ(got.jitter_us, 2500u);
  EXPECT_EQ(got.silent_for_ms, 1999u);
  EXPECT_EQ(got.feedback, 1u);
  EXPECT_EQ(got.trr_interval_ms, 5000u);
  EXPECT_EQ(got.nacks_sent, 2u);
  EXPECT_EQ(got.feedback_suppressed, 1u);
  // An R factor of 127 is "unavailable"; the report itself is at hand.
  EXPECT_EQ(got.has_voip_metrics, 1u);
  // Each metric has its own flag beside the one for the whole report. An unavailable R factor
  // reads as 0 with its flag down, while the MOS next to it is still given.
  EXPECT_EQ(got.has_voip_r_factor, 0u);
  EXPECT_EQ(got.voip_r_factor, 0u);
  EXPECT_EQ(got.has_voip_mos_lq, 1u);
  EXPECT_EQ(got.voip_mos_lq_x10, 41u);
  EXPECT_EQ(got.has_voip_mos_cq, 0u);
  EXPECT_EQ(got.voip_loss_rate_256, 12u);
  // The report counts in milliseconds and the host's struct in microseconds, so 40 becomes 40,000
  // and the 200 below becomes 200,000.
  EXPECT_EQ(got.voip_burst_duration_us, 40000u);
  EXPECT_EQ(got.voip_jitter_buffer_abs_max_us, 200000u);
  EXPECT_EQ(got.voip_gmin, 16u);

  // Without a report the fields are zero, gmin included; the 16 above appears only when there is a
  // block.
  session::StreamStatistics bare;
  TovrekStreamStats none = fill_stream_stats(bare);
  EXPECT_EQ(none.has_voip_metrics, 0u);
  EXPECT_EQ(none.voip_gmin, 0u);
  EXPECT_EQ(none.has_round_trip, 0u);
  EXPECT_EQ(none.feedback, 0u);
}

// Null and empty text look the same through this helper, so where null matters the tests compare
// the pointer itself.
std::string_view builder_text(const char* p, size_t n) { return p ? std::string_view(p, n) : std::string_view{}; }

TEST(PollEventBuilders, RelayFailureWithoutAnAnswer) {
  engine::RelayOutcome failed{engine::RelayOutcome::Failed{
      *SocketAddress::parse("192.0.2.10:30000"), nat::TurnClientError::of(nat::TurnClientError::Kind::NoResponse)}};
  // The entry is kept in a named variable because the event's text pointers are read after the
  // call and are good only while their entry lives.
  OutboxEntry entry = nat_relay_event(77, failed);
  const TovrekEvent& e = entry.event;
  EXPECT_EQ(e.size, 384u);
  EXPECT_EQ(e.stack, 77u);
  EXPECT_EQ(e.kind, TOVREK_EVENT_KIND_NAT_RELAY);
  EXPECT_EQ(e.payload.relay.outcome, TOVREK_NAT_RELAY_FAILED);
  // No server answered, so there is no error code to pass on and the code is 0; the reason text
  // still says what went wrong.
  EXPECT_EQ(e.payload.relay.code, 0u);
  EXPECT_EQ(builder_text(e.payload.relay.local, e.payload.relay.local_len), "192.0.2.10:30000");
  EXPECT_EQ(e.payload.relay.relayed, nullptr);
  EXPECT_EQ(e.payload.relay.relayed_len, 0u);
  EXPECT_EQ(builder_text(e.payload.relay.reason, e.payload.relay.reason_len),
            to_string(nat::TurnClientError::of(nat::TurnClientError::Kind::NoResponse)));

  engine::RelayOutcome refused{engine::RelayOutcome::Failed{*SocketAddress::parse("192.0.2.10:30000"),
                                                           nat::TurnClientError::error_response(508)}};
  // The entry is a temporary here, which is fine for a number read within the same expression but
  // would not be for one of the text pointers.
  EXPECT_EQ(nat_relay_event(77, refused).event.payload.relay.code, 508u);

  engine::RelayOutcome allocated{engine::RelayOutcome::Allocated{*SocketAddress::parse("192.0.2.10:30000"),
                                                                *SocketAddress::parse("203.0.113.5:49152"),
                                                                *SocketAddress::parse("198.51.100.1:30000")}};
  OutboxEntry ok = nat_relay_event(77, allocated);
  const TovrekNatRelayEvent& r = ok.event.payload.relay;
  EXPECT_EQ(r.outcome, TOVREK_NAT_RELAY_ALLOCATED);
  EXPECT_EQ(builder_text(r.relayed, r.relayed_len), "203.0.113.5:49152");
  EXPECT_EQ(builder_text(r.mapped, r.mapped_len), "198.51.100.1:30000");
  EXPECT_EQ(r.reason_len, 0u);
}

// The previous server is optional: a change names it, and with std::nullopt the event carries a
// null pointer. An IPv6 server keeps its square brackets in the text.
TEST(PollEventBuilders, StunServerChangedAndAllFailed) {
  OutboxEntry changed = stun_server_event(5, TOVREK_STUN_SERVER_STATE_CHANGED, *SocketAddress::parse("192.0.2.2:3478"),
                                          *SocketAddress::parse("192.0.2.1:3478"));
  const TovrekStunServerEvent& s = changed.event.payload.stun_server;
  EXPECT_EQ(changed.event.kind, TOVREK_EVENT_KIND_STUN_SERVER);
  EXPECT_EQ(s.state, TOVREK_STUN_SERVER_STATE_CHANGED);
  EXPECT_EQ(builder_text(s.server, s.server_len), "192.0.2.2:3478");
  EXPECT_EQ(builder_text(s.previous, s.previous_len), "192.0.2.1:3478");
  OutboxEntry failed =
      stun_server_event(5, TOVREK_STUN_SERVER_STATE_ALL_FAILED, *SocketAddress::parse("[2001:db8::3]:3478"), std::nullopt);
  EXPECT_EQ(builder_text(failed.event.payload.stun_server.server, failed.event.payload.stun_server.server_len),
            "[2001:db8::3]:3478");
  EXPECT_EQ(failed.event.payload.stun_server.previous, nullptr);
}

}  // namespace
}  // namespace tovrek::ffi

namespace tovrek::ffi {
namespace {

// What the host copied of each event while its callback ran.
struct DeliveredEvent {
  // Strings are owned copies, because the event's pointers must not be used once the callback has
  // returned.
  uint32_t kind = 0;
  TovrekHandle call = TOVREK_HANDLE_NONE;
  std::string message;
  std::string text;  // the kind's main text
  uint64_t packets_sent = 0;
};

void copy_delivered_event(const TovrekEvent* e, void* user_data) {
  auto* got = static_cast<std::vector<DeliveredEvent>*>(user_data);
  DeliveredEvent d;
  d.kind = e->kind;
  d.call = e->call;
  if (e->message) d.message.assign(reinterpret_cast<const char*>(e->message), e->message_len);
  // A null pointer leaves the text empty instead of being handed to assign.
  auto take = [&](const char* p, size_t n) {
    if (p) d.text.assign(p, n);
  };
  switch (e->kind) {
    case TOVREK_EVENT_KIND_INCOMING_CALL:
      take(e->payload.call.from_uri, e->payload.call.from_uri_len);
      break;
    case TOVREK_EVENT_KIND_LOCATED:
      take(e->payload.locate.targets, e->payload.locate.targets_len);
      break;
    case TOVREK_EVENT_KIND_MEDIA_STATISTICS:
      d.packets_sent = e->payload.media.statistics->packets_sent;
      break;
    case TOVREK_EVENT_KIND_TEXT_RECEIVED:
      take(e->payload.text.text, e->payload.text.text_len);
      break;
    default:
      // Kinds without a main text, such as "started" and "call ended", are still recorded, with
      // their kind, call and message.
      break;
  }
  got->push_back(std::move(d));
}

class PollDeliveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TovrekStackConfig config = testing::stack_test_config(copy_delivered_event, &got);
    ASSERT_EQ(tovrek_stack_create(&config, &handle), TOVREK_STATUS_OK) << last_error_text();
    // The shared pointer lets a test reach inside the stack that the handle names, to queue events
    // and look at its tables.
    stack = *api_stacks().lookup(handle);
  }
  void TearDown() override { tovrek_stack_destroy(handle); }
  TovrekPollResult poll(uint64_t now_ms) {
    TovrekPollResult result{};
    result.size = sizeof result;
    // EXPECT and not ASSERT, since a fatal assertion returns without a value and so can't be used
    // in a function that has a result.
    EXPECT_EQ(tovrek_stack_poll(handle, now_ms, &result), TOVREK_STATUS_OK) << last_error_text();
    return result;
  }

  std::vector<DeliveredEvent> got;
  TovrekHandle handle = TOVREK_HANDLE_NONE;
  std::shared_ptr<ApiStack> stack;
};

// Every entry is released right after its callback; under AddressSanitizer
// a text, message or snapshot read there that outlived its entry shows.
TEST_F(PollDeliveryTest, AgentAndMediaEventsReachTheCallbackWithTheirTexts) {
  // The INVITE has no From header, so the "sip:c" expected later can only have come from the call
  // identity and not from parsing the message.
  std::string invite_text =
      "INVITE sip:bob@b.example SIP/2.0\r\nVia: SIP/2.0/UDP h;branch=z9hG4bK1\r\nCSeq: 1 INVITE\r\n"
      "Content-Length: 0\r\n\r\n";
  std::vector<core::HeaderSpan> index;
  // Only the queued events hold the message.
  auto invite = std::make_optional(core::RawMessage::to_shared(
      *core::RawMessage::parse(as_bytes(invite_text), index, false, core::MessageLimits::written())));
  ua::CallIdentity identity;
  identity.from_uri = Bytes{'s', 'i', 'p', ':', 'c'};
  ua::Agent& agent = StackInternals::agent(stack->inner().stack);
  agent.push_event(ua::event::IncomingCall{11, std::nullopt, *invite, identity});
  agent.push_event(ua::event::Located{0, {*SocketAddress::parse("192.0.2.1:5060")}});
  // This one has no event for the host, so it adds to the unclaimed count and the callback is not
  // run for it.
  agent.push_event(ua::event::Overloaded{1});
  session::StreamStatistics stats;
  stats.packets_sent = 9;
  StackInternals::engine(stack->inner().stack)
      .media.media_events.push_back({11, session::MediaEvent{session::MediaEvent::Ended{stats}}});
  StackInternals::engine(stack->inner().stack).media.media_events.push_back(
      {11, session::MediaEvent{session::MediaEvent::TextReceived{"ok", 0}}});
  agent.push_event(ua::event::CallEnded{11, ua::CallEndReason::RemoteHangup, std::nullopt, std::nullopt, *invite, {}});
  // Drops the test's own share of the message. If the events did not keep it alive themselves, the
  // callback would read freed memory.
  invite.reset();

  TovrekPollResult result = poll(10);
  EXPECT_EQ(result.events_unclaimed, 1u);
  // Six events were queued, four by the agent and two by the media side. One goes unclaimed, which
  // leaves five, and "started" makes six.
  ASSERT_EQ(got.size(), 6u);  // started, then the five claimed
  EXPECT_EQ(got[0].kind, TOVREK_EVENT_KIND_STARTED);
  // The media side's queued events come before the agent's.
  EXPECT_EQ(got[1].kind, TOVREK_EVENT_KIND_MEDIA_STATISTICS);
  EXPECT_EQ(got[1].packets_sent, 9u);
  EXPECT_EQ(got[2].kind, TOVREK_EVENT_KIND_TEXT_RECEIVED);
  EXPECT_EQ(got[2].text, "ok");
  EXPECT_EQ(got[3].kind, TOVREK_EVENT_KIND_INCOMING_CALL);
  EXPECT_EQ(got[3].text, "sip:c");
  EXPECT_EQ(got[3].message, invite_text);
  EXPECT_EQ(got[4].kind, TOVREK_EVENT_KIND_LOCATED);
  EXPECT_EQ(got[4].text, "192.0.2.1:5060");
  EXPECT_EQ(got[5].kind, TOVREK_EVENT_KIND_CALL_ENDED);
  EXPECT_EQ(got[5].message, invite_text);
  // Every event of the call carried one handle, gone from the next poll.
  EXPECT_EQ(got[1].call, got[3].call);
  EXPECT_EQ(got[5].call, got[3].call);
  // The call ended within this same poll, yet its events all had the handle; by the time the poll
  // returns, the handle and the stored identity are both gone, so ended calls don't pile up.
  EXPECT_FALSE(stack->inner().calls.lookup(got[3].call));
  EXPECT_TRUE(stack->inner().event_state.call_identities.empty());
}

}  // namespace
}  // namespace tovrek::ffi
