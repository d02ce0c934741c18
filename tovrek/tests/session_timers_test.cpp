// A call's media deadline and timer step: RTCP only once a path exists, the
// stall watchdog, the ICE agent's transaction ids; and the path report's rows.
#include "tovrek/session/session_timers.hpp"
#include "tovrek/tests/pipeline_fixture.hpp"

namespace tovrek::engine::testing {

using session::Direction;
using session::MediaEvent;
using session::MediaSession;
using session::SessionIce;

namespace {

class SessionTimersTest : public PipelineTest {
 protected:
  // Drains the session's whole event queue and keeps only the Stalled events, so events of other
  // kinds are dropped too. A second call returns just what was queued since the first, which lets
  // a test check each poll_step on its own.
  std::vector<MediaEvent> stalls() {
    std::vector<MediaEvent> out;
    while (auto e = media_session().events.pop())
      if (std::holds_alternative<MediaEvent::Stalled>(e->value)) out.push_back(std::move(*e));
    return out;
  }
};

TEST_F(SessionTimersTest, StalledExactlyWhenTheSilenceReachesItsLimit) {
  struct Case {
    const char* what;
    std::optional<Duration> stall_after;
    Direction direction;
    bool watched;
  };
  const Duration limit = Duration::from_millis(100);
  const std::vector<Case> cases{
      {"receiving", limit, Direction::SendRecv, true},
      {"receive only", limit, Direction::RecvOnly, true},
      {"send only", limit, Direction::SendOnly, false},
      {"inactive", limit, Direction::Inactive, false},
      {"no watchdog", std::nullopt, Direction::SendRecv, false},
  };
  for (const Case& c : cases) {
    tables.media_sessions.clear();
    // The limit goes on the entry before start(), so that the session of each case begins with it.
    entry.stall_after = c.stall_after;
    MediaSession& s = start("0");
    s.negotiated.direction = c.direction;
    // No packet ever arrives here, so the silence runs from created_at and reaches 100 ms exactly
    // at due. One nanosecond earlier must still report nothing.
    const Instant due = created_at + limit;
    // Compared as a bool because an unwatched session may still have another deadline, such as
    // RTCP's. Those cases only require that it is not the watchdog's.
    EXPECT_EQ(s.next_deadline() == due, c.watched) << c.what;
    s.poll_step(due - Duration::from_nanos(1));
    EXPECT_TRUE(stalls().empty()) << c.what;
    s.poll_step(due);
    const auto stalled = stalls();
    // Fatal on a mismatch, since stalled[0] is read below.
    ASSERT_EQ(stalled.size(), c.watched ? 1u : 0u) << c.what;
    if (!c.watched) continue;
    EXPECT_EQ(std::get<MediaEvent::Stalled>(stalled[0].value).silent_for, limit) << c.what;
    EXPECT_NE(s.next_deadline(), due) << c.what << ": once stalled the watchdog is quiet";
    // A second full limit of silence, 200 ms in all, must not raise a second event.
    s.poll_step(due + limit);
    EXPECT_TRUE(stalls().empty()) << c.what;
  }
}

// The limit is 3 s and watch_from lies at 2 s. At 4 s only 2 s count and nothing is reported; at 5
// s the 3 s are reached. The event still gives 5 s as silent_for, the silence since created_at,
// not since watch_from.
TEST_F(SessionTimersTest, G729InDiscontinuousTransmissionCountsFromWatchFrom) {
  entry.stall_after = Duration::from_secs(3);
  MediaSession& s = start("18");
  // Fatal, because std::get on the codec state in the next line throws if another codec was
  // chosen.
  ASSERT_EQ(s.codec.codec(), session::Codec::G729);
  std::get<session::G729CodecState>(s.codec.state()).codec->decoder.previous_frame_active = 0;  // comfort noise last
  s.timers.watch_from = created_at + Duration::from_secs(2);
  s.poll_step(created_at + Duration::from_secs(4));
  EXPECT_TRUE(stalls().empty()) << "watch_from is only two seconds ago";
  s.poll_step(created_at + Duration::from_secs(5));
  const auto stalled = stalls();
  ASSERT_EQ(stalled.size(), 1u);
  EXPECT_EQ(std::get<MediaEvent::Stalled>(stalled[0].value).silent_for, Duration::from_secs(5));
}

TEST_F(SessionTimersTest, NoRtcpDeadlineBeforeIceSelectsAPath) {
  MediaSession& plain = start("0");
  // The RTCP deadline is on a clock that begins at zero with the session, so its offset is added
  // to started_at to compare it with the engine's clock.
  EXPECT_EQ(plain.next_deadline(), plain.timers.started_at + plain.rtcp.next_deadline(plain.rtp).since_origin());

  tables.media_sessions.clear();
  entry.profile.ice_policy = session::IcePolicy::Offered;
  // The plan's agent is kept as a raw pointer and read again after start(), so the session must
  // take over this same object and not a copy.
  nat::IceAgent* agent = prepare_plan();
  ASSERT_NE(agent, nullptr);
  MediaSession& with_ice = start("0", "a=rtcp-mux\r\n" + std::string(kPeerIce));
  ASSERT_TRUE(std::holds_alternative<SessionIce::Full>(with_ice.ice.value));
  ASSERT_TRUE(agent->poll_timeout());
  // Equality with the agent's own timeout shows that no RTCP deadline has been mixed in while the
  // path is still being chosen.
  EXPECT_EQ(with_ice.next_deadline(), agent->poll_timeout());
}

TEST_F(SessionTimersTest, NothingScheduledMeansNoDeadline) {
  MediaSession& s = start("0");
  // Turned off after the start. With RTCP gone and no stall limit set in this test, no timer is
  // left to give a deadline.
  s.negotiated.rtcp = core::sdp::RtcpPlan{core::sdp::RtcpPlan::Off{}};
  EXPECT_EQ(s.next_deadline(), std::nullopt);
}

TEST_F(SessionTimersTest, FiveTransactionIdsComeFromThreeDraws) {
  MediaSession& s = start("0");
  auto created = session::ice_agent_create(our_ice(), kLocal, std::nullopt, created_at);
  ASSERT_TRUE(created);
  auto agent = std::make_unique<nat::IceAgent>(std::move(created->agent));
  // Fills the agent's store until exactly five places are free. The loop index in the first byte
  // keeps these ids distinct.
  for (uint8_t i = 0; agent->transaction_id_room() > 5; ++i) agent->push_transaction_id(nat::TransactionId{i, 1});
  const std::array<uint8_t, 32> generator_seed{9};
  // Only created->agent was moved from above, so created->stream can still be read.
  s.ice.value = SessionIce::Full{std::move(agent), crypto::Entropy(generator_seed), created->stream};
  s.poll_step(created_at);
  const auto& full = std::get<SessionIce::Full>(s.ice.value);
  // A counter of 3 for five new ids means that one draw must serve more than one id.
  EXPECT_EQ(full.generator.counter(), 3u);
  EXPECT_EQ(full.agent->transaction_id_room(), 0u);
}

TEST_F(SessionTimersTest, PathRowsOutcomes) {
  EXPECT_TRUE(session::path_candidates_body(start("0")).empty()) << "no ICE, no rows";

  using PK = nat::PathOutcome::Kind;
  // Pins the row numbers. Pairs and relays share one numbering: 2 is pending and 0 is the one in
  // use in both tables.
  const std::vector<std::pair<PK, uint16_t>> pairs{
      {PK::Pending, 2}, {PK::Succeeded, 1}, {PK::Selected, 0}, {PK::Refused, 6}, {PK::Unchecked, 10}};
  for (const auto& [kind, row] : pairs) EXPECT_EQ(session::path_pair_outcome(nat::PathOutcome::of(kind)), row);

  using RS = nat::RelayStatus;
  const std::vector<std::pair<RS, uint16_t>> relays{{RS::RelayPending, 2}, {RS::RelayAllocated, 11},
                                                    {RS::RelayInUse, 0},   {RS::RelayReleased, 12},
                                                    {RS::RelayRefused, 9}, {RS::RelayLost, 13}};
  for (const auto& [status, row] : relays) EXPECT_EQ(session::path_relay_outcome(status), row);
}

}  // namespace
}  // namespace tovrek::engine::testing
