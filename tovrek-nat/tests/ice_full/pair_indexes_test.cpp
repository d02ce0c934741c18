// The indexes beside the check list and the valid list: after any sequence of
// changes they give what a walk of the list gives, and the agent's paced pick,
// unfreezing, stream failure and best valid pair follow them.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>

#include "tovrek-nat/ice/full/agent.hpp"
#include "tovrek-nat/tests/helpers.hpp"
#include "tovrek-nat/tests/ice_full/agent_access.hpp"
#include "tovrek-nat/tests/ice_full/agent_fixture.hpp"

namespace tovrek::nat {
namespace {
// Its own namespace: the test programs compile in batches.
namespace pair_indexes {

using test::add_local;
using test::addr;
using test::description;
using test::make_agent;
using test::remote;
using test::stream_of;

using Foundations = std::pair<std::string, std::string>;

// What a walk of the list finds, written as plainly as the rules read.
struct Walks {
  // Both members are references, so one Walks made before the first change reads the table and the
  // map as they stand at each call. The map is keyed by pair id because sorting and erasing move
  // positions.
  const PairTable& table;
  const std::map<uint32_t, std::optional<Foundations>>& foundations;

  // Takes the highest priority, then the lower component, then the later position, since an equal
  // component replaces the best so far. With priority 20 throughout and components 2, 1, 1 at
  // positions 0, 1, 2, best goes 0, 1, 2 and the answer is 2.
  std::optional<size_t> first_waiting(size_t s, auto accept) const {
    std::optional<size_t> best;
    for (size_t n = 0; n < table.size(); ++n) {
      const CandidatePair& p = table[n];
      if (p.stream != s || p.state != PairState::Waiting || !accept(p)) continue;
      if (!best || p.priority > table[*best].priority ||
          (p.priority == table[*best].priority && p.component <= table[*best].component))
        best = n;
    }
    return best;
  }
  // Gives the first Frozen pair of each foundations in list order, as long as no Waiting or
  // InProgress pair holds the same ones. Pairs without foundations are never picked here.
  std::vector<size_t> unfreezable(size_t s) const {
    std::set<Foundations> busy;
    // There is no stream filter here: a Waiting pair of stream 1 also holds back the pairs of
    // stream 0 that share its foundations.
    for (const CandidatePair& p : table)
      if ((p.state == PairState::Waiting || p.state == PairState::InProgress) && foundations.at(p.id))
        busy.insert(*foundations.at(p.id));
    std::vector<size_t> out;
    for (size_t n = 0; n < table.size(); ++n) {
      const CandidatePair& p = table[n];
      if (p.stream != s || p.state != PairState::Frozen || !foundations.at(p.id)) continue;
      // The insert both tests and marks. If positions 2 and 5 are Frozen with the same
      // foundations, 2 is taken and its insert makes the one for 5 report false.
      if (busy.insert(*foundations.at(p.id)).second) out.push_back(n);
    }
    return out;
  }
  // Looks across all streams, and includes m itself when m is Frozen.
  std::vector<size_t> frozen_alike(size_t m) const {
    std::vector<size_t> out;
    const auto& f = foundations.at(table[m].id);
    // Without this return, two empty optionals would compare equal below and Frozen pairs without
    // foundations would count as alike.
    if (!f) return out;
    for (size_t n = 0; n < table.size(); ++n)
      if (table[n].state == PairState::Frozen && foundations.at(table[n].id) == f) out.push_back(n);
    return out;
  }
  // Gives the priority, not a position, so ties need no rule. The result is empty when the
  // component has no pending pair, which differs from a pending pair of priority 0.
  std::optional<uint64_t> highest_pending(size_t s, uint16_t c) const {
    std::optional<uint64_t> top;
    for (const CandidatePair& p : table)
      if (p.stream == s && p.component == c && pending_state(p.state) && (!top || p.priority > *top)) top = p.priority;
    return top;
  }
};

// Each step makes one random change and then compares the answers of the indexes with a fresh
// walk. The fixed seed makes a failure repeatable, and the run:step text tells where it happened.
TEST(PairTable, IndexesAgreeWithWalksOfTheList) {
  std::mt19937 random(97);
  // Gives 0 to n - 1. n must not be 0, which is why an empty table is sent to the adding branch
  // whatever op was drawn.
  auto below = [&](uint32_t n) { return static_cast<uint32_t>(random() % n); };
  for (int run = 0; run < 20; ++run) {
    PairTable table;
    std::map<uint32_t, std::optional<Foundations>> foundations;
    Walks walks{table, foundations};
    uint32_t next_id = 0;
    for (int step = 0; step < 300; ++step) {
      // Of ten values, 0 to 2 add a pair, 3 to 6 change a state, 7 sorts, 8 changes priorities and
      // 9 erases.
      const uint32_t op = below(10);
      if (op < 3 || table.empty()) {
        // The ranges are small on purpose: 3 streams, 4 locals and 4 remotes give 48 combinations,
        // and there are five priorities from 0 to 40, so duplicates and ties come up. The id is
        // unique within a run, so it can stand for the pair.
        CandidatePair p{.stream = below(3),
                        .local = below(4),
                        .remote = below(4),
                        .priority = 10 * below(5),
                        .id = next_id++,
                        .component = static_cast<uint16_t>(1 + below(2)),
                        .state = static_cast<PairState>(below(5))};
        std::optional<Foundations> f;
        // About one pair in eight has no foundations; the others share six combinations, so that
        // pairs block and unfreeze each other.
        if (below(8) != 0) f = Foundations("L" + std::to_string(below(2)), "R" + std::to_string(below(3)));
        // Entries of erased pairs stay in the map. That does no harm, as ids are not reused within
        // a run.
        foundations[p.id] = f;
        table.push_back(p, f ? std::optional(PairTable::Foundations(f->first, f->second)) : std::nullopt);
      } else if (op < 7) {
        table.set_state(below(static_cast<uint32_t>(table.size())), static_cast<PairState>(below(5)));
      } else if (op == 7) {
        table.sort();
      } else if (op == 8) {
        // About half of the pairs get no new value. The walks read the priorities the table holds
        // afterwards, so the comparison does not depend on what an empty answer means.
        table.reprioritise([&](const CandidatePair&) -> std::optional<uint64_t> {
          if (below(2)) return std::nullopt;
          return uint64_t{10} * below(5);
        });
      } else {
        const uint32_t drop = below(4);
        // Removes about half of the pairs in one residue class of the id, so gaps open in the
        // middle of the list and the positions after them shift.
        table.erase_if([&](const CandidatePair& p) { return p.id % 4 == drop && below(2); });
      }
      // A pick that passes over some pairs, as one without a relay permission is.
      auto accept = [&](const CandidatePair& p) { return p.id % 3 != static_cast<uint32_t>(step % 3); };
      for (size_t s = 0; s < 3; ++s) {
        // The predicate refuses a different third of the ids as step moves on. At step 7 it
        // refuses ids 1, 4 and 7, so the index has to go on past a refused top pair.
        ASSERT_EQ(table.first_waiting(s, accept), walks.first_waiting(s, accept)) << run << ":" << step;
        ASSERT_EQ(table.unfreezable(s), walks.unfreezable(s)) << run << ":" << step;
        size_t pending = 0;
        for (const CandidatePair& p : table) pending += p.stream == s && pending_state(p.state);
        ASSERT_EQ(table.pending(s), pending);
        for (uint16_t c = 1; c <= 2; ++c) ASSERT_EQ(table.highest_pending(s, c), walks.highest_pending(s, c));
      }
      for (size_t n = 0; n < table.size(); ++n) {
        ASSERT_EQ(table.frozen_alike(n), walks.frozen_alike(n)) << run << ":" << step;
        // Ids are unique, so looking up the id found at position n must lead back to n, also after
        // a sort or an erase.
        ASSERT_EQ(table.position(table[n].id), n);
        const CandidatePair& p = table[n];
        // Stream, local and remote can repeat in this table, so the lookup by these three is held
        // to the first match in list order.
        auto first = std::find_if(table.begin(), table.end(), [&](const CandidatePair& q) {
          return q.stream == p.stream && q.local == p.local && q.remote == p.remote;
        });
        ASSERT_EQ(table.position(p.stream, p.local, p.remote), static_cast<size_t>(first - table.begin()));
      }
      // Covers the same five state values the random changes use, including those that no pair is
      // in at the moment.
      for (uint8_t st = 0; st < 5; ++st) {
        auto n = std::count_if(table.begin(), table.end(),
                               [&](const CandidatePair& p) { return p.state == static_cast<PairState>(st); });
        ASSERT_EQ(table.count(static_cast<PairState>(st)), static_cast<size_t>(n));
      }
    }
  }
}

// The table here grows and is changed but never has entries removed, so positions stay valid for
// the whole test.
TEST(ValidTable, BestIsTheHighestUsableEntryAndTheLaterOnTies) {
  std::mt19937 random(11);
  auto below = [&](uint32_t n) { return static_cast<uint32_t>(random() % n); };
  ValidTable table;
  for (int step = 0; step < 2000; ++step) {
    const uint32_t op = below(6);
    if (op < 2 || table.empty()) {
      table.push_back(ValidPair{.stream = below(2),
                                .local = below(3),
                                .remote = below(3),
                                .priority = 5 * below(4),
                                .component = static_cast<uint16_t>(1 + below(2))});
    } else if (op < 5) {
      // The flag is drawn too, so entries go from failed back to usable as well as the other way.
      table.set_failed(below(static_cast<uint32_t>(table.size())), below(2));
    } else {
      table.reprioritise([&](const ValidPair&) -> std::optional<uint64_t> {
        if (below(3)) return std::nullopt;
        return uint64_t{5} * below(4);
      });
    }
    for (size_t s = 0; s < 2; ++s) {
      for (uint16_t c = 1; c <= 2; ++c) {
        std::optional<size_t> best;
        for (size_t v = 0; v < table.size(); ++v) {
          const ValidPair& p = table[v];
          // The >= lets a later entry win a tie. With priorities 10, 15, 15 the best is position
          // 2; once that one is failed it is position 1.
          if (p.stream == s && p.component == c && !p.failed && (!best || p.priority >= table[*best].priority))
            best = v;
        }
        ASSERT_EQ(table.best(s, c), best) << step;
      }
    }
  }
}

// Compares the live count of each stream with a walk after each change, whether checks were added,
// abandoned, taken or erased.
TEST(CheckTable, LiveCountsAndPairLookupsAgreeWithWalks) {
  std::mt19937 random(5);
  auto below = [&](uint32_t n) { return static_cast<uint32_t>(random() % n); };
  CheckTable table;
  uint8_t next = 0;
  for (int step = 0; step < 3000; ++step) {
    const uint32_t op = below(8);
    if (op < 3 || table.empty()) {
      TransactionId id{};
      // The counter is one byte and wraps after 255. With the low byte of the step beside it, an
      // id repeats only if both line up again.
      id[0] = next++;
      id[1] = static_cast<uint8_t>(step);
      table.push(CheckTransaction{.deadline = Instant::from_millis(below(100)),
                                  .kind = below(4) ? CheckKind::Connectivity : CheckKind::Consent,
                                  .pair_id = below(4),
                                  .stream = below(2),
                                  .transaction_id = id,
                                  .abandoned = below(4) == 0});
    } else if (op < 5) {
      // Abandoning a pair's checks through its index, as the agent does.
      const uint32_t pair = below(4);
      const Instant at = Instant::from_millis(below(100));
      // The first function chooses the checks and the second changes them. It moves the deadline
      // along with the flag, so the table has to keep up with both for the live count and for due.
      table.update_pair(
          pair, [](const CheckTransaction& c) { return !c.abandoned; },
          [&](CheckTransaction& c) {
            c.abandoned = true;
            c.deadline = at;
          });
      for (const CheckTransaction& c : table) {
        // The assertion covers the connectivity checks of the pair; a consent check with the same
        // pair id is left out of it.
        if (c.kind == CheckKind::Connectivity && c.pair_id == pair) {
          ASSERT_TRUE(c.abandoned);
        }
      }
    } else if (op == 5) {
      table.take(table[below(static_cast<uint32_t>(table.size()))].transaction_id);
    } else if (op == 6) {
      const uint32_t stream = below(2);
      // Erases abandoned checks alone, which were already out of the live count, so the count must
      // not drop a second time.
      table.erase_if([&](const CheckTransaction& c) { return c.stream == stream && c.abandoned && below(2); });
    } else {
      // The time is drawn afresh and may go back; deadlines lie between 0 and 99 ms as well, so
      // due finds anything from nothing to the whole table.
      const Instant now = Instant::from_millis(below(100));
      // Entries are taken while the result of due is being walked, so that result must outlast
      // changes to the table.
      for (CheckTable::Key key : table.due(now)) table.take(key);
    }
    for (size_t s = 0; s < 2; ++s) {
      size_t live = 0;
      for (const CheckTransaction& c : table) live += c.kind == CheckKind::Connectivity && c.stream == s && !c.abandoned;
      ASSERT_EQ(table.live_connectivity(s), live) << step;
    }
  }
}

const Instant t0 = Instant::from_millis(1000);
constexpr Duration kPacing = Duration::from_millis(50);

// One controlling stream on 10.0.0.1, gathered, with two remote candidates of
// one foundation (the higher one starts Waiting, the other Frozen) or of two.
class PairIndexes : public ::testing::Test {
 protected:
  IceAgent agent = make_agent();
  // Declared after agent because its initialiser uses it; members are initialised in the order of
  // declaration.
  size_t s = stream_of(agent, {{1, addr("10.0.0.1:5000")}});

