#pragma once
// One of our agents on a real UDP socket, driven on the steady clock the way a
// media session drives it: every datagram goes to `receive`, the timer step
// runs once `poll_timeout` has passed, and what the agent queues leaves on the
// socket.
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "tovrek-nat/ice/full/agent.hpp"
#include "tovrek-nat/tests/ice_full/netns.hpp"

namespace tovrek::nat::test {

struct RealAgent {
  RealAgent(IceAgent a, UdpSocket s) : agent(std::move(a)), socket(std::move(s)), local(socket.address()) {}
  IceAgent agent;
  UdpSocket socket;
  SocketAddress local;
  std::chrono::steady_clock::time_point origin = std::chrono::steady_clock::now();
  uint64_t next_id = 0;
  std::vector<IceEvent> events;
  std::vector<std::string> media;
  // What `receive` answered NotMine to.
  std::vector<std::pair<SocketAddress, Bytes>> not_mine;

  Instant now() const {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - origin).count();
    return Instant::from_parts(1 + static_cast<uint64_t>(ns) / 1'000'000'000, static_cast<uint32_t>(ns % 1'000'000'000));
  }
  void fill() {
    while (agent.transaction_id_room() > 0) {
      TransactionId id{};
      store_be64(id.data(), 0x9E3779B97F4A7C15ull * ++next_id);
      store_be32(id.data() + 8, static_cast<uint32_t>(next_id));
      agent.push_transaction_id(id);
    }
  }
  void flush() {
    while (auto t = agent.poll_transmit()) socket.send_to(t->bytes, t->destination);
    while (auto e = agent.poll_event()) events.push_back(*e);
    fill();
  }
  // Runs the agent for up to `wait_ms` of real time.
  void pump(int wait_ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    do {
      int wait = 5;
      if (auto d = agent.poll_timeout()) {
        Instant n = now();
        wait = *d <= n ? 0 : static_cast<int>(std::min<uint64_t>((*d - n).as_millis() + 1, 5));
      }
      while (auto got = socket.receive(wait)) {
        wait = 0;
        fill();
        ReceiveOutcome r = agent.receive(local, got->second, got->first, now());
        if (r.kind == ReceiveOutcome::Kind::Media)
          media.emplace_back(as_text(ByteSpan(got->first).subspan(r.start, r.end - r.start)));
        if (r.kind == ReceiveOutcome::Kind::NotMine) not_mine.emplace_back(got->second, got->first);
        flush();
      }
      fill();
      if (auto d = agent.poll_timeout(); d && *d <= now()) agent.handle_timeout(now());
      flush();
    } while (std::chrono::steady_clock::now() < until);
  }
  bool has(IceEvent::Kind kind) const {
    return std::any_of(events.begin(), events.end(), [&](const IceEvent& e) { return e.kind == kind; });
  }
  bool got(std::string_view what) const { return std::find(media.begin(), media.end(), what) != media.end(); }
};

}  // namespace tovrek::nat::test
