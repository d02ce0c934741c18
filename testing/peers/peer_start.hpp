#pragma once
// Starting a peer on a port picked a moment before. Another program can
// bind that port first, and a loaded machine can hold a starting peer back
// for long: an attempt that ends before it is ready, or is not ready within
// its bound, is given up and the peer started again on a freshly picked
// port, a few times. Each attempt given up is printed ("sipp: ..."), so a
// test's output says which port and attempt it ran on.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

#include "testing/deadline.hpp"
#include "testing/process.hpp"

namespace tovrek::testing {

// How an attempt to start a peer came out. Ended: it could not start (its
// port taken, say) and is started again; RanToEnd: it ended for another
// reason (it ran its work before it was seen ready, say) and is not.
enum class PeerReadiness { Ready, Ended, NotYet, RanToEnd };

// How many times a peer is started before its runner gives up.
inline constexpr int kPeerAttempts = 3;
// How long one attempt may take to become ready: a peer under a sanitizer
// build on a busy machine takes seconds where an idle one takes a moment,
// and a ready peer ends the wait at once.
inline constexpr std::chrono::milliseconds kPeerReadyLimit = std::chrono::seconds(60);

// Waits until `ready` holds of a running `process`, looking again whenever
// it writes or ends and at least every `step`; Ended once it ended.
PeerReadiness await_ready(ChildProcess& process, const std::function<bool()>& ready, Deadline deadline,
                          std::chrono::milliseconds step = std::chrono::milliseconds(5));

// Starts `peer` on `port` and, while an attempt is not ready, again on a
// port from `pick` (the same one where the port is fixed), at most
// kPeerAttempts times. `attempt` starts the peer on the port it is given and
// waits for it; `both` tells whether the peer binds TCP beside UDP (to say
// whether the port was taken). True once an attempt was ready; `port` is
// then the one it runs on.
bool start_until_ready(std::string_view peer, uint16_t& port, const std::function<uint16_t()>& pick,
                       const std::function<PeerReadiness(uint16_t port)>& attempt, bool both = false);

}  // namespace tovrek::testing
