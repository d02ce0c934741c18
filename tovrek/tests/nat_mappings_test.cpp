// The NAT mappings on a virtual clock: the Binding schedule of a silent
// server, skips and failover, the events of answers that move, the bounded
// ring; and coturn as the real STUN server.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/deadline.hpp"
#include "testing/peers/coturn.hpp"
#include "testing/sockets.hpp"
#include "testing/stun_answer.hpp"
#include "tovrek-nat/stun/message.hpp"
#include "tovrek/engine/nat_mappings.hpp"

namespace tovrek::engine {
namespace {

const SocketAddress kSignalling(IpAddress::v4({192, 168, 1, 10}), 5060);
const SocketAddress kNatMedia(IpAddress::v4({192, 168, 1, 10}), 40000);
const SocketAddress kServerA(IpAddress::v4({198, 51, 100, 1}), 3478);
const SocketAddress kServerB(IpAddress::v4({198, 51, 100, 2}), 3478);
const SocketAddress kPublic(IpAddress::v4({203, 0, 113, 5}), 61000);
// Differs from kPublic in the port alone, which must already count as a move.
const SocketAddress kPublicMoved(IpAddress::v4({203, 0, 113, 5}), 61001);

// The seed is fixed, so the generator starts alike in each test and a failure can be repeated.
crypto::Entropy seed_generator() {
  std::array<uint8_t, 32> seed{};
  seed[0] = 0x4e;
  return crypto::Entropy(ByteSpan(seed.data(), seed.size()));
}

// The instant is the virtual time at which drain took the request out. It equals the time of
// sending only because run_until drains after each poll, before the clock moves again.
struct NatSent {
  Instant at;
  OutgoingStun stun;
};

// A NatMappings and a virtual clock that jumps from deadline to deadline.
struct MappingsClock {
  // Must stay above nat: members are initialised in the order they are declared, and the
  // constructor hands this generator to nat.
  crypto::Entropy engine_generator = seed_generator();
  NatMappings nat;
  Instant now;
  std::vector<NatSent> sent;
  std::vector<NatEvent> events;

  explicit MappingsClock(const SocketAddress& first) : nat(first, engine_generator) {}