  // Gathering is marked as finished directly in the record, and the host candidate is added by
  // hand, so that the tests start at the checks without a gathering exchange.
  void SetUp() override {
    record(agent).gathering = GatheringState::Gathered;
    add_local(agent, s, 1, CandidateType::Host, "10.0.0.1:5000");
    // The fixture hands over these 32 ids once, and no test below adds more.
    for (uint8_t n = 0; n < 32; ++n) agent.push_transaction_id(test::tid(n));
  }

  void describe(const char* second_foundation) {
    ASSERT_TRUE(agent.set_remote_description(
        s,
        description({remote("192.0.2.1:7000", 200, 1, "r1"), remote("192.0.2.2:7000", 100, 1, second_foundation)}),
        t0));
  }

  // Where the checks sent by one timer step went.
  std::vector<SocketAddress> step(Instant now) {
    // Empties the transmit queue, so the next call reports its own sends alone. Events stay queued
    // for the test to poll.
    agent.handle_timeout(now);
    std::vector<SocketAddress> to;
    while (auto t = agent.poll_transmit()) to.push_back(t->destination);
    return to;
  }

  // Gives the id, which holds when positions change. On a miss the failure is recorded, but the
  // test goes on with 0.
  uint32_t id_to(const char* address) const {
    for (const CandidatePair& p : record(agent).check_list)
      if (record(agent).remote_candidates[p.remote].address == addr(address)) return p.id;
    ADD_FAILURE() << "no pair to " << address;
    return 0;
  }
};

TEST_F(PairIndexes, FailedPairLetsItsFrozenTwinBeCheckedNext) {
  describe("r1");
  EXPECT_EQ(test::states(agent), (std::vector<PairState>{PairState::Waiting, PairState::Frozen}));
  EXPECT_EQ(step(t0), std::vector<SocketAddress>{addr("192.0.2.1:7000")});
  // The twin stays Frozen while the first pair of its foundations is in progress.
  EXPECT_TRUE(step(t0 + kPacing).empty());
  EXPECT_EQ(test::states(agent), (std::vector<PairState>{PairState::InProgress, PairState::Frozen}));

  const Instant later = t0 + kPacing * 3;
  // The failure is reported by hand at 150 ms instead of waiting for the check to time out. With
  // no pending pair left on these foundations, the twin goes from Frozen to InProgress by the end
  // of the next step.
  inside(agent).check_failed(id_to("192.0.2.1:7000"), false, PathOutcome::of(PathOutcome::Kind::Refused), later);
  EXPECT_EQ(step(later), std::vector<SocketAddress>{addr("192.0.2.2:7000")});
  EXPECT_EQ(test::states(agent), (std::vector<PairState>{PairState::Failed, PairState::InProgress}));
}

TEST_F(PairIndexes, TriggeredPairLeavesTheWaitingPickForTheNextPair) {
  describe("r2");
  // Both start Waiting; the lower pair is failed and triggered again, so it
  // goes first, then the higher one, then nothing.
  const uint32_t low = id_to("192.0.2.2:7000");
  inside(agent).check_failed(low, false, PathOutcome::of(PathOutcome::Kind::Refused), t0);
  // The state is set by position while the triggered queue below holds ids, hence the lookup.
  IceAgentBuilder(agent).pair_state(*record(agent).check_list.position(low), PairState::Waiting);
  record(agent).streams[s].triggered.push_back(low);
  EXPECT_EQ(step(t0), std::vector<SocketAddress>{addr("192.0.2.2:7000")});
  EXPECT_EQ(step(t0 + kPacing), std::vector<SocketAddress>{addr("192.0.2.1:7000")});
  // The lower pair left Waiting when its triggered check went out, so the ordinary pick must not
  // send it again.
  EXPECT_TRUE(step(t0 + kPacing * 2).empty());
}

TEST_F(PairIndexes, StreamFailsAtTheStepItsLastPendingPairFails) {
  describe("r2");
  std::optional<Instant> first_failed;
  std::optional<Instant> stream_failed;
  Instant now = t0;
  for (int n = 0; n < 100 && !stream_failed; ++n) {
    step(now);
    // The states are read after the step and before its events, so the count belongs to the same
    // step as a StreamFailed found below.
    const std::vector<PairState> st = test::states(agent);
    const auto failed = std::count(st.begin(), st.end(), PairState::Failed);
    if (failed >= 1 && !first_failed) first_failed = now;
    while (auto e = agent.poll_event()) {
      if (e->kind != IceEvent::Kind::StreamFailed) continue;
      stream_failed = now;
      EXPECT_EQ(failed, 2) << "the stream failed while a pair was still pending";
    }
    if (stream_failed) break;
    auto due = agent.poll_timeout();
    ASSERT_TRUE(due.has_value());
    // Moves straight to the agent's next deadline; the max keeps time from going back when that
    // deadline has already passed.
    now = std::max(now, *due);
  }
  ASSERT_TRUE(first_failed && stream_failed);
  // The checks left 50 ms apart and each gives up 39.5 s after it left.
  EXPECT_EQ(*first_failed, t0 + Duration::from_millis(39500));
  // The second check left at t0 + 50 ms, so it gives up at 50 + 39500 = 39550 ms after t0, and the
  // stream must fail in that very step.
  EXPECT_EQ(*stream_failed, t0 + Duration::from_millis(39550));
}

TEST_F(PairIndexes, BestValidPairFollowsFailuresAndRestart) {
  describe("r2");
  auto valid = [&](size_t remote_index, uint64_t priority, uint16_t component = 1) {
    IceAgentBuilder(agent).valid_pair(ValidPair{.stream = s,
                                                .local = 0,
                                                .remote = remote_index,
                                                .sending_local = 0,
                                                .priority = priority,
                                                .component = component});
  };
  // The order of these calls fixes the positions used below: 0, 1 and 2 are component 1 with
  // priorities 10, 20 and 20, and 3 is component 2.
  valid(0, 10);
  valid(1, 20);
  valid(0, 20);
  valid(1, 30, 2);
  auto best = [&] { return inside(agent).best_valid_pair(s, 1); };
  EXPECT_EQ(best(), 2u);  // the later of two equal priorities
  IceAgentBuilder(agent).valid_failed(2, true);
  EXPECT_EQ(best(), 1u);
  IceAgentBuilder(agent).valid_failed(1, true);
  EXPECT_EQ(best(), 0u);
  IceAgentBuilder(agent).valid_failed(0, true);
  EXPECT_EQ(best(), std::nullopt);
  // Component 2 keeps its own best while component 1 has none left.
  EXPECT_EQ(inside(agent).best_valid_pair(s, 2), 3u);
  IceAgentBuilder(agent).valid_failed(2, false);  // a later success proved it again
  EXPECT_EQ(best(), 2u);
  // Position 2 is usable and position 3 never failed, so it is the restart that leaves both
  // components without a best pair.
  ASSERT_TRUE(agent.restart(*IceCredentials::parse_local("next", "nextpasswordnextpassword")));
  EXPECT_EQ(best(), std::nullopt);
  EXPECT_EQ(inside(agent).best_valid_pair(s, 2), std::nullopt);
}

}  // namespace pair_indexes
}  // namespace
}  // namespace tovrek::nat
