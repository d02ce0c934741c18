#pragma once
// Test host: drives an agent over real sockets on 127.0.0.1 the way an
// application does: a poll loop that hands received datagrams and stream
// bytes to the agent's input entry, pumps the endpoint's timers with the
// current time and sends what was queued. Stream bytes can be handed in one
// byte per call, so framing is exercised at every split.
#include <chrono>
#include <functional>
#include <map>
#include <vector>

#include "tovrek-ua/agent/agent.hpp"

namespace tovrek::ua::testing {

class AgentHost {
 public:
  // Binds a UDP socket on 127.0.0.1 at a free port as the agent's transport 1.
  explicit AgentHost(Agent& agent);
  ~AgentHost();
  AgentHost(const AgentHost&) = delete;
  AgentHost& operator=(const AgentHost&) = delete;

  SocketAddress local() const { return local_; }
  Instant now() const;
  // Listens for TCP on 127.0.0.1: each accepted connection is bound as a
  // transport of its own (ids from 2 on) with the peer as its far end.
  SocketAddress listen_tcp();
  // Hands stream bytes in one byte per call.
  void split_streams_at_every_byte() { split_ = true; }
  // Runs the loop until `done` holds (looked at after every step) or
  // `limit` passes; true when `done` held. Every agent event is kept.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit);
  const std::vector<Event>& events() const { return events_; }

 private:
  void flush();
  void feed(core::TransportId id, ByteSpan bytes);

  Agent& agent_;
  int fd_ = -1;
  SocketAddress local_;
  std::chrono::steady_clock::time_point start_;
  std::vector<Event> events_;
  int listen_fd_ = -1;
  SocketAddress tcp_local_;
  std::map<core::TransportId, int> streams_;
  core::TransportId next_stream_ = 2;
  bool split_ = false;
};

// The first unclaimed endpoint event of that kind the host saw.
template <class T>
const T* first_unclaimed(const AgentHost& host) {
  for (const Event& e : host.events())
    if (const auto* u = e.get<event::Unclaimed>())
      if (const T* t = u->event.get<T>()) return t;
  return nullptr;
}

}  // namespace tovrek::ua::testing
