/*
 * Checks what an agent reports about its candidate pairs and its relays. Nothing goes over a
 * network: the tests write pair states, valid entries, selections and outcomes straight into the
 * agent's record and then ask for the report. A pair's outcome comes from the one stored for its
 * id if there is one, and otherwise from the live pair, its valid entry and the component's
 * selection. Rows outlive their pairs, so a pair that has left the check list is still reported.
 * Relay status is worked out in a similar way from stored outcome, relay state and selection.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "tovrek-base/format.hpp"
#include "tovrek-nat/ice/full/agent.hpp"
#include "tovrek-nat/tests/ice_full/agent_access.hpp"
#include "tovrek-nat/tests/ice_full/agent_fixture.hpp"

namespace tovrek::nat {
namespace {

using test::add_local;
using test::addr;
using test::description;
using test::make_agent;
using test::remote;
using test::stream_of;
using PathK = PathOutcome::Kind;

const Instant report_t0 = Instant::from_millis(1000);

// One stream, one host candidate, three remote candidates: three pairs.
class PathReport : public ::testing::Test {
 protected:
  // The declaration order matters: s is initialised by a call that adds a stream to agent, so
  // agent must be constructed first.
  IceAgent agent = make_agent();
  size_t s = stream_of(agent, {{1, addr("10.0.0.1:5000")}});
  size_t host = 0;

  void SetUp() override {
    host = add_local(agent, s, 1, CandidateType::Host, "10.0.0.1:5000");
    // Gathering is marked as finished by hand, since no gathering runs in these tests.
    record(agent).gathering = GatheringState::Gathered;
    // The falling priorities 3000, 2000 and 1000 put the pairs in the order of their remotes. The
    // tests rely on this and use one number as remote index, check list index and report index.
    ASSERT_TRUE(agent.set_remote_description(
        s,
        description({remote("192.0.2.1:7000", 3000), remote("192.0.2.2:7000", 2000),
                     remote("192.0.2.3:7000", 1000, 1, "r1", CandidateType::ServerReflexive)}),
        report_t0));
    ASSERT_EQ(record(agent).check_list.size(), 3u);
  }

  // Keeps the outcomes alone, in report order. That order is unaffected when a pair leaves the
  // check list, so index 2 still means the third pair after it has been dropped.
  std::vector<PathOutcome> outcomes() const {
    std::vector<PathOutcome> out;
    for (const PairReport& r : agent.checked_pairs_report(s)) out.push_back(r.outcome);
    return out;
  }

  // The pair checked with remote r succeeds and gets a valid entry.
  size_t succeed(size_t r, uint64_t priority) {
    // The pair must still be in the check list, as the result of the lookup is used without a
    // test.
    const size_t n = *inside(agent).find_pair_index(s, host, r);
    IceAgentBuilder(agent).valid_pair(ValidPair{.stream = s, .local = host, .remote = r, .sending_local = host,
                                         .priority = priority, .pair = record(agent).check_list[n].id, .component = 1});
    // The valid entry has to be added before this line, which links the pair to the last index of
    // the valid list. The caller gets that index back and can use it as a selection.
    IceAgentBuilder(agent).pair_state(n, PairState::Succeeded).pair_valid(n, record(agent).valid_list.size() - 1);
    return *record(agent).check_list[n].valid;
  }
};

TEST_F(PathReport, EntriesCarryAddressesTypesAndPriorities) {
  std::vector<PairReport> report = agent.checked_pairs_report(s);
  ASSERT_EQ(report.size(), 3u);
  EXPECT_EQ(report[0], (PairReport{addr("10.0.0.1:5000"), addr("192.0.2.1:7000"), PathOutcome::of(PathK::Pending),
                                   record(agent).check_list[0].priority, 1, CandidateType::Host, CandidateType::Host}));
  EXPECT_EQ(report[2].remote_type, CandidateType::ServerReflexive);
  // The agent has stream 0 alone; an unknown stream gives an empty report, not an error.
  EXPECT_TRUE(agent.checked_pairs_report(1).empty());

  // A pair that is gone reports the priority its row kept.
  uint64_t kept = record(agent).path_report[2].priority;
  IceAgentBuilder(agent).drop_last_pair();
  // An ICE pair's priority depends in part on which side is controlling, so the change of role
  // alters the priorities in the check list but not those kept in the rows. A live pair therefore
  // reports a value that differs from its row's.
  agent.set_role(IceRole::Controlled);
  report = agent.checked_pairs_report(s);
  EXPECT_EQ(report[2].priority, kept);
  EXPECT_EQ(report[2].outcome, PathOutcome::of(PathK::Unchecked));
  EXPECT_EQ(report[0].priority, record(agent).check_list[0].priority);
  EXPECT_NE(report[0].priority, record(agent).path_report[0].priority);
}

TEST_F(PathReport, OutcomesWorkedOutFromThePairsAndTheSelection) {
  // A pair in progress is still pending. A failed pair without a stored outcome has no known
  // reason, so it is reported as unchecked.
  IceAgentBuilder(agent).pair_state(1, PairState::InProgress).pair_state(2, PairState::Failed);
  EXPECT_EQ(outcomes(), (std::vector{PathOutcome::of(PathK::Pending), PathOutcome::of(PathK::Pending),
                                     PathOutcome::of(PathK::Unchecked)}));

  // Succeeded with no selection to compare with.
  size_t middle = succeed(1, 500);
  EXPECT_EQ(outcomes()[1], PathOutcome::of(PathK::Succeeded));

  // The selected pair, one of lower priority and one of higher.
  succeed(2, 100);
  // The selected entry has priority 500. The pair with 900 ranks above it and is reported as
  // superseded, while the pair with 100 ranks below it and is outranked.
  succeed(0, 900);
  record(agent).streams[s].component(1)->selected = middle;
  EXPECT_EQ(outcomes(), (std::vector{PathOutcome::of(PathK::Superseded), PathOutcome::of(PathK::Selected),
                                     PathOutcome::of(PathK::Outranked)}));
}

// Outcomes are stored under the pair's id. The first one stays: after the refusal with 401,
// neither the later timeout nor the failed state changes what is reported.
TEST_F(PathReport, StoredOutcomesWinAndOnlyTheFirstIsKept) {
  uint32_t id = record(agent).check_list[0].id;
  inside(agent).store_outcome(id, PathOutcome::refused(401));
  inside(agent).store_outcome(id, PathOutcome::of(PathK::Unanswered));
  IceAgentBuilder(agent).pair_state(0, PairState::Failed);
  EXPECT_EQ(outcomes()[0], PathOutcome::refused(401));
  EXPECT_EQ(fmt::format("{}", outcomes()[0]), "refused with 401");

  uint32_t relayed = record(agent).check_list[1].id;
  inside(agent).store_outcome(relayed, PathOutcome::relay(TurnClientError::of(TurnClientError::Kind::Forbidden)));
  EXPECT_EQ(outcomes()[1].kind, PathK::RelayError);
  EXPECT_EQ(fmt::format("{}", outcomes()[1]), "relay error: refused by the server's administrator");

  // A pair removed by its component's selection keeps Superseded.
  uint32_t lost = record(agent).check_list[2].id;
  inside(agent).store_outcome(lost, PathOutcome::of(PathK::Superseded));
  IceAgentBuilder(agent).drop_last_pair();
  EXPECT_EQ(outcomes()[2], PathOutcome::of(PathK::Superseded));
}

TEST_F(PathReport, ASuccessAfterATimeoutIsReportedAsSuccess) {
  uint32_t id = record(agent).check_list[0].id;
  inside(agent).store_outcome(id, PathOutcome::of(PathK::Unanswered));
  EXPECT_EQ(outcomes()[0], PathOutcome::of(PathK::Unanswered));
  // The stored timeout must be cleared first. It would otherwise hide the success, because a
  // stored outcome wins over the state of the pair.
  inside(agent).clear_outcome(id);
  succeed(0, 100);
  EXPECT_EQ(outcomes()[0], PathOutcome::of(PathK::Succeeded));
}

TEST_F(PathReport, RowsAreLimitedTo200) {
  auto add_pair = [&](uint32_t id) {
    // The pair goes into the check list before its row is asked for, as an id that is not found
    // there gets no row.
    IceAgentBuilder(agent).pair(CandidatePair{.stream = s, .local = host, .remote = 0, .id = id});
    inside(agent).report_pair(id);
  };
  // The fixture's pairs have ids 0 to 2, so adding 3 to 199 brings the report to exactly 200 rows.
  for (uint32_t id = 3; id < 200; ++id) add_pair(id);
  ASSERT_EQ(record(agent).path_report.size(), 200u);
  // All pending: the oldest row goes.
  add_pair(1000);
  ASSERT_EQ(record(agent).path_report.size(), 200u);
  EXPECT_EQ(record(agent).path_report.front().pair, 1u);
  EXPECT_EQ(record(agent).path_report.back().pair, 1000u);
  // With a concluded row, that one goes instead.
  inside(agent).store_outcome(50, PathOutcome::of(PathK::Unanswered));
  add_pair(1001);
  EXPECT_EQ(record(agent).path_report.front().pair, 1u);
  EXPECT_TRUE(std::none_of(record(agent).path_report.begin(), record(agent).path_report.end(),
                           [](const PathReportRow& r) { return r.pair == 50; }));
  // An id the check list does not know adds nothing.
  inside(agent).report_pair(424242);
  EXPECT_EQ(record(agent).path_report.back().pair, 1001u);
}

TEST_F(PathReport, RowsWithStaleIndexesAreSkipped) {
  // The stream has three remote candidates, so index 99 points at nothing. The row is left out and
  // the other two are still reported.
  record(agent).path_report[1].remote = 99;
  EXPECT_EQ(agent.checked_pairs_report(s).size(), 2u);
}

// Sets up six relays by hand so that a single report covers pending, in use, allocated, released
// and refused.
TEST(RelaysReport, StatusFollowsOutcomeStateAndSelection) {
  IceAgent agent = make_agent();
  size_t s = stream_of(agent, {{1, addr("10.0.0.1:5000")}});
  add_local(agent, s, 1, CandidateType::Host, "10.0.0.1:5000");
  size_t used = add_local(agent, s, 1, CandidateType::Relayed, "198.51.100.1:4000", nullptr, 65533);
  size_t unused = add_local(agent, s, 1, CandidateType::Relayed, "198.51.100.2:4000", nullptr, 65532);
  record(agent).relays.resize(6);
  const RelayState states[] = {RelayState::Created, RelayState::Allocating, RelayState::Settled,
                               RelayState::Settled, RelayState::Released, RelayState::Settled};
  for (size_t n = 0; n < 6; ++n) {
    record(agent).relays[n].state = states[n];
    record(agent).relays[n].server = addr(fmt::format("192.0.2.{}:3478", n + 1).c_str());
  }
  record(agent).relays[2].candidate = used;
  // Relays 2 and 3 are both settled and have a candidate. What tells them apart is that the
  // selected valid entry sends from the candidate of relay 2.
  record(agent).relays[3].candidate = unused;
  auto quota = TurnClientError::of(TurnClientError::Kind::AllocationQuota);
  // Relay 5 is settled as well, but its stored outcome makes it refused and supplies the error
  // text.
  record(agent).relays[5].outcome = RelayOutcome{RelayOutcome::Kind::AllocationRefused, quota};
  IceAgentBuilder(agent).valid_pair(ValidPair{.stream = s, .local = used, .remote = 0, .sending_local = used});
  // The selection is an index into the valid list, and 0 is the entry just added.
  record(agent).streams[s].component(1)->selected = 0;

  std::vector<RelayReport> report = agent.relays_report();
  ASSERT_EQ(report.size(), 6u);
  EXPECT_EQ(report[0].status, RelayStatus::RelayPending);
  EXPECT_EQ(report[1].status, RelayStatus::RelayPending);
  EXPECT_EQ(report[2], (RelayReport{RelayStatus::RelayInUse, std::nullopt, addr("192.0.2.3:3478"),
                                    addr("198.51.100.1:4000")}));
  EXPECT_EQ(report[3].status, RelayStatus::RelayAllocated);
  EXPECT_EQ(report[4].status, RelayStatus::RelayReleased);
  EXPECT_FALSE(report[4].relayed);
  EXPECT_EQ(report[5].status, RelayStatus::RelayRefused);
  EXPECT_EQ(fmt::format("{}", *report[5].error), "this user is at the allocation quota");

  // A failed stream's selection does not keep its relay in use; an outcome
  // wins over any state.
  record(agent).streams[s].state = StreamState::Failed;
  // Relay 3 keeps its settled state and its candidate, yet the stored loss decides its status.
  record(agent).relays[3].outcome = RelayOutcome{RelayOutcome::Kind::AllocationLost,
                                         TurnClientError::of(TurnClientError::Kind::NoResponse)};
  report = agent.relays_report();
  EXPECT_EQ(report[2].status, RelayStatus::RelayAllocated);
  EXPECT_EQ(report[3].status, RelayStatus::RelayLost);
}

}  // namespace
}  // namespace tovrek::nat