  void drain() {
    while (auto o = nat.pop_outgoing()) sent.push_back({now, std::move(*o)});
    while (auto e = nat.pop_event()) events.push_back(std::move(*e));
  }
  // Runs every deadline up to `until`, then stands at `until`.
  void run_until(Instant until) {
    // Whatever was queued before the call is collected first, so it carries the present time and
    // not that of the next deadline.
    drain();
    // The loop relies on poll moving the deadline on or clearing it. A deadline equal to now is
    // run at once, one before now fails the test, and one exactly at until is still run.
    while (auto d = nat.next_deadline()) {
      ASSERT_GE(*d, now) << "a deadline in the past";
      if (*d > until) break;
      now = *d;
      nat.poll(now);
      drain();
    }
    now = until;
  }
  // Answers the newest request to `socket` with `mapped`.
  bool answer(const SocketAddress& socket, const SocketAddress& mapped) {
    // Draining first makes a request queued just before, for example by map, available to be
    // answered. The result is false if nothing was ever sent for the socket.
    drain();
    // The search runs from the newest request back, because the response is built from that
    // request's bytes and sent in the name of the server it went to. After a failover this answers
    // the new server and not the old one.
    for (auto it = sent.rbegin(); it != sent.rend(); ++it) {
      if (it->stun.socket != socket) continue;
      Bytes response = tovrek::testing::stun_answer(it->stun.bytes, nat::StunClass::SuccessResponse,
                                                    [&](nat::StunWriter& w) {
                                                      (void)w.add_xor_address(nat::attr::XorMappedAddress, mapped);
                                                    });
      bool taken = nat.receive(socket, it->stun.server, response, now);
      drain();
      return taken;
    }
    return false;
  }
};

// Times are in seconds. The expected halves are exact in binary, so the lists can be compared for
// equality.
std::vector<double> send_times(const std::vector<NatSent>& sent) {
  std::vector<double> out;
  for (const NatSent& s : sent) out.push_back(static_cast<double>(s.at.since_origin().as_millis()) / 1000.0);
  return out;
}

// The cast drops anything below a millisecond.
Instant at_secs(double s) { return Instant::from_millis(static_cast<uint64_t>(s * 1000)); }

// Requests go out at 0, 0.5, 1.5 and 3.5 s, the gaps doubling from 0.5 s, and the server is given
// up at 5.5 s, 2 s after the last one. A signalling socket keeps trying after that; a media socket
// stops.
TEST(NatMappings, SilentServerIsAskedFourTimesThenSkippedWithADoublingBackoff) {
  struct Case {
    const char* name;
    bool media;
    std::vector<Duration> backoffs;  // as they change, over an hour
  };
  const std::vector<Case> cases = {
      {"signalling", false,
       {Duration::from_secs(30), Duration::from_secs(60), Duration::from_secs(120), Duration::from_secs(240),
        Duration::from_secs(480), Duration::from_secs(600)}},
      // A media socket with no public address asks no more.
      {"media", true, {Duration::from_secs(30)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SocketAddress socket = c.media ? kNatMedia : kSignalling;
    MappingsClock clock(kServerA);
    clock.nat.map(socket, c.media, clock.now);
    EXPECT_EQ(clock.nat.state(socket).kind, MappingState::Kind::Pending);
    // Stops just short of the failure at 5.5 s, so the checks below see the four requests and no
    // event yet.
    clock.run_until(at_secs(5.4));
    EXPECT_EQ(send_times(clock.sent), (std::vector<double>{0, 0.5, 1.5, 3.5}));
    for (const NatSent& s : clock.sent) {
      EXPECT_EQ(s.stun.server, kServerA);
      auto m = nat::StunMessage::parse_whole(s.stun.bytes);
      ASSERT_TRUE(m);
      EXPECT_EQ(m->method(), nat::kMethodBinding);
      EXPECT_EQ(m->stun_class(), nat::StunClass::Request);
      // The repeats carry the first request's transaction id, so an answer to any of the four
      // would fit the same transaction.
      EXPECT_EQ(m->transaction_id(), nat::StunMessage::parse_whole(clock.sent[0].stun.bytes)->transaction_id());
    }
    EXPECT_TRUE(clock.events.empty());
    clock.run_until(at_secs(5.5));
    // The order counts: the server list reports its failure before the socket is told that it has
    // no answer.
    EXPECT_EQ(clock.events,
              (std::vector<NatEvent>{{NatEvent::AllServersFailed{kServerA}}, {NatEvent::Unanswered{socket}}}));
    EXPECT_EQ(clock.nat.state(socket).kind, MappingState::Kind::Unanswered);
    ASSERT_TRUE(clock.nat.servers.entries[0].skip_until);
    // The failure at 5.5 s plus the first backoff of 30 s.
    EXPECT_EQ(*clock.nat.servers.entries[0].skip_until, at_secs(35.5));

    std::vector<Duration> backoffs{clock.nat.servers.entries[0].backoff};
    clock.sent.clear();
    // An attempt takes 5.5 s to fail, so looking once a second cannot miss a step of the backoff.
    // It doubles from 30 to 480 s and then stops at 600, where doubling would give 960.
    for (int second = 6; second <= 3600; ++second) {
      clock.run_until(Instant::from_millis(uint64_t(second) * 1000));
      const Duration backoff = clock.nat.servers.entries[0].backoff;
      if (backoff != backoffs.back()) backoffs.push_back(backoff);
    }
    EXPECT_EQ(backoffs, c.backoffs);
    EXPECT_EQ(clock.events.size(), 2u) << "neither event is raised again";
    if (c.media) {
      // The media socket leaves no request and no deadline behind, and with nothing to raise
      // another failure the backoff stays at 30 s.
      EXPECT_TRUE(clock.sent.empty());
      EXPECT_FALSE(clock.nat.next_deadline());
    } else {
      // The same server again 25 s after the failure, while it is still skipped.
      ASSERT_FALSE(clock.sent.empty());
      // The retry comes 25 s after the failure at 5.5 s, ahead of the 35.5 s at which the skip
      // ends.
      EXPECT_EQ(clock.sent[0].at, at_secs(30.5));
      EXPECT_EQ(clock.sent[0].stun.server, kServerA);
    }
  }
}

TEST(NatMappings, FailingFirstServerMovesTheSocketToTheSecond) {
  MappingsClock clock(kServerA);
  clock.nat.servers.add(kServerB);
  clock.nat.servers.add(kServerA);  // listed once
  ASSERT_EQ(clock.nat.servers.entries.size(), 2u);
  clock.nat.map(kSignalling, false, clock.now);
  clock.run_until(at_secs(5.5));
  // With a second server untried, the first one's failure gives ServerChanged alone: neither
  // AllServersFailed nor Unanswered is raised.
  EXPECT_EQ(clock.events, (std::vector<NatEvent>{{NatEvent::ServerChanged{kServerA, kServerB}}}));
  ASSERT_EQ(clock.sent.back().stun.server, kServerB);
  // The second server is asked at the very instant the first is given up, with no wait between
  // them.
  EXPECT_EQ(clock.sent.back().at, at_secs(5.5));
  // An answer from the first server, late, is taken and changes nothing.
  EXPECT_TRUE(clock.nat.receive(kSignalling, kServerA,
                                tovrek::testing::stun_answer(clock.sent.front().stun.bytes,
                                                             nat::StunClass::SuccessResponse),
                                clock.now));
  // The newest request is now the one to the second server, so this answer comes from there and
  // completes the mapping.
  ASSERT_TRUE(clock.answer(kSignalling, kPublic));
  EXPECT_EQ(clock.events, (std::vector<NatEvent>{{NatEvent::ServerChanged{kServerA, kServerB}},
                                                 {NatEvent::Mapped{kSignalling, kPublic}}}));
  EXPECT_EQ(clock.nat.state(kSignalling), (MappingState{MappingState::Kind::Mapped, kPublic}));
  EXPECT_EQ(clock.nat.current_server(IpAddress::Family::V4), kServerB);
}

TEST(NatMappings, RefreshesReportOnlyAMove) {
  MappingsClock clock(kServerA);
  clock.nat.map(kSignalling, false, clock.now);
  ASSERT_TRUE(clock.answer(kSignalling, kPublic));
  clock.run_until(at_secs(25));
  // The deadline at exactly 25 s is run too, giving the first request and one refresh.
  ASSERT_EQ(clock.sent.size(), 2u) << "the refresh 25 s after the answer";
  ASSERT_TRUE(clock.answer(kSignalling, kPublic));
  clock.run_until(at_secs(50));
  // The answer at 25 s repeated the known address and raised nothing. This one differs, so the
  // event is Moved, with the old and the new address, and not a second Mapped.
  ASSERT_TRUE(clock.answer(kSignalling, kPublicMoved));
  EXPECT_EQ(clock.events, (std::vector<NatEvent>{{NatEvent::Mapped{kSignalling, kPublic}},
                                                 {NatEvent::Moved{kSignalling, kPublic, kPublicMoved}}}));
  // A failed refresh keeps the address learnt.
  clock.run_until(at_secs(80.5));
  // The refresh is due at 75 s, 25 s after the last answer, and fails 5.5 s later, at 80.5 s. The
  // address learnt before must outlive that.
  EXPECT_EQ(clock.nat.mapped_address(kSignalling), kPublicMoved);
}

TEST(NatMappings, MediaSocketMappedAgainReportsMappedAnew) {
  MappingsClock clock(kServerA);
  clock.nat.map(kNatMedia, true, clock.now);
  ASSERT_TRUE(clock.answer(kNatMedia, kPublic));
  // Mapping a known socket again starts over: the state returns to Pending, and the same public
  // address is then announced as Mapped a second time, whereas a refresh that finds no change
  // stays silent.
  clock.nat.map(kNatMedia, true, clock.now);
  EXPECT_EQ(clock.nat.state(kNatMedia).kind, MappingState::Kind::Pending);
  clock.drain();
  ASSERT_TRUE(clock.answer(kNatMedia, kPublic));
  EXPECT_EQ(clock.events,
            (std::vector<NatEvent>{{NatEvent::Mapped{kNatMedia, kPublic}}, {NatEvent::Mapped{kNatMedia, kPublic}}}));
}

TEST(NatMappings, TakesOnlyStunFromListedServersForKnownSockets) {
  MappingsClock clock(kServerA);
  clock.nat.map(kSignalling, false, clock.now);
  clock.drain();
  // A valid answer to a real request, so the first two refusals below can come only from the wrong
  // socket or the wrong server.
  const Bytes answer = tovrek::testing::stun_answer(clock.sent[0].stun.bytes, nat::StunClass::SuccessResponse);
  // SIP shares the signalling socket with STUN. A false result tells the caller that the datagram
  // was not taken, so it can go on to the SIP side.
  const std::string_view sip_text = "OPTIONS sip:a@b SIP/2.0\r\n\r\n";
  const ByteSpan sip = as_bytes(sip_text);
  EXPECT_FALSE(clock.nat.receive(kNatMedia, kServerA, answer, clock.now)) << "a socket it never asked about";
  EXPECT_FALSE(clock.nat.receive(kSignalling, kServerB, answer, clock.now)) << "a server it does not list";
  EXPECT_FALSE(clock.nat.receive(kSignalling, kServerA, sip, clock.now)) << "not STUN";
  NatMappings empty_list(kServerA, clock.engine_generator);
  empty_list.set_servers({}, clock.now);
  EXPECT_FALSE(empty_list.receive(kSignalling, kServerA, answer, clock.now));
}

TEST(NatMappings, SocketsOfAnUnservedFamilyAreUnansweredAtOnceAndTheRingKeepsTheNewest256) {
  MappingsClock clock(kServerA);
  // The one listed server is IPv4, so an IPv6 socket has nobody to ask and is Unanswered at once.
  // The port serves as a serial number. Draining waits until after the loop, as draining inside it
  // would keep the ring from ever filling.
  for (uint16_t i = 0; i < 300; ++i)
    clock.nat.map(SocketAddress(IpAddress::v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), i), true,
                  clock.now);
  clock.drain();
  EXPECT_TRUE(clock.sent.empty());
  ASSERT_EQ(clock.events.size(), NatMappings::kMaxEvents);
  for (size_t i = 0; i < clock.events.size(); ++i) {
    const auto* u = std::get_if<NatEvent::Unanswered>(&clock.events[i].value);
    ASSERT_TRUE(u);
    // 300 events into 256 places push out the oldest 44, ports 0 to 43, so the first one left has
    // port 44.
    EXPECT_EQ(u->socket.port(), 44 + i);
  }
  EXPECT_FALSE(clock.nat.next_deadline());
}

TEST(NatMappings, RefreshWithNoServerOfItsFamilyWaitsForTheListToChange) {
  MappingsClock clock(kServerA);
  clock.nat.map(kSignalling, false, clock.now);
  ASSERT_TRUE(clock.answer(kSignalling, kPublic));
  const SocketAddress v6_server(IpAddress::v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9}), 3478);
  // The list now holds IPv6 alone, while the signalling socket is IPv4 and has a refresh due at 25
  // s.
  clock.nat.set_servers({v6_server}, clock.now);
  clock.run_until(at_secs(30));
  EXPECT_EQ(clock.sent.size(), 1u);
  // Had the due time stayed at 25 s, a caller sleeping until the next deadline would wake again
  // and again with nothing to send.
  EXPECT_FALSE(clock.nat.next_deadline()) << "no deadline left in the past";
  clock.nat.set_servers({v6_server, kServerB}, clock.now);
  // A server of the right family makes the overdue refresh due immediately, without a further 25 s
  // of waiting.
  EXPECT_EQ(clock.nat.next_deadline(), clock.now);
  clock.run_until(clock.now);
  ASSERT_EQ(clock.sent.size(), 2u);
  EXPECT_EQ(clock.sent.back().stun.server, kServerB);
}

TEST(NatMappings, MappedSocketsMatchingTheSocketOrAServerAskedNow) {
  MappingsClock clock(kServerA);
  clock.nat.map(kSignalling, false, clock.now);
  clock.nat.map(kNatMedia, true, clock.now);
  ASSERT_TRUE(clock.answer(kNatMedia, kPublic));
  // The media socket matches as the very address given; the signalling socket matches through the
  // first server, which it is still asking. The second server is asked by neither, so the last
  // check finds nothing.
  EXPECT_EQ(mapped_sockets_matching(clock.nat.mappings(), kNatMedia, kServerA),
            (std::vector<SocketAddress>{kSignalling, kNatMedia}));
  EXPECT_EQ(mapped_sockets_matching(clock.nat.mappings(), kServerB, kServerB), std::vector<SocketAddress>{});
}

TEST(NatMappingsCoturn, BindingAnswerGivesTheSocketsMappedAddress) {
  if (!tovrek::testing::Coturn::available()) GTEST_SKIP() << "turnserver (Debian coturn) is not installed";
  tovrek::testing::Coturn server{tovrek::testing::Coturn::StunOnly{}};
  ASSERT_TRUE(server.ready()) << server.log();
  tovrek::testing::UdpSocket socket;
  const SocketAddress local = tovrek::testing::loopback(socket.port());
  const SocketAddress stun = tovrek::testing::loopback(server.port);
  crypto::Entropy generator = seed_generator();
  NatMappings nat(stun, generator);
  const auto started = std::chrono::steady_clock::now();
  // Real time is counted from started, so the mappings begin close to 0 here as they do on the
  // virtual clock.
  auto now = [&] {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    return Instant::from_millis(static_cast<uint64_t>(ms.count()));
  };
  nat.map(local, true, now());
  std::vector<NatEvent> events;
  // Eight seconds are longer than the 5.5 s after which a silent server is given up, so a failure
  // shows up as an event to compare and not as a bare timeout.
  const auto deadline = tovrek::testing::Deadline::in(std::chrono::seconds(8));
  while (events.empty() && !deadline.passed()) {
    while (auto o = nat.pop_outgoing()) socket.send_to(o->server, o->bytes);
    // The wait of up to 20 ms also paces the loop, which would otherwise spin while nothing
    // arrives.
    if (auto got = socket.receive(std::chrono::milliseconds(20))) {
      EXPECT_TRUE(nat.receive(local, got->from, got->data, now()));
    }
    nat.poll(now());
    while (auto e = nat.pop_event()) events.push_back(*e);
  }
  // There is no NAT on the loopback, so the server sees the socket's own address and the mapped
  // one equals it.
  ASSERT_EQ(events, (std::vector<NatEvent>{{NatEvent::Mapped{local, local}}})) << server.log();
}

}  // namespace
}  // namespace tovrek::engine
