/*
 * Exercises how the agent turns local and remote candidates into a prioritised check list, and how
 * checks that arrive early are held, replayed or refused. Most tests put local candidates straight
 * into the agent's record, mark gathering as over and then supply a remote description, which
 * forms the pairs at once. They read the results from the same record: the list, the rows of the
 * path report, the triggered queues and the held checks. Pairs are referred to by id where the
 * list may change, since sorting and pruning move positions. The fixture for early checks builds
 * on the one for the list.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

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

const Instant list_t0 = Instant::from_millis(1000);
// Weight of the smaller priority in the pair formula, which puts it above anything the larger one
// adds.
constexpr uint64_t k32 = uint64_t{1} << 32;

// With G the controlling side's priority and D the controlled side's, the result is 2^32 × min(G,
// D) + 2 × max(G, D), plus 1 if G > D. Swapping only the role in the second case makes the larger
// value D, so the final 1 disappears. Both agents thus compute the same number for a pair.
TEST(PairPriority, FollowsTheControllingSidesCandidate) {
  struct Case {
    IceRole role;
    uint32_t local, remote;
    uint64_t expected;
  };
  for (Case c : {Case{IceRole::Controlling, 2130706431, 1694498815, k32 * 1694498815 + 2 * uint64_t{2130706431} + 1},
                 Case{IceRole::Controlled, 2130706431, 1694498815, k32 * 1694498815 + 2 * uint64_t{2130706431}},
                 Case{IceRole::Controlled, 1694498815, 2130706431, k32 * 1694498815 + 2 * uint64_t{2130706431} + 1},
                 Case{IceRole::Controlling, 5, 5, k32 * 5 + 10},
                 // Priorities above 2^31 - 1 count as 2^31 - 1.
                 Case{IceRole::Controlling, 100, 0xFFFFFFFF, k32 * 100 + 2 * uint64_t{0x7FFFFFFF}},
                 Case{IceRole::Controlling, 0xFFFFFFFF, 100, k32 * 100 + 2 * uint64_t{0x7FFFFFFF} + 1},
                 Case{IceRole::Controlling, 0x80000000, 0x7FFFFFFF, k32 * 0x7FFFFFFF + 2 * uint64_t{0x7FFFFFFF}}})
    EXPECT_EQ(pair_priority(c.role, c.local, c.remote), c.expected) << c.local << " " << c.remote;
}

// One stream on 10.0.0.1 with gathering over; candidates are put in directly.
class CheckList : public ::testing::Test {
 protected:
  // Must be declared before `s`, whose initializer already uses the agent; members are initialized
  // in declaration order.
  IceAgent agent = make_agent();
  size_t s = stream_of(agent, {{1, addr("10.0.0.1:5000")}, {2, addr("10.0.0.1:5001")}});

  // Skips real gathering. In this state a remote description forms the list immediately; in the
  // Gathering state it would only be stored.
  void SetUp() override { record(agent).gathering = GatheringState::Gathered; }

  // Streams are added before gathering; the record is rewound for it.
  size_t later_stream(IceAgent& a, const char* address) {
    // The old state is put back afterwards, so streams added late see the same gathering state as
    // the first one.
    GatheringState was = record(a).gathering;
    record(a).gathering = GatheringState::NotStarted;
    size_t st = stream_of(a, {{1, addr(address)}});
    record(a).gathering = was;
    return st;
  }

  // An ASSERT inside a helper returns from the helper only, so a refused description is recorded
  // as a failure while the calling test runs on.
  void describe(size_t stream, std::vector<SdpCandidate> candidates) {
    ASSERT_TRUE(agent.set_remote_description(stream, description(std::move(candidates)), list_t0));
  }
};

TEST_F(CheckList, ServerReflexiveCandidatePairsThroughItsBase) {
  size_t host = add_local(agent, s, 1, CandidateType::Host, "10.0.0.1:5000");
  add_local(agent, s, 1, CandidateType::ServerReflexive, "203.0.113.5:6000", "10.0.0.1:5000", 65534);
  describe(s, {remote("192.0.2.1:7000", 2130706431)});
  ASSERT_EQ(record(agent).check_list.size(), 1u);
  const CandidatePair& p = record(agent).check_list[0];
  EXPECT_EQ(p.local, host);
  EXPECT_EQ(p.remote, 0u);
  EXPECT_EQ(p.priority, pair_priority(IceRole::Controlling, 2130706431, 2130706431));
  EXPECT_EQ(p.id, 0u);
  EXPECT_EQ(p.component, 1);
  EXPECT_EQ(p.state, PairState::Waiting);
  EXPECT_FALSE(p.valid);
  EXPECT_TRUE(record(agent).streams[s].checks_enabled);
  // Forming the list also starts the stream's failure deadline, counted from the time of the
  // description.
  EXPECT_EQ(record(agent).streams[s].fail_after, list_t0 + Duration::from_millis(39500));
  EXPECT_EQ(record(agent).next_check_at, list_t0);
}

TEST_F(CheckList, ServerReflexiveCandidateWithoutItsBaseFormsNoPair) {
  add_local(agent, s, 1, CandidateType::ServerReflexive, "203.0.113.5:6000", "10.0.0.1:5000", 65534);
  add_local(agent, s, 1, CandidateType::PeerReflexive, "203.0.113.5:6001", "10.0.0.1:5000");
  describe(s, {remote("192.0.2.1:7000", 100)});
  EXPECT_TRUE(record(agent).check_list.empty());
  EXPECT_TRUE(record(agent).streams[s].checks_enabled);
}

// Two locals and three remotes could give six pairs, but only two remain: link-local with
// link-local and global with global. The IPv4 remote matches neither IPv6 local.
TEST_F(CheckList, LinkLocalPairsOnlyWithLinkLocal) {
  size_t ll = add_local(agent, s, 1, CandidateType::Host, "[fe80::1]:5000");
  size_t global = add_local(agent, s, 1, CandidateType::Host, "[2001:db8::1]:5000", nullptr, 65534);
  describe(s, {remote("[fe80::2]:7000", 100), remote("[2001:db8::2]:7000", 100), remote("192.0.2.1:7000", 100)});
  ASSERT_EQ(record(agent).check_list.size(), 2u);
  for (const CandidatePair& p : record(agent).check_list) {
    SocketAddress expected = p.local == ll ? addr("[fe80::2]:7000") : addr("[2001:db8::2]:7000");
    EXPECT_TRUE(p.local == ll || p.local == global);
    EXPECT_EQ(record(agent).remote_candidates[p.remote].address, expected);
  }
}

TEST_F(CheckList, PairsOfEachComponentSortedByPriority) {
  add_local(agent, s, 1, CandidateType::Host, "10.0.0.1:5000");
  add_local(agent, s, 2, CandidateType::Host, "10.0.0.1:5001");
  describe(s, {remote("192.0.2.1:7000", 1000, 1), remote("192.0.2.1:7001", 999, 2), remote("192.0.2.2:7000", 5000, 1)});
  ASSERT_EQ(record(agent).check_list.size(), 3u);
  // The smaller priority dominates a pair, here the remote's: 5000, 1000, 999. The remote indices
  // follow the order of the description, so they come out as 2, 0, 1.
  EXPECT_EQ(record(agent).check_list[0].remote, 2u);
  EXPECT_EQ(record(agent).check_list[1].remote, 0u);
  EXPECT_EQ(record(agent).check_list[2].remote, 1u);
  EXPECT_EQ(record(agent).check_list[2].component, 2);
  // Ids in the order the pairs were appended (by priority), rows likewise.
  EXPECT_EQ(record(agent).check_list[0].id, 0u);
  // Pairs and report rows are created together, one row for one pair, linked by the pair's id.
  ASSERT_EQ(record(agent).path_report.size(), 3u);
  EXPECT_EQ(record(agent).path_report[0].pair, 0u);
}

// Forming may run again whenever candidates are added, so it must recognise the pairs it already
// has. Recreating them would lose their states and use up new ids.
TEST_F(CheckList, FormingTwiceAddsNothingAndKeepsStates) {
  add_local(agent, s, 1, CandidateType::Host, "10.0.0.1:5000");
  describe(s, {remote("192.0.2.1:7000", 100), remote("192.0.2.2:7000", 90)});
  ASSERT_EQ(record(agent).check_list.size(), 2u);
  IceAgentBuilder(agent).pair_state(1, PairState::Failed);
  // A copy, not a reference, as the list itself is about to be processed again.
  std::vector<CandidatePair> before = record(agent).check_list.pairs();
  inside(agent).form_check_list(s, list_t0 + Duration::from_secs(1));
  EXPECT_EQ(record(agent).check_list.pairs(), before);
  EXPECT_EQ(record(agent).path_report.size(), 2u);
  EXPECT_EQ(record(agent).pair_counter, 2u);
  // A further description brings just the new pair.
  describe(s, {remote("192.0.2.3:7000", 80)});
  EXPECT_EQ(record(agent).check_list.size(), 3u);
  // The new pair has the lowest priority, 80, and sorts last, so index 1 is still the pair that
  // failed, and it has not been revived.
  EXPECT_EQ(record(agent).check_list[1].state, PairState::Failed);
}

// Three reasons to do nothing: the peer's credentials are not known, stream 9 does not exist, or
// the stream has already failed. In the last case the description is still accepted.
TEST_F(CheckList, NotFormedWithoutCredentialsOrOnceTheStreamEnded) {
  add_local(agent, s, 1, CandidateType::Host, "10.0.0.1:5000");
  inside(agent).form_check_list(s, list_t0);
  inside(agent).form_check_list(9, list_t0);
  EXPECT_TRUE(record(agent).check_list.empty());
  EXPECT_FALSE(record(agent).streams[s].checks_enabled);
  record(agent).streams[s].state = StreamState::Failed;
  describe(s, {remote("192.0.2.1:7000", 100)});
  EXPECT_TRUE(record(agent).check_list.empty());
}

// The remote candidate is kept although no pair is made, so the list can be formed from it once
// gathering ends.
TEST_F(CheckList, CheckListWaitsForGatheringToEnd) {
  record(agent).gathering = GatheringState::Gathering;
  add_local(agent, s, 1, CandidateType::Host, "10.0.0.1:5000");
  describe(s, {remote("192.0.2.1:7000", 100)});
  EXPECT_TRUE(record(agent).check_list.empty());
  EXPECT_EQ(record(agent).remote_candidates.size(), 1u);
}

// Pairs with the same local and remote foundation are likely to fare alike, so one is tried first
// and the rest stay Frozen.
TEST_F(CheckList, OnePairPerFoundationPairStartsWaiting) {
  add_local(agent, s, 1, CandidateType::Host, "10.0.0.1:5000");
  add_local(agent, s, 2, CandidateType::Host, "10.0.0.1:5001");
  // Two components with the same foundations: only component 1 waits. A second
  // remote foundation gets its own waiting pair.
  describe(s, {remote("192.0.2.1:7000", 100, 1, "a"), remote("192.0.2.1:7001", 200, 2, "a"),
               remote("192.0.2.2:7000", 50, 1, "b")});
  ASSERT_EQ(record(agent).check_list.size(), 3u);
  // Component 1 wins foundation "a" with priority 100 against 200 on component 2: the lower
  // component is chosen before the higher priority.
  for (const CandidatePair& p : record(agent).check_list) {
    const std::string& f = record(agent).remote_candidates[p.remote].foundation;
    PairState expected = (p.component == 1) ? PairState::Waiting : PairState::Frozen;
    EXPECT_EQ(p.state, expected) << f << " component " << p.component;
  }

  // A later stream whose pairs share those foundations starts all Frozen;
  // a pair with a new foundation pair still waits.
  size_t later = later_stream(agent, "10.0.0.1:6000");
  // The same IP as the first stream gives the same local foundation, so "a" and "b" are already
  // represented there and only "c" is new.
  add_local(agent, later, 1, CandidateType::Host, "10.0.0.1:6000");
  describe(later, {remote("192.0.2.1:8000", 100, 1, "a"), remote("192.0.2.2:8000", 100, 1, "b"),
                   remote("192.0.2.3:8000", 100, 1, "c")});
  for (const CandidatePair& p : record(agent).check_list) {
    if (p.stream != later) continue;
    const std::string& f = record(agent).remote_candidates[p.remote].foundation;
    EXPECT_EQ(p.state, f == "c" ? PairState::Waiting : PairState::Frozen) << f;
  }
}

// Together 120 pairs against a limit of 100. An equal split gives 50 to a stream; stream 1 needs
// only 40, and the 10 it leaves go to stream 0, which may keep 60.
TEST_F(CheckList, PairLimitSharesOutAllowancesAndSparesPairsInUse) {
  // Stream 0: 8 host candidates × 10 remotes = 80 pairs; stream 1: 4 × 10 = 40.
  for (int n = 0; n < 8; ++n)
    add_local(agent, s, 1, CandidateType::Host, fmt::format("10.0.0.{}:5000", n + 1).c_str(), nullptr,
              static_cast<uint16_t>(65535 - n));
  std::vector<SdpCandidate> ten;
  // Falling priorities give the sorted list a known order, so its tail holds the pairs that
  // pruning would take first.
  for (int n = 0; n < 10; ++n) ten.push_back(remote(fmt::format("192.0.2.{}:7000", n + 1).c_str(), 1000u - n));
  describe(s, ten);
  ASSERT_EQ(record(agent).check_list.size(), 80u);

  // The five lowest pairs of stream 0 are being checked, one more is queued
  // as a triggered check and one is flagged for nomination.
  std::vector<uint32_t> busy;
  // Positions 60 to 79 are the ones beyond the allowance, and the seven pairs made busy here and
  // below all lie in that range. Their ids are noted, because positions shift when pairs are
  // removed.
  for (size_t n = 75; n < 80; ++n) {
    IceAgentBuilder(agent).pair_state(n, PairState::InProgress);
    busy.push_back(record(agent).check_list[n].id);
  }
  // Sitting in the triggered queue is enough to protect a pair. Removing it would leave an id in
  // the queue that leads nowhere.
  record(agent).streams[s].triggered.push_back(record(agent).check_list[70].id);
  busy.push_back(record(agent).check_list[70].id);
  IceAgentBuilder(agent).nominating(71);
  busy.push_back(record(agent).check_list[71].id);

  size_t other = later_stream(agent, "10.0.1.1:5000");
  for (int n = 0; n < 4; ++n)
    add_local(agent, other, 1, CandidateType::Host, fmt::format("10.0.1.{}:5000", n + 1).c_str(), nullptr,
              static_cast<uint16_t>(65535 - n));
  // This second description takes the total over the limit and prunes the other stream's list as
  // well as its own.
  describe(other, ten);

  size_t first = 0, second = 0;
  for (const CandidatePair& p : record(agent).check_list) (p.stream == s ? first : second)++;
  // Seven busy pairs are spared on top of the 60, so stream 0 keeps 67 and the total of 107 goes
  // over the limit.
  EXPECT_EQ(first, 60u + busy.size());
  EXPECT_EQ(second, 40u);
  for (uint32_t id : busy) EXPECT_NE(inside(agent).find_pair(id), nullptr) << id;
  EXPECT_EQ(record(agent).streams[s].triggered.size(), 1u);

  // Every pruned pair's row says it was never checked.
  size_t unchecked = 0;
  for (const PathReportRow& row : record(agent).path_report) {
    // Rows outlive their pairs. A row whose pair is still listed has no outcome yet; one whose
    // pair was pruned must have been closed as Unchecked, 20 − 7 = 13 of them.
    if (inside(agent).find_pair(row.pair)) {
      EXPECT_FALSE(row.outcome);
    } else {
      EXPECT_EQ(row.outcome, PathOutcome::of(PathOutcome::Kind::Unchecked));
      ++unchecked;
    }
  }
  EXPECT_EQ(unchecked, 20u - busy.size());
}

// Two streams of 10 pairs against a limit of 19 cannot be split evenly. The odd allowance goes to
// the earlier stream, which keeps 10, and the later one loses a pair.
TEST_F(CheckList, EqualAllowancesShrinkTheLaterStreamFirst) {
  IceConfig config;
  config.max_pairs = 19;
  IceAgent limited = make_agent(config);
  // This agent is not the fixture's, so `SetUp` has not marked its gathering as over.
  record(limited).gathering = GatheringState::Gathered;
  std::vector<SdpCandidate> ten;
  for (int n = 0; n < 10; ++n) ten.push_back(remote(fmt::format("192.0.2.{}:7000", n + 1).c_str(), 1000u - n));
  for (int k = 0; k < 2; ++k) {
    size_t st = later_stream(limited, fmt::format("10.0.{}.1:5000", k).c_str());
    add_local(limited, st, 1, CandidateType::Host, fmt::format("10.0.{}.1:5000", k).c_str());
    ASSERT_TRUE(limited.set_remote_description(st, description(ten), list_t0));
  }
  size_t first = 0, second = 0;
  for (const CandidatePair& p : record(limited).check_list) (p.stream == 0 ? first : second)++;
  EXPECT_EQ(first, 10u);
  EXPECT_EQ(second, 9u);
}

// The time-out is 50 ms for each pair in play, held between 500 ms and 5000 ms: 11 pairs give 550
// ms, 20 give 1000 ms, and 150 stay at 5000 ms.
TEST_F(CheckList, RtoGrowsWithThePairsInPlay) {
  struct Case {
    size_t active;
    size_t idle;
    uint64_t rto_ms;
  };
  for (Case c : {Case{0, 5, 500}, Case{10, 0, 500}, Case{11, 3, 550}, Case{20, 0, 1000}, Case{100, 0, 5000},
                 Case{150, 0, 5000}}) {
    // The cases share one agent, so pairs left from the previous case would be counted again.
    IceAgentBuilder(agent).no_pairs();
    // Waiting and InProgress pairs alternate because both count as in play; the Frozen ones added
    // after them must not change the result.
    for (size_t n = 0; n < c.active; ++n)
      IceAgentBuilder(agent).pair(CandidatePair{.state = n % 2 ? PairState::Waiting : PairState::InProgress});
    for (size_t n = 0; n < c.idle; ++n) IceAgentBuilder(agent).pair(CandidatePair{.state = PairState::Frozen});
    EXPECT_EQ(inside(agent).check_rto(), Duration::from_millis(c.rto_ms)) << c.active;
  }
}

// Adds the host candidate that the early checks arrive on. The base `SetUp` has to be called
// explicitly, or gathering would not be marked as over and descriptions would form no list.
class EarlyChecks : public CheckList {
 protected:
  size_t host = 0;
  void SetUp() override {
    CheckList::SetUp();
    host = add_local(agent, s, 1, CandidateType::Host, "10.0.0.1:5000");
  }
  // Check n comes from 198.51.100.(n + 1), so different numbers mean different sources. The
  // default fragment "peer" is the one `description` supplies. The priority is that of a
  // peer-reflexive candidate: 110 × 2^24 + 65535 × 2^8 + 255 = 1862270975.
  EarlyCheck check(int n, std::string ufrag = "peer", bool use_candidate = false) {
    return EarlyCheck{.remote_ufrag = std::move(ufrag),
                      .source = addr(fmt::format("198.51.100.{}:9000", n + 1).c_str()),
                      .local = host,
                      .priority = 1862270975u,
                      .use_candidate = use_candidate};
  }
};

TEST_F(EarlyChecks, HeldBeforeTheCredentialsAndReplayedInArrivalOrder) {
  // One more than the 32 that can be held. The newest is the one turned away, so the last entry is
  // still check 31, from 198.51.100.32.
  for (int n = 0; n < 33; ++n) inside(agent).take_check(check(n), list_t0);
  ASSERT_EQ(record(agent).early_checks.size(), 32u);
  EXPECT_EQ(record(agent).early_checks.back().source, addr("198.51.100.32:9000"));

  // The description has no candidates, but its credentials are enough to judge the held checks, so
  // they are replayed now.
  describe(s, {});
  EXPECT_TRUE(record(agent).early_checks.empty());
  ASSERT_EQ(record(agent).remote_candidates.size(), 32u);
  // The sources were unknown, so they are learned as peer-reflexive candidates. The foundations
  // "~1" to "~32" count up in the order of arrival.
  for (size_t n = 0; n < 32; ++n) {
    const RemoteCandidate& r = record(agent).remote_candidates[n];
    EXPECT_EQ(r.foundation, fmt::format("~{}", n + 1));
    EXPECT_EQ(r.address, addr(fmt::format("198.51.100.{}:9000", n + 1).c_str()));
    EXPECT_EQ(r.kind, CandidateType::PeerReflexive);
    EXPECT_EQ(r.priority, 1862270975u);
  }
  ASSERT_EQ(record(agent).check_list.size(), 32u);
  for (const CandidatePair& p : record(agent).check_list) EXPECT_EQ(p.state, PairState::Waiting);
  const auto& triggered = record(agent).streams[s].triggered;
  ASSERT_EQ(triggered.size(), 32u);
  // The queue holds ids; looking them up shows that the triggered checks keep the order of
  // arrival, too.
  for (size_t n = 0; n < 32; ++n) EXPECT_EQ(inside(agent).find_pair(triggered[n])->remote, n);
  EXPECT_EQ(record(agent).path_report.size(), 32u);
}

// Held checks are told apart by the stream of their local candidate. Describing one stream settles
// its own checks and must leave the others waiting for their description.
TEST_F(EarlyChecks, OtherFragmentsAreDroppedAndOtherStreamsKeepTheirs) {
  size_t other = later_stream(agent, "10.0.0.2:5000");
  size_t other_host = add_local(agent, other, 1, CandidateType::Host, "10.0.0.2:5000");
  EarlyCheck elsewhere = check(5);
  elsewhere.local = other_host;
  inside(agent).take_check(elsewhere, list_t0);
  inside(agent).take_check(check(1, "nope"), list_t0);  // held: nothing is known yet to refuse it
  inside(agent).take_check(check(2), list_t0);
  describe(s, {});
  // Of stream s, the check under another fragment is dropped now.
  ASSERT_EQ(record(agent).early_checks.size(), 1u);
  EXPECT_EQ(record(agent).early_checks[0].local, other_host);
  ASSERT_EQ(record(agent).remote_candidates.size(), 1u);
  EXPECT_EQ(record(agent).remote_candidates[0].address, addr("198.51.100.3:9000"));

  // With the credentials known and the list formed, a check under another
  // fragment is dropped and a good one handled at once.
  inside(agent).take_check(check(3, "nope"), list_t0);
  inside(agent).take_check(check(4), list_t0);
  // The one check still held belongs to the other stream. The second remote candidate comes from
  // check 4, while check 3 left no trace.
  EXPECT_EQ(record(agent).early_checks.size(), 1u);
  EXPECT_EQ(record(agent).remote_candidates.size(), 2u);
}

// Starts from a pair whose check is under way and already reported as Unanswered. A new check from
// the peer is fresh evidence that the path may work, so the pair is to be tried again from the
// start.
TEST_F(EarlyChecks, KnownPairIsTriggeredAnewAndMarkedForNomination) {
  IceAgent& a = agent;
  // Only a controlled agent acts on the nomination flag that the check below carries.
  a.set_role(IceRole::Controlled);
  describe(s, {remote("198.51.100.1:9000", 100)});
  ASSERT_EQ(record(a).check_list.size(), 1u);
  IceAgentBuilder(a).pair_state(0, PairState::InProgress);
  const CandidatePair& pair = record(a).check_list[0];
  inside(a).store_outcome(pair.id, PathOutcome::of(PathOutcome::Kind::Unanswered));
  IceAgentBuilder(a).check(CheckTransaction{.rto = Duration::from_millis(500), .pair_id = pair.id});
  // Leaves the queue empty, so the entry expected below can only come from the check taken next.
  record(a).streams[s].triggered.clear();

  inside(a).take_check(check(0, "peer", true), list_t0 + Duration::from_secs(2));
  // The pair returns to Waiting and its old outcome is erased. The earlier transaction is marked
  // abandoned but not removed, with a deadline at 10 s for a check taken at 2 s, so that a late
  // answer can still be matched.
  EXPECT_EQ(record(a).check_list[0].state, PairState::Waiting);
  EXPECT_TRUE(record(a).check_list[0].nominate_on_success);
  EXPECT_TRUE(record(a).checks[0].abandoned);
  EXPECT_EQ(record(a).checks[0].deadline, list_t0 + Duration::from_secs(10));
  EXPECT_FALSE(record(a).path_report[0].outcome);
  EXPECT_EQ(record(a).streams[s].triggered, std::deque<uint32_t>{pair.id});
  // Queued once only.
  inside(a).take_check(check(0), list_t0 + Duration::from_secs(3));
  // The pair is still queued from the previous check, so a repeat adds neither a second entry nor
  // a second remote candidate.
  EXPECT_EQ(record(a).streams[s].triggered.size(), 1u);
  EXPECT_EQ(record(a).remote_candidates.size(), 1u);
}

// The fixture's agent is controlling and decides on nomination itself. The check still creates its
// pair, but the flag has no effect.
TEST_F(EarlyChecks, UseCandidateCountsOnlyForTheControlledAgent) {
  describe(s, {});
  inside(agent).take_check(check(0, "peer", true), list_t0);
  ASSERT_EQ(record(agent).check_list.size(), 1u);
  EXPECT_FALSE(record(agent).check_list[0].nominate_on_success);
}

// The limit also holds for pairs made by incoming checks: four sources lead to four remote
// candidates but only two pairs.
TEST_F(EarlyChecks, NewPairsStopAtThePairLimit) {
  record(agent).config.max_pairs = 2;
  describe(s, {});
  for (int n = 0; n < 4; ++n) inside(agent).take_check(check(n), list_t0);
  EXPECT_EQ(record(agent).check_list.size(), 2u);
  // The remote candidates are still learned (up to their own limit).
  EXPECT_EQ(record(agent).remote_candidates.size(), 4u);
}

// Asks the question without taking the check. Conditions are changed one after another, so that
// each refusal has a single cause.
TEST_F(EarlyChecks, Admissibility) {
  EarlyCheck c = check(0);
  // Before the peer's credentials: while there is room to hold it.
  EXPECT_TRUE(inside(agent).check_admissible(host, c.source, "anything"));
  // Fills the holding queue to its 32 entries, after which a check that was fine a moment ago is
  // refused.
  for (int n = 0; n < 32; ++n) record(agent).early_checks.push_back(check(n));
  EXPECT_FALSE(inside(agent).check_admissible(host, c.source, "anything"));
  record(agent).early_checks.clear();

  // No local candidate has index 99. The queue is empty again and no credentials are known, so
  // nothing else could refuse this check.
  EXPECT_FALSE(inside(agent).check_admissible(99, c.source, "peer"));
  describe(s, {remote("198.51.100.1:9000", 100)});
  EXPECT_TRUE(inside(agent).check_admissible(host, c.source, "peer"));     // pair exists
  EXPECT_FALSE(inside(agent).check_admissible(host, c.source, "other"));   // another fragment
  EXPECT_TRUE(inside(agent).check_admissible(host, addr("198.51.100.7:9000"), "peer"));  // room for a new candidate
  record(agent).config.max_pairs = 1;
  // At a limit of one pair, a check for the existing pair needs no room and passes, while a new
  // source would need a second pair.
  EXPECT_TRUE(inside(agent).check_admissible(host, c.source, "peer"));
  EXPECT_FALSE(inside(agent).check_admissible(host, addr("198.51.100.7:9000"), "peer"));
  // The pair limit is raised again so that the next refusal comes from the limit on remote
  // candidates, which the described one already fills.
  record(agent).config.max_pairs = 100;
  record(agent).config.max_remote_candidates = 1;
  EXPECT_FALSE(inside(agent).check_admissible(host, addr("198.51.100.7:9000"), "peer"));
  // A failed stream refuses even the check whose pair exists and which passed before.
  record(agent).streams[s].state = StreamState::Failed;
  EXPECT_FALSE(inside(agent).check_admissible(host, c.source, "peer"));
}

}  // namespace
}  // namespace tovrek::nat
