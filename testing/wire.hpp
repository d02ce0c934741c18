#pragma once
// An in-memory network between hosts on a virtual clock: each direction
// between two IP addresses has its latency, jitter, loss, reordering and MTU,
// drawn from a seeded generator, so that a run replays exactly. Nothing
// opens a socket and nothing sleeps; the caller moves the clock.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <utility>

#include "tovrek-base/bytes.hpp"
#include "tovrek-base/net.hpp"

namespace tovrek::testing {

struct Datagram {
  SocketAddress from, to;
  Bytes bytes;
};

// What one direction of a path does to what crosses it.
struct PathConditions {
  uint64_t latency_ms = 10;
  uint64_t jitter_ms = 0;  // a uniform extra delay of 0..jitter_ms
  double loss = 0;         // the share lost, each datagram on its own
  double reorder = 0;      // the share held back by reorder_ms, behind what follows
  uint64_t reorder_ms = 30;
  // The IP datagram limit: a payload whose IP and UDP headers (28 bytes over
  // IPv4, 48 over IPv6) take it past this is dropped and counted.
  size_t mtu = 1500;
  // Exact losses for a test: the index-th datagram sent in this direction
  // (from 0) is lost when this says so ("the second INVITE").
  std::function<bool(size_t index, const Datagram&)> drop;
  // Exact reorderings: what this says of is held back by reorder_ms.
  std::function<bool(size_t index, const Datagram&)> hold;
};

class Wire {
 public:
  // What happened in one direction between two addresses.
  struct Counts {
    size_t sent = 0, delivered = 0, lost = 0, over_mtu = 0, reordered = 0;
    bool operator==(const Counts&) const = default;
  };

  explicit Wire(uint64_t seed) : seed_(seed) {}

  // The conditions from `from` to `to` (one direction, by IP address); a
  // direction never set has PathConditions{}.
  void path(const IpAddress& from, const IpAddress& to, PathConditions conditions);

  // Takes a datagram sent at `now_ms`: it is lost, or due at a later time.
  void send(Datagram datagram, uint64_t now_ms);
  // The next datagram due at `now_ms`, in order of due time, equal times in
  // the order they were sent.
  std::optional<Datagram> take_due(uint64_t now_ms);
  // When the next datagram is due; none while nothing is on its way.
  std::optional<uint64_t> next_due() const;

  // Between two hosts, every port; or between two sockets.
  Counts counts(const IpAddress& from, const IpAddress& to) const;
  Counts counts(const SocketAddress& from, const SocketAddress& to) const;

 private:
  struct Direction {
    PathConditions conditions;
    uint64_t state = 0;  // the direction's own generator, so that one direction's traffic moves no other's draws
    Counts counts;
  };
  Direction& direction(const IpAddress& from, const IpAddress& to);
  static double draw(Direction& d);

  uint64_t seed_;
  uint64_t sent_ = 0;
  std::map<std::pair<IpAddress, IpAddress>, Direction> directions_;
  std::map<std::pair<SocketAddress, SocketAddress>, Counts> socket_counts_;
  std::map<std::pair<uint64_t, uint64_t>, Datagram> in_flight_;  // (due, send order)
};

}  // namespace tovrek::testing
