/*
 * Carries datagrams between addresses in memory, in time that only the caller moves. Sending draws
 * a fate from the direction's own generator, then either counts a drop or files the datagram under
 * its due time; taking removes the earliest one due and counts it delivered. Counts are kept per
 * pair of hosts and per pair of sockets, and each change has to reach both.
 */
#include "testing/wire.hpp"

namespace tovrek::testing {
namespace {

// splitmix64: a small generator whose output is the same on every platform
// (the standard distributions are not).
uint64_t next_state(uint64_t& state) {
  uint64_t z = (state += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

uint64_t address_key(const IpAddress& ip) {
  uint64_t key = ip.is_v4() ? 4 : 6;
  for (size_t i = 0; i < ip.size(); ++i) key = key * 0x100000001b3ull ^ ip.data()[i];
  return key;
}

size_t header_bytes(const IpAddress& ip) { return ip.is_v4() ? 20 + 8 : 40 + 8; }

}  // namespace

Wire::Direction& Wire::direction(const IpAddress& from, const IpAddress& to) {
  auto [it, added] = directions_.try_emplace({from, to});
  if (added) {
    // The generator starts from the seed and both addresses, so the order in which directions
    // first appear changes no draws. The factor 31 makes the two ways between a pair differ.
    uint64_t mix = seed_ ^ address_key(from) * 31 ^ address_key(to);
    it->second.state = next_state(mix);
  }
  return it->second;
}

// Keeps the top 53 bits, which a double holds exactly, and scales them to at least 0 and below 1.
// A loss of 1.0 therefore loses everything and 0 nothing.
double Wire::draw(Direction& d) { return double(next_state(d.state) >> 11) * 0x1.0p-53; }

void Wire::path(const IpAddress& from, const IpAddress& to, PathConditions conditions) {
  // Only the conditions change: counts and generator state carry on, and datagrams in flight keep
  // their due times.
  direction(from, to).conditions = std::move(conditions);
}

void Wire::send(Datagram datagram, uint64_t now_ms) {
  Direction& d = direction(datagram.from.ip(), datagram.to.ip());
  const PathConditions& c = d.conditions;
  Counts& pair = socket_counts_[{datagram.from, datagram.to}];
  const size_t index = d.counts.sent++;
  ++pair.sent;
  // Every datagram takes the same draws, whatever becomes of it, so one
  // change of conditions moves no later datagram's fate.
  const double lose = draw(d), late = draw(d), held = draw(d);
  if ((c.drop && c.drop(index, datagram)) || lose < c.loss) {
    ++d.counts.lost;
    ++pair.lost;
    return;
  }
  if (datagram.bytes.size() + header_bytes(datagram.to.ip()) > c.mtu) {
    ++d.counts.over_mtu;
    ++pair.over_mtu;
    return;
  }
  // The draw is below 1, so a jitter of 50 gives 0 to 50 whole milliseconds after truncation.
  uint64_t due = now_ms + c.latency_ms + uint64_t(late * double(c.jitter_ms + 1));
  if (held < c.reorder || (c.hold && c.hold(index, datagram))) {
    due += c.reorder_ms;
    ++d.counts.reordered;
    ++pair.reordered;
  }
  // The running number makes every key unique and sorts equal due times by send order.
  in_flight_.emplace(std::pair{due, sent_++}, std::move(datagram));
}

std::optional<Datagram> Wire::take_due(uint64_t now_ms) {
  if (in_flight_.empty() || in_flight_.begin()->first.first > now_ms) return std::nullopt;
  auto node = in_flight_.extract(in_flight_.begin());
  Datagram datagram = std::move(node.mapped());
  ++direction(datagram.from.ip(), datagram.to.ip()).counts.delivered;
  ++socket_counts_[{datagram.from, datagram.to}].delivered;
  return datagram;
}

std::optional<uint64_t> Wire::next_due() const {
  if (in_flight_.empty()) return std::nullopt;
  return in_flight_.begin()->first.first;
}

Wire::Counts Wire::counts(const IpAddress& from, const IpAddress& to) const {
  auto it = directions_.find({from, to});
  return it == directions_.end() ? Counts{} : it->second.counts;
}

Wire::Counts Wire::counts(const SocketAddress& from, const SocketAddress& to) const {
  auto it = socket_counts_.find({from, to});
  return it == socket_counts_.end() ? Counts{} : it->second;
}

}  // namespace tovrek::testing
