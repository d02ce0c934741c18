#pragma once
// Which call STUN on a call's socket belongs to, and the checks that come
// before a call can answer them.
#include <memory>
#include <optional>
#include <vector>

#include "tovrek-base/bytes.hpp"
#include "tovrek-base/net.hpp"
#include "tovrek-nat/ice/credentials.hpp"
#include "tovrek/engine/engine.hpp"
#include "tovrek/session/lite_checks.hpp"

namespace tovrek::engine {

// The first of `sessions` (in order, each locked while asked) that takes the
// datagram as kind 0 (its own STUN traffic, or its peer's media without ICE)
// or kind 1 (control traffic of one of its TURN relays).
struct CallSession {
  uint32_t call = 0;
  std::shared_ptr<session::SharedMediaSession> session;
};
std::optional<CallSession> session_owning_datagram(const std::vector<CallSession>& sessions,
                                                   const SocketAddress& local, const SocketAddress& from,
                                                   ByteSpan bytes, int kind);

// The sessions whose media runs on the socket, by call id.
std::vector<CallSession> sessions_on_socket(Engine& engine, const SocketAddress& local);
// Where the call's ICE prepared before its session runs; none without a record.
std::optional<SocketAddress> plan_socket(const Engine& engine, uint32_t call, const session::IcePlan& plan);
// Whether a pending agent takes the datagram as its own STUN traffic.
bool plan_owns_datagram(const session::IcePlan& plan, const SocketAddress& local, const SocketAddress& from,
                        ByteSpan bytes);

}  // namespace tovrek::engine
