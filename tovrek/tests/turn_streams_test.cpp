// Bytes of a call's TURN connection: not taken where no agent relays over a
// stream; a framing error reaches the caller and ends the relay; a closed
// connection ends it too.
#include <string>

#include <gtest/gtest.h>

#include "testing/stun_answer.hpp"
#include "tovrek/engine/turn_streams.hpp"
#include "tovrek/tests/engine_fixture.hpp"
#include "tovrek/tests/turn_relay_fixture.hpp"

namespace tovrek::engine {
namespace {

using testing::kLocal;

// Feeds stream bytes and connection closes to the engine for a local socket and checks what
// becomes of the relay held by a call's ICE agent. The fixture first plants a call and its agent
// in the engine's tables, then, where a test needs it, moves in a relay already allocated over
// TCP. The agent must exist before the relay is handed over, and both use kLocal, the address by
// which the engine is given the bytes.
const SocketAddress kStreamServer = *SocketAddress::parse("198.51.100.9:3478");
// Keys both the call entry and its ICE plan, which have to agree.
constexpr uint32_t kRelayCall = 2;

class TurnStreamsTest : public testing::EngineTest {
 protected:
  // The call's agent prepared before its session, on kLocal.
  nat::IceAgent& pending_agent() {
    session::CallEntry entry;
    entry.media_address = kLocal;
    entry.ice = testing::our_ice();
    engine.media.media_calls.insert_or_assign(kRelayCall, entry);
    auto built = session::ice_agent_for_session(*entry.ice, kLocal, engine.media.media_entropy, now);
    EXPECT_TRUE(built);
    auto& full = std::get<session::SessionIce::Full>(built->value);
    // Taken before full.agent is moved from. The move passes on the pointer and not the agent
    // itself, so the reference stays good while the plan remains in the engine.
    nat::IceAgent& agent = *full.agent;
    engine.media.ice_plans.insert_or_assign(
        kRelayCall,
        session::IcePlan{session::IcePlan::Full{std::move(full.agent), std::move(full.generator), full.stream,
                                                nat::IceCredentials::make(entry.ice->ufrag, {}), std::nullopt}});
    return agent;
  }

  // A relay allocated over TCP by the stack, handed to the call's agent.
  void hand_stream_relay(nat::IceAgent& agent) {
    // The ASSERT lines here leave only this helper, so tests check HasFatalFailure before they go
    // on.
    auto handoff = testing::allocated_stream_relay(kStreamServer, kLocal, engine.media.media_entropy, now);
    ASSERT_TRUE(handoff);
    ASSERT_TRUE(agent.add_relay_shared(0, 1, kLocal, handoff->server, std::move(handoff->client), now));
  }

  // Reads the first relay alone. An empty report gives RelayPending, so a relay that was never
  // added cannot pass for one that is allocated or lost.
  nat::RelayStatus relay_status(const nat::IceAgent& agent) {
    const auto report = agent.relays_report();
    return report.empty() ? nat::RelayStatus::RelayPending : report[0].status;
  }
};

TEST_F(TurnStreamsTest, BytesWhereNoAgentRelaysOverAStreamAreNotTaken) {
  pending_agent();
  // A well-formed message, so NotTaken comes from the agent having no relay and not from bad
  // framing.
  const Bytes message = tovrek::testing::stun_answer(nat::StunTransaction().build_request(nat::TransactionId{3}),
                                                     nat::StunClass::SuccessResponse);
  auto got = engine.turn_stream_receive(kLocal, message, now);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, TurnStreamTaken::NotTaken);
}

TEST_F(TurnStreamsTest, FramingErrorIsReturnedAndEndsTheRelay) {
  nat::IceAgent& agent = pending_agent();
  hand_stream_relay(agent);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  EXPECT_EQ(relay_status(agent), nat::RelayStatus::RelayAllocated);
  const Bytes broken{0xff, 0x00, 0x00, 0x00};
  // The error goes to the caller, who holds the connection, while the relay is marked lost in the
  // same call.
  auto got = engine.turn_stream_receive(kLocal, broken, now);
  ASSERT_FALSE(got);
  EXPECT_EQ(nat::to_string(got.error()), "a frame starting with 0xff");
  EXPECT_EQ(relay_status(agent), nat::RelayStatus::RelayLost);
}

TEST_F(TurnStreamsTest, ClosedConnectionEndsTheRelaysOnIt) {
  nat::IceAgent& agent = pending_agent();
  hand_stream_relay(agent);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  // Closing an unrelated address first shows that the close is matched by local socket and does
  // not end every stream relay.
  engine.turn_stream_closed(*SocketAddress::parse("192.0.2.10:4010"), now);
  EXPECT_EQ(relay_status(agent), nat::RelayStatus::RelayAllocated) << "another socket's connection";
  engine.turn_stream_closed(kLocal, now);
  EXPECT_EQ(relay_status(agent), nat::RelayStatus::RelayLost);
}

}  // namespace
}  // namespace tovrek::engine
