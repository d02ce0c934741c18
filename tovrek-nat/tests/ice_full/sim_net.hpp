#pragma once
// An in-memory network on a virtual clock for agents of our own: datagrams
// cross after a fixed latency unless a wall drops them, and time jumps to the
// next deadline or arrival.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tovrek-nat/ice/full/agent.hpp"
#include "tovrek-nat/tests/ice_full/agent_access.hpp"

namespace tovrek::nat::sim {

inline SocketAddress sa(std::string_view text) { return *SocketAddress::parse(text); }

struct Peer {
  std::string name;
  IceAgent agent;
  std::vector<SocketAddress> hosts;
  uint8_t tag = 0;
  uint64_t next_id = 0;
  std::vector<IceEvent> events;
  std::vector<Instant> event_times;
  std::vector<std::pair<Instant, IceTransmit>> sent;  // every datagram the agent queued
  std::vector<std::pair<Bytes, Instant>> media;  // payloads handed out as Media
  uint64_t sent_datagrams = 0;

  // Fills the pool; the first two bytes give a consent spacing of exactly 1.0.
  void fill() {
    while (agent.transaction_id_room() > 0) {
      TransactionId id{};
      id[0] = 0x80;
      id[1] = 0x00;
      id[2] = tag;
      store_be64(id.data() + 4, ++next_id);
      agent.push_transaction_id(id);
    }
  }
  std::optional<Instant> first_time(IceEvent::Kind kind) const {
    for (size_t i = 0; i < events.size(); ++i)
      if (events[i].kind == kind) return event_times[i];
    return std::nullopt;
  }
  bool has(IceEvent::Kind kind) const {
    for (const IceEvent& e : events)
      if (e.kind == kind) return true;
    return false;
  }
  size_t count(IceEvent::Kind kind) const {
    size_t n = 0;
    for (const IceEvent& e : events) n += e.kind == kind;
    return n;
  }
};

inline IceCredentials creds(std::string_view ufrag, std::string_view pwd) {
  return IceCredentials::make(ufrag, as_bytes(pwd));
}

inline std::unique_ptr<Peer> make_peer(std::string name, IceRole role, uint64_t tie, std::vector<SocketAddress> hosts,
                                       IceCredentials credentials, uint8_t tag, IceConfig config = {}) {
  auto agent = IceAgent::create(std::move(config), std::move(credentials), role, tie);
  EXPECT_TRUE(agent);
  auto p = std::make_unique<Peer>(Peer{std::move(name), std::move(*agent), hosts, tag, 0, {}, {}, {}, {}, 0});
  std::vector<HostAddress> addresses;
  for (const SocketAddress& h : hosts) addresses.push_back(HostAddress{1, h});
  EXPECT_TRUE(p->agent.add_stream(addresses));
  p->fill();
  return p;
}

inline RemoteIceDescription description_of(const Peer& p) {
  RemoteIceDescription d;
  d.ufrag = record(p.agent).local_credentials.ufrag;
  d.pwd = SecretBytes(record(p.agent).local_credentials.pwd.span());
  d.candidates = p.agent.local_candidates(0);
  return d;
}

class Net {
 public:
  Instant now = Instant::from_millis(1000);
  Duration latency = Duration::from_millis(10);
  // Datagrams for which this says true are lost.
  std::function<bool(const IceTransmit&)> wall;
  std::vector<Peer*> peers;
  uint64_t steps = 0;

  void add(Peer& p) { peers.push_back(&p); }

  // Both agents start gathering and learn each other's description.
  void introduce(Peer& a, Peer& b) {
    ASSERT_TRUE(a.agent.start_gathering(now));
    ASSERT_TRUE(b.agent.start_gathering(now));
    ASSERT_TRUE(a.agent.set_remote_description(0, description_of(b), now));
    ASSERT_TRUE(b.agent.set_remote_description(0, description_of(a), now));
    drain();
  }

  // Moves queued datagrams into flight and events into each peer's log.
  void drain() {
    for (Peer* p : peers) {
      while (auto t = p->agent.poll_transmit()) {
        ++p->sent_datagrams;
        p->sent.emplace_back(now, *t);
        if (wall && wall(*t)) continue;
        flight_.emplace(now + latency, std::move(*t));
      }
      while (auto e = p->agent.poll_event()) {
        p->events.push_back(*e);
        p->event_times.push_back(now);
      }
      p->fill();
    }
  }

  // One jump of the clock to the next arrival or deadline (at most `limit`).
  void step(Instant limit) {
    std::optional<Instant> next;
    if (!flight_.empty()) next = flight_.begin()->first;
    for (Peer* p : peers) {
      auto d = p->agent.poll_timeout();
      if (d && (!next || *d < *next)) next = d;
    }
    Instant to = next ? std::min(std::max(*next, now), limit) : limit;
    now = to;
    ++steps;
    while (!flight_.empty() && flight_.begin()->first <= now) {
      IceTransmit t = std::move(flight_.begin()->second);
      flight_.erase(flight_.begin());
      deliver(t);
    }
    for (Peer* p : peers) {
      auto d = p->agent.poll_timeout();
      if (d && *d <= now) p->agent.handle_timeout(now);
    }
    drain();
  }

  // Steps until `done` holds or the clock passes now + `span`.
  bool run(Duration span, const std::function<bool()>& done) {
    Instant until = now + span;
    while (now < until) {
      if (done()) return true;
      step(until);
    }
    return done();
  }
  void run_for(Duration span) { run(span, [] { return false; }); }

  // Sends media from `from` on its stream 0, component 1.
  bool send_media(Peer& from, std::string_view text) {
    Bytes out;
    auto path = from.agent.send(0, 1, as_bytes(text), out, now);
    if (!path) return false;
    IceTransmit t{.bytes = std::move(out), .source = path->source, .destination = path->destination};
    if (!(wall && wall(t))) flight_.emplace(now + latency, std::move(t));
    return true;
  }

 private:
  void deliver(const IceTransmit& t) {
    for (Peer* p : peers) {
      for (const SocketAddress& h : p->hosts) {
        if (h != t.destination) continue;
        ReceiveOutcome r = p->agent.receive(h, t.source, t.bytes, now);
        if (r.kind == ReceiveOutcome::Kind::Media)
          p->media.emplace_back(Bytes(t.bytes.begin() + r.start, t.bytes.begin() + r.end), now);
        return;
      }
    }
  }
  std::multimap<Instant, IceTransmit> flight_;
};

}  // namespace tovrek::nat::sim
