/*
 * Drives a Wire on a virtual clock and checks what arrives, when, in which order and what was
 * counted. Most cases go through carry, which sends numbered datagrams at a fixed gap, jumps to
 * the next send or due time and records each arrival; order_of then reduces the record to the
 * numbers. Fixed seeds make the random shares repeat from run to run.
 */
#include "testing/wire.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovrek::testing {
namespace {

const SocketAddress kWireFrom = *SocketAddress::parse("198.51.100.1:5060");
const SocketAddress kWireTo = *SocketAddress::parse("198.51.100.2:5060");

// Datagram n carries its number in its first byte and is `size` bytes long.
Datagram numbered(uint8_t n, size_t size = 100) {
  // The size must be at least 1, because the number is written into the first byte.
  Bytes bytes(size, 0);
  bytes[0] = n;
  return {kWireFrom, kWireTo, std::move(bytes)};
}

// The clock reading at which a datagram was taken, with its number. Equality compares both, so two
// whole runs can be compared for timing as well as order.
struct Arrival {
  uint64_t at;
  uint8_t n;
  bool operator==(const Arrival&) const = default;
};

// Sends `count` datagrams one every `gap_ms` from time 0, then steps the
// clock from due time to due time and gives what arrived when.
std::vector<Arrival> carry(Wire& wire, size_t count, uint64_t gap_ms, size_t size = 100) {
  std::vector<Arrival> out;
  uint64_t now = 0;
  size_t sent = 0;
  // A lost datagram leaves nothing due, so the loop ends once all are sent and the wire is empty.
  // The number is one byte: a count above 256 would repeat numbers.
  while (sent < count || wire.next_due()) {
    while (sent < count && sent * gap_ms <= now) wire.send(numbered(uint8_t(sent++), size), now);
    while (auto d = wire.take_due(now)) {
      EXPECT_EQ(d->from, kWireFrom);
      EXPECT_EQ(d->to, kWireTo);
      EXPECT_EQ(d->bytes.size(), size);
      out.push_back({now, d->bytes[0]});
    }
    // UINT64_MAX means no send is left, so the due time alone decides. Three datagrams with a 20
    // ms gap and 25 ms latency step the clock through 0, 20, 25, 40, 45 and 65.
    uint64_t next = sent < count ? sent * gap_ms : UINT64_MAX;
    if (auto due = wire.next_due()) next = std::min(next, *due);
    if (next == UINT64_MAX) break;
    now = next;
  }
  return out;
}

std::vector<uint8_t> order_of(const std::vector<Arrival>& arrivals) {
  std::vector<uint8_t> out;
  for (const Arrival& a : arrivals) out.push_back(a.n);
  return out;
}

struct WireCase {
  std::string name;
  PathConditions conditions;
  size_t count, size;
  // Written in the cases as sent, delivered, lost, over_mtu, reordered.
  Wire::Counts counts;
  std::vector<uint8_t> order;  // empty: not checked beyond the counts
};

TEST(Wire, EachConditionShowsInTheCountsAndTheOrder) {
  PathConditions latency;
  latency.latency_ms = 25;
  PathConditions all_lost;
  all_lost.loss = 1.0;
  PathConditions held;
  held.reorder = 1.0;
  held.reorder_ms = 30;
  PathConditions tight;
  // The IPv4 and UDP headers add 28 bytes, so 1472 of payload makes exactly 1500 and passes, while
  // 1473 makes 1501 and is dropped.
  tight.mtu = 1500;
  PathConditions second_and_fourth;
  second_and_fourth.drop = [](size_t index, const Datagram&) { return index == 1 || index == 3; };
  PathConditions second_held;
  // With the default 10 ms latency, datagram 1 leaves at 20 and is due at 20 + 10 + 30 = 60.
  // Datagram 2 leaves at 40 and is due at 50, so it overtakes; datagram 3 follows at 70.
  second_held.hold = [](size_t index, const Datagram&) { return index == 1; };
  PathConditions half;
  half.loss = 0.5;
  const std::vector<WireCase> cases = {
      {"latency only", latency, 4, 100, {4, 4, 0, 0, 0}, {0, 1, 2, 3}},
      {"all lost", all_lost, 4, 100, {4, 0, 4, 0, 0}, {}},
      // Every datagram held 30 ms: the order stays, each is late.
      {"all held", held, 3, 100, {3, 3, 0, 0, 3}, {0, 1, 2}},
      {"1472 bytes fit 1500", tight, 2, 1472, {2, 2, 0, 0, 0}, {0, 1}},
      {"1473 bytes do not", tight, 2, 1473, {2, 0, 0, 2, 0}, {}},
      {"drop by index", second_and_fourth, 5, 100, {5, 3, 2, 0, 0}, {0, 2, 4}},
      // Held 30 ms with 20 ms between sends: it lands behind the next one.
      {"hold by index", second_held, 4, 100, {4, 4, 0, 0, 1}, {0, 2, 1, 3}},
  };
  for (const WireCase& c : cases) {
    Wire wire(7);
    wire.path(kWireFrom.ip(), kWireTo.ip(), c.conditions);
    auto arrivals = carry(wire, c.count, 20, c.size);
    EXPECT_EQ(wire.counts(kWireFrom.ip(), kWireTo.ip()), c.counts) << c.name;
    EXPECT_EQ(wire.counts(kWireFrom, kWireTo), c.counts) << c.name;
    EXPECT_EQ(order_of(arrivals), c.order) << c.name;
    // Nothing is counted against the other direction.
    EXPECT_EQ(wire.counts(kWireTo.ip(), kWireFrom.ip()), Wire::Counts{}) << c.name;
    // Same hosts but another port: the socket counts must match address and port, not the host
    // alone.
    SocketAddress other_port = kWireTo;
    other_port.set_port(5061);
    EXPECT_EQ(wire.counts(kWireFrom, other_port), Wire::Counts{}) << c.name;
  }

  // Half lost: the seeded share, the same on every run.
  Wire wire(7);
  wire.path(kWireFrom.ip(), kWireTo.ip(), half);
  auto arrivals = carry(wire, 200, 20);
  const Wire::Counts counts = wire.counts(kWireFrom.ip(), kWireTo.ip());
  EXPECT_EQ(counts.sent, 200u);
  EXPECT_EQ(counts.lost + counts.delivered, 200u);
  // About 100 losses are expected with a standard deviation near 7, so the bounds lie some four
  // deviations out on either side.
  EXPECT_GT(counts.lost, 70u);
  EXPECT_LT(counts.lost, 130u);
  Wire again(7);
  again.path(kWireFrom.ip(), kWireTo.ip(), half);
  EXPECT_EQ(carry(again, 200, 20), arrivals);
}

TEST(Wire, ArrivalsAreAtTheirDueTimesInDueOrder) {
  PathConditions latency;
  latency.latency_ms = 25;
  Wire wire(1);
  wire.path(kWireFrom.ip(), kWireTo.ip(), latency);
  EXPECT_EQ(carry(wire, 3, 20), (std::vector<Arrival>{{25, 0}, {45, 1}, {65, 2}}));

  // Equal due times leave in the order sent.
  Wire ties(1);
  // No path was set, so the default latency of 10 ms applies: nothing is due at 9 and all three
  // are at 10.
  ties.send(numbered(0), 0);
  ties.send(numbered(1), 0);
  ties.send(numbered(2), 0);
  EXPECT_FALSE(ties.take_due(9));
  std::vector<uint8_t> order;
  while (auto d = ties.take_due(10)) order.push_back(d->bytes[0]);
  EXPECT_EQ(order, (std::vector<uint8_t>{0, 1, 2}));
  EXPECT_FALSE(ties.next_due());

  // Jitter spreads the arrivals within its bound, and may reorder them.
  PathConditions jitter;
  jitter.latency_ms = 10;
  jitter.jitter_ms = 50;
  Wire spread(3);
  spread.path(kWireFrom.ip(), kWireTo.ip(), jitter);
  auto arrivals = carry(spread, 50, 20);
  ASSERT_EQ(arrivals.size(), 50u);
  bool reordered = false;
  for (size_t i = 0; i < arrivals.size(); ++i) {
    // carry sends datagram n at n * 20, so the number alone gives back the send time even when
    // arrivals are out of order.
    const uint64_t sent_at = uint64_t(arrivals[i].n) * 20;
    EXPECT_GE(arrivals[i].at, sent_at + 10);
    EXPECT_LE(arrivals[i].at, sent_at + 60);
    if (i > 0 && arrivals[i].n < arrivals[i - 1].n) reordered = true;
  }
  EXPECT_TRUE(reordered);
}

TEST(Wire, AReorderedShareLandsBehindWhatFollows) {
  PathConditions some_held;
  some_held.reorder = 0.3;
  some_held.reorder_ms = 50;
  Wire wire(11);
  wire.path(kWireFrom.ip(), kWireTo.ip(), some_held);
  auto arrivals = carry(wire, 100, 20);
  const Wire::Counts counts = wire.counts(kWireFrom.ip(), kWireTo.ip());
  EXPECT_EQ(counts.delivered, 100u);
  // Around 30 of the 100 should be held back.
  EXPECT_GT(counts.reordered, 10u);
  EXPECT_LT(counts.reordered, 50u);
  size_t behind = 0;
  // Counts each arrival whose number is below the one just before it. A held datagram is due 60 ms
  // after its send, while the next two are due 30 and 50 ms after it, so up to two can pass.
  for (size_t i = 1; i < arrivals.size(); ++i) behind += arrivals[i].n < arrivals[i - 1].n;
  EXPECT_GT(behind, 0u);
}

}  // namespace
}  // namespace tovrek::testing
