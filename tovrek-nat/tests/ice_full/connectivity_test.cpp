// Two of our agents over an in-memory network on a virtual clock: paced
// checks, nomination, media on the selected path, consent refreshes and
// consent loss on schedule, retransmissions that give up, role conflicts,
// blocked paths, and restarts that keep media on the previous path.
#include <gtest/gtest.h>

#include "tovrek-nat/ice/full/agent.hpp"
#include "tovrek-nat/tests/ice_full/agent_access.hpp"
#include "tovrek-nat/stun/message.hpp"
#include "tovrek-nat/tests/ice_full/sim_net.hpp"

namespace tovrek::nat {
namespace {

using namespace sim;
using K = IceEvent::Kind;

const SocketAddress kA1 = sa("192.0.2.1:5000");
const SocketAddress kA2 = sa("192.0.2.1:5002");
const SocketAddress kB1 = sa("198.51.100.2:6000");
const SocketAddress kB2 = sa("198.51.100.2:6002");

struct Pair2 {
  std::unique_ptr<Peer> a, b;
  Net net;
  Pair2(std::vector<SocketAddress> ha = {kA1}, std::vector<SocketAddress> hb = {kB1},
        IceRole rb = IceRole::Controlled, IceConfig config = {}) {
    a = make_peer("a", IceRole::Controlling, 0x1111, ha, creds("afrag", "apasswordapasswordapass"), 0xA, config);
    b = make_peer("b", rb, 0x2222, hb, creds("bfrag", "bpasswordbpasswordbpass"), 0xB, config);
    net.add(*a);
    net.add(*b);
  }
  bool completed() const { return a->has(K::Completed) && b->has(K::Completed); }
};

// Binding requests a peer sent, with their send times.
std::vector<std::pair<Instant, StunMessage>> requests(const Peer& p) {
  std::vector<std::pair<Instant, StunMessage>> out;
  for (const auto& [at, t] : p.sent) {
    auto m = StunMessage::parse_whole(t.bytes);
    if (m && m->stun_class() == StunClass::Request) out.emplace_back(at, *m);
  }
  return out;
}

TEST(IceConnectivity, TwoAgentsCompleteAndCarryMedia) {
  Pair2 t;
  t.net.introduce(*t.a, *t.b);
  ASSERT_TRUE(t.net.run(Duration::from_secs(5), [&] { return t.completed(); }));

  // Both report the same path, as the peer sees it.
  ASSERT_EQ(t.a->count(K::PathSelected), 1u);
  ASSERT_EQ(t.b->count(K::PathSelected), 1u);
  const IceEvent& ea = *std::find_if(t.a->events.begin(), t.a->events.end(),
                                     [](const IceEvent& e) { return e.kind == K::PathSelected; });
  const IceEvent& eb = *std::find_if(t.b->events.begin(), t.b->events.end(),
                                     [](const IceEvent& e) { return e.kind == K::PathSelected; });
  EXPECT_EQ(ea.local, kA1);
  EXPECT_EQ(ea.remote, kB1);
  EXPECT_EQ(eb.local, kB1);
  EXPECT_EQ(eb.remote, kA1);
  EXPECT_EQ(ea.local_type, CandidateType::Host);

  // Regular nomination: USE-CANDIDATE on exactly one check, sent by the controlling side only.
  size_t nominations = 0;
  for (const auto& [at, m] : requests(*t.a)) nominations += m.has_use_candidate();
  EXPECT_EQ(nominations, 1u);
  for (const auto& [at, m] : requests(*t.b)) EXPECT_FALSE(m.has_use_candidate());

  auto pa = t.a->agent.selected_pair(0, 1);
  ASSERT_TRUE(pa);
  EXPECT_EQ(*pa, (IcePath{kA1, kB1, false}));
  ASSERT_TRUE(t.net.send_media(*t.a, "\x80" "rtp-from-a"));
  ASSERT_TRUE(t.net.send_media(*t.b, "\x80" "rtp-from-b"));
  t.net.run_for(Duration::from_millis(100));
  ASSERT_EQ(t.b->media.size(), 1u);
  EXPECT_EQ(as_text(t.b->media[0].first), "\x80" "rtp-from-a");
  ASSERT_EQ(t.a->media.size(), 1u);
  EXPECT_EQ(as_text(t.a->media[0].first), "\x80" "rtp-from-b");
  auto cp = t.b->agent.component_pair(0, 1);
  ASSERT_TRUE(cp);
  EXPECT_EQ(cp->local, kB1);
  EXPECT_EQ(cp->remote, kA1);
}

TEST(IceConnectivity, ChecksLeaveOnePerPacingInterval) {
  Pair2 t({kA1, kA2}, {kB1, kB2});
  t.net.introduce(*t.a, *t.b);
  ASSERT_TRUE(t.net.run(Duration::from_secs(10), [&] { return t.completed(); }));
  // Every connectivity check (the requests sent before completion) is paced at
  // Ta = 50 ms across the agent; nothing is retransmitted on a 10 ms network.
  auto done = *t.a->first_time(K::Completed);
  std::optional<Instant> last;
  size_t checks = 0;
  for (const auto& [at, m] : requests(*t.a)) {
    if (at > done) break;
    if (last) {
      EXPECT_GE(at - *last, Duration::from_millis(50));
    }
    last = at;
    ++checks;
  }
  EXPECT_GE(checks, 2u);
}

TEST(IceConnectivity, ConsentIsRefreshedAndThenLostOnSchedule) {
  Pair2 t;
  t.net.introduce(*t.a, *t.b);
  ASSERT_TRUE(t.net.run(Duration::from_secs(5), [&] { return t.completed(); }));
  // A silent minute: consent checks every 5 s keep both paths alive.
  t.net.run_for(Duration::from_secs(60));
  EXPECT_FALSE(t.a->has(K::ConsentLost));
  EXPECT_FALSE(t.b->has(K::ConsentLost));
  size_t consent_checks = 0;
  Instant selected = *t.a->first_time(K::PathSelected);
  for (const auto& [at, m] : requests(*t.a)) consent_checks += at > selected;
  EXPECT_EQ(consent_checks, 12u);  // at +5 s, +10 s, ... +60 s

  // The far end goes away: consent is lost 30 s after the last refresh.
  Instant expires = *record(t.a->agent).streams[0].components[0].consent_expires;
  t.net.wall = [](const IceTransmit&) { return true; };
  ASSERT_TRUE(t.net.run(Duration::from_secs(40), [&] { return t.a->has(K::ConsentLost); }));
  EXPECT_EQ(*t.a->first_time(K::ConsentLost), expires);
  Bytes out;
  auto refused = t.a->agent.send(0, 1, as_bytes("\x80" "x"), out, t.net.now);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, SendError::Kind::ConsentLost);
  EXPECT_TRUE(out.empty());
}

TEST(IceConnectivity, ConsentSpacingFollowsTheTransactionId) {
  struct Case {
    uint8_t b0, b1;
    uint64_t interval_ms, expected_ms;
  } cases[] = {{0x00, 0x00, 5000, 4000}, {0xFF, 0xFF, 5000, 6000}, {0x00, 0x00, 4000, 4000}};
  for (const Case& c : cases) {
    IceConfig config;
    config.consent_interval = Duration::from_millis(c.interval_ms);
    Pair2 t({kA1}, {kB1}, IceRole::Controlled, config);
    t.net.introduce(*t.a, *t.b);
    ASSERT_TRUE(t.net.run(Duration::from_secs(5), [&] { return t.completed(); }));
    IceAgent& a = t.a->agent;
    Instant due = *record(a).streams[0].components[0].next_consent_check;
    record(a).transaction_ids.clear();
    TransactionId id{};
    id[0] = c.b0;
    id[1] = c.b1;
    id[11] = 1;
    a.push_transaction_id(id);
    a.handle_timeout(due);
    EXPECT_EQ(*record(a).streams[0].components[0].next_consent_check - due, Duration::from_millis(c.expected_ms))
        << int(c.b0) << " " << c.interval_ms;
  }
}

TEST(IceConnectivity, SilentPathGetsKeepalivesUnlessMediaFlows) {
  IceConfig config;
  config.consent_interval = Duration::from_secs(25);  // the first consent check 25 s after selection
  Pair2 t({kA1}, {kB1}, IceRole::Controlled, config);
  t.net.introduce(*t.a, *t.b);
  ASSERT_TRUE(t.net.run(Duration::from_secs(5), [&] { return t.completed(); }));
  auto indications_after = [&](Instant from) {
    size_t n = 0;
    for (const auto& [at, tr] : t.a->sent) {
      auto m = StunMessage::parse_whole(tr.bytes);
      n += at > from && m && m->stun_class() == StunClass::Indication;
    }
    return n;
  };
  Instant start = t.net.now;
  // Media every 20 ms for 5 s: no keepalive.
  for (int i = 0; i < 250; ++i) {
    ASSERT_TRUE(t.net.send_media(*t.a, "\x80" "m"));
    t.net.run_for(Duration::from_millis(20));
  }
  EXPECT_EQ(indications_after(start), 0u);
  // Then silence: one keepalive 15 s after the last datagram.
  Instant quiet = t.net.now;
  t.net.run_for(Duration::from_secs(16));
  EXPECT_EQ(indications_after(quiet), 1u);
  for (const auto& [at, tr] : t.a->sent) {
    if (at > quiet) {
      EXPECT_EQ(at - quiet, Duration::from_millis(14980));  // the last media left 20 ms before `quiet`
    }
  }
}

TEST(IceConnectivity, UnansweredCheckFollowsTheRetransmissionScheduleAndFails) {
  Pair2 t;
  t.net.wall = [](const IceTransmit&) { return true; };  // nothing arrives
  t.net.introduce(*t.a, *t.b);
  ASSERT_TRUE(t.net.run(Duration::from_secs(60), [&] { return t.a->has(K::Failed); }));
  auto sent = requests(*t.a);
  ASSERT_EQ(sent.size(), 7u);
  const Instant first = sent[0].first;
  const uint64_t expected[] = {0, 500, 1500, 3500, 7500, 15500, 31500};
  for (size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(sent[i].first - first, Duration::from_millis(expected[i])) << i;
    EXPECT_EQ(sent[i].second.transaction_id(), sent[0].second.transaction_id());
  }
  EXPECT_EQ(*t.a->first_time(K::StreamFailed) - first, Duration::from_millis(39500));
  auto report = t.a->agent.checked_pairs_report(0);
  ASSERT_EQ(report.size(), 1u);
  EXPECT_EQ(report[0].outcome, PathOutcome::of(PathOutcome::Kind::Unanswered));
}

TEST(IceConnectivity, BlockedPathLeavesTheOtherSelected) {
  Pair2 t({kA1, kA2}, {kB1});
  t.net.wall = [](const IceTransmit& tr) { return tr.source == kA1 || tr.destination == kA1; };
  t.net.introduce(*t.a, *t.b);
  ASSERT_TRUE(t.net.run(Duration::from_secs(60), [&] { return t.completed(); }));
  auto pa = t.a->agent.selected_pair(0, 1);
  ASSERT_TRUE(pa);
  EXPECT_EQ(pa->source, kA2);
  EXPECT_EQ(pa->destination, kB1);
}

TEST(IceConnectivity, RoleConflictIsResolvedAndCompletes) {
  Pair2 t({kA1}, {kB1}, IceRole::Controlling);
  t.net.introduce(*t.a, *t.b);
  ASSERT_TRUE(t.net.run(Duration::from_secs(10), [&] { return t.completed(); }));
  // b's tie-breaker is larger: a answers nothing with 487 but is told to switch.
  EXPECT_NE(record(t.a->agent).role, record(t.b->agent).role);
  EXPECT_TRUE(t.a->has(K::RoleChanged) || t.b->has(K::RoleChanged));
}

TEST(IceConnectivity, RestartKeepsMediaOnThePreviousPathUntilTheNewOneIsSelected) {
  Pair2 t({kA1, kA2}, {kB1});
  t.net.introduce(*t.a, *t.b);
  ASSERT_TRUE(t.net.run(Duration::from_secs(5), [&] { return t.completed(); }));
  auto before = t.a->agent.selected_pair(0, 1);
  ASSERT_TRUE(before);

  ASSERT_FALSE(t.a->agent.restart(creds("afrag", "anotherpasswordanotherp")));  // same fragment
  ASSERT_TRUE(t.a->agent.restart(creds("afr2", "a2passworda2passworda2p")));
  ASSERT_TRUE(t.b->agent.restart(creds("bfr2", "b2passwordb2passwordb2p")));
  ASSERT_EQ(record(t.a->agent).previous_paths.size(), 1u);

  // The new path only works from a's second address.
  t.net.wall = [&](const IceTransmit& tr) { return tr.source == before->source || tr.destination == before->source; };
  // Media still flows the old way, from a's side (the wall drops it, but the path is the previous one).
  auto during = t.a->agent.selected_pair(0, 1);
  ASSERT_TRUE(during);
  EXPECT_EQ(*during, *before);
  t.net.wall = nullptr;
  ASSERT_TRUE(t.net.send_media(*t.a, "\x80" "during-restart"));
  t.net.run_for(Duration::from_millis(50));
  ASSERT_FALSE(t.b->media.empty());
  EXPECT_EQ(as_text(t.b->media.back().first), "\x80" "during-restart");

  size_t selected_before = t.a->count(K::PathSelected);
  t.net.wall = [&](const IceTransmit& tr) { return tr.source == before->source || tr.destination == before->source; };
  ASSERT_TRUE(t.a->agent.set_remote_description(0, description_of(*t.b), t.net.now));
  ASSERT_TRUE(t.b->agent.set_remote_description(0, description_of(*t.a), t.net.now));
  t.net.drain();
  ASSERT_TRUE(t.net.run(Duration::from_secs(60), [&] { return t.a->count(K::PathSelected) > selected_before; }));
  EXPECT_TRUE(record(t.a->agent).previous_paths.empty());
  auto after = t.a->agent.selected_pair(0, 1);
  ASSERT_TRUE(after);
  EXPECT_NE(after->source, before->source);
}

TEST(IceConnectivity, SendBeforeSelectionAndItsRefusals) {
  Pair2 t;
  Bytes out;
  auto unknown = t.a->agent.send(3, 1, as_bytes("x"), out, t.net.now);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind, SendError::Kind::UnknownStream);
  auto no_component = t.a->agent.send(0, 2, as_bytes("x"), out, t.net.now);
  ASSERT_FALSE(no_component);
  EXPECT_EQ(no_component.error().kind, SendError::Kind::UnknownStream);
  auto no_path = t.a->agent.send(0, 1, as_bytes("x"), out, t.net.now);
  ASSERT_FALSE(no_path);
  EXPECT_EQ(no_path.error().kind, SendError::Kind::NoPath);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(record(t.a->agent).transmits.size(), 0u);
}

TEST(IceConnectivity, FullTransmitQueueDropsAndCounts) {
  Pair2 t;
  ASSERT_TRUE(t.a->agent.start_gathering(t.net.now));
  while (t.a->agent.poll_transmit()) {
  }
  for (int i = 0; i < 257; ++i) inside(t.a->agent).queue_transmit(0, kB1, Bytes{0x00, 0x01});
  EXPECT_EQ(record(t.a->agent).transmits.size(), 256u);
  EXPECT_EQ(record(t.a->agent).dropped_transmits, 1u);
}

}  // namespace
}  // namespace tovrek::nat
