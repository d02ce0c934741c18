/*
 * Runs a peer's start attempts in a bounded loop and reports on stderr why each failed one was
 * given up. The caller's `attempt` typically waits through await_ready, and its outcome decides
 * between success, stopping and another port.
 */
#include "testing/peers/peer_start.hpp"

#include <cstdio>
#include <string>

#include "testing/sockets.hpp"

namespace tovrek::testing {
namespace {

std::string why(PeerReadiness outcome, uint16_t port, bool both) {
  if (outcome == PeerReadiness::NotYet)
    return "was not ready on port " + std::to_string(port) + " in time";
  if (port_taken(port, both)) return "could not bind port " + std::to_string(port) + ": another program took it";
  return "ended before it was ready on port " + std::to_string(port);
}

}  // namespace

PeerReadiness await_ready(ChildProcess& process, const std::function<bool()>& ready, Deadline deadline,
                          std::chrono::milliseconds step) {
  if (!process.started()) return PeerReadiness::Ended;
  bool is_ready = false;
  // An ended process is not probed with `ready`.
  process.wait_until([&] { return process.ended() || (is_ready = ready()); }, deadline, step);
  // Checked again after the wait, so a process that ended just after it looked ready counts as
  // Ended.
  if (process.ended()) return PeerReadiness::Ended;
  return is_ready ? PeerReadiness::Ready : PeerReadiness::NotYet;
}

// `port` is updated in place before the next attempt, so an attempt may read the caller's variable
// instead of its argument, as Sipp::launch does. After a failure it holds the last port tried.
bool start_until_ready(std::string_view peer, uint16_t& port, const std::function<uint16_t()>& pick,
                       const std::function<PeerReadiness(uint16_t port)>& attempt, bool both) {
  for (int n = 1;; ++n) {
    const PeerReadiness outcome = attempt(port);
    if (outcome == PeerReadiness::RanToEnd) {
      std::fprintf(stderr,
                   "%.*s: ended before it was seen ready on port %u (it ran, or failed other than for its port); "
                   "not started again\n",
                   static_cast<int>(peer.size()), peer.data(), port);
      return false;
    }
    if (outcome == PeerReadiness::Ready) {
      if (n > 1)
        std::fprintf(stderr, "%.*s: ready on port %u (attempt %d of %d)\n", static_cast<int>(peer.size()),
                     peer.data(), port, n, kPeerAttempts);
      return true;
    }
    // Worked out before pick(), which may change the ports the caller holds.
    const std::string reason = why(outcome, port, both);
    if (n == kPeerAttempts) {
      std::fprintf(stderr, "%.*s: %s (attempt %d of %d); giving up\n", static_cast<int>(peer.size()), peer.data(),
                   reason.c_str(), n, kPeerAttempts);
      return false;
    }
    const uint16_t next = pick();
    std::fprintf(stderr, "%.*s: %s (attempt %d of %d); starting it again on port %u\n",
                 static_cast<int>(peer.size()), peer.data(), reason.c_str(), n, kPeerAttempts, next);
    port = next;
  }
}

}  // namespace tovrek::testing
