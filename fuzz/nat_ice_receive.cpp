// What reaches a call's ICE agent from the network: datagrams from the peer,
// from strangers and from its TURN servers (over UDP and over a host-carried
// stream), to an agent that has a peer, an outstanding check, pending
// credentials and two relays. Whatever arrives, the answer is a value, media
// ranges stay inside what was handed in, and looking at a datagram changes
// nothing.
//
// Input: records of one selector byte (the low two bits: peer, TURN server,
// stranger, stream bytes), a 16-bit length, then that many bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "testing/stun_answer.hpp"
#include "tovrek-nat/ice/full/agent.hpp"
#include "tovrek-nat/tests/ice_full/agent_access.hpp"
#include "tovrek-nat/stun/integrity.hpp"
#include "tovrek-nat/stun/writer.hpp"

using namespace tovrek;
using namespace tovrek::nat;

namespace {

// The TURN server the client is taken through its allocation with.
const tovrek::testing::TurnServerAnswers kServer{.realm = "fuzz.test"};

const SocketAddress kHost(IpAddress::v4({192, 0, 2, 10}), 5000);
const SocketAddress kPeer(IpAddress::v4({198, 51, 100, 20}), 7000);
const SocketAddress kStranger(IpAddress::v4({198, 51, 100, 66}), 7000);
const SocketAddress kTurn(IpAddress::v4({198, 51, 100, 9}), 3478);
const SocketAddress kTurnStream(IpAddress::v4({198, 51, 100, 9}), 443);

template <class T>
void fill(T& target, uint32_t& next) {
  while (target.transaction_id_room() > 0) {
    TransactionId id{};
    store_be32(id.data() + 8, next++);
    target.push_transaction_id(id);
  }
}

// A client holding an allocation, with channel 0x4000 bound to the peer.
TurnClient allocated(bool stream, uint32_t& next) {
  TurnSettings s;
  s.stream = stream;
  s.username = SecretBytes(std::string_view("alice"));
  s.password = SecretBytes(std::string_view("secret"));
  TurnClient c(std::move(s));
  const Instant t0 = Instant::from_millis(0);
  fill(c, next);
  (void)c.allocate(t0);
  Bytes first = *c.poll_transmit();
  c.receive(kServer.challenge(first), t0);
  fill(c, next);
  Bytes second = *c.poll_transmit();
  LongTermKey key = long_term_key(as_bytes("alice"), as_bytes("fuzz.test"), as_bytes("secret"), PasswordAlgorithm::Md5);
  c.receive(kServer.success(second, key), t0);
  if (c.state() != TurnState::Allocated) std::abort();
  fill(c, next);
  (void)c.bind_channel(kPeer, t0);
  while (auto b = c.poll_transmit()) c.receive(kServer.success(*b, key), t0);
  while (c.poll_event()) {
  }
  return c;
}

void check(const ReceiveOutcome& r, size_t size) {
  if (r.kind == ReceiveOutcome::Kind::Media && (r.start > r.end || r.end > size)) std::abort();
}

void drain(IceAgent& agent) {
  while (agent.poll_transmit()) {
  }
  while (agent.poll_event()) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint32_t next = 1;
  auto created = IceAgent::create(IceConfig{}, IceCredentials::make("locl", as_bytes("localpasswordlocalpassword")),
                                  IceRole::Controlling, 0x1122334455667788);
  if (!created) std::abort();
  IceAgent agent = std::move(*created);
  std::vector<HostAddress> hosts{{1, kHost}};
  if (!agent.add_stream(hosts)) std::abort();
  fill(agent, next);
  if (!agent.start_gathering(Instant::from_millis(0))) std::abort();
  if (!agent.add_relay_shared(0, 1, kHost, kTurn, allocated(false, next), Instant::from_millis(0))) std::abort();
  if (!agent.add_relay_shared(0, 1, kHost, kTurnStream, allocated(true, next), Instant::from_millis(0))) std::abort();
  RemoteIceDescription remote;
  remote.ufrag = "peer";
  remote.pwd = SecretBytes(std::string_view("peerpasswordpeerpassword"));
  remote.candidates.push_back(SdpCandidate{.foundation = "r1",
                                           .component = 1,
                                           .priority = 2130706431,
                                           .address = kPeer,
                                           .kind = CandidateType::Host,
                                           .related_address = std::nullopt});
  if (!agent.set_remote_description(0, remote, Instant::from_millis(0))) std::abort();
  agent.set_pending_credentials(IceCredentials::make("next", as_bytes("nextpasswordnextpassword")));
  uint64_t ms = 0;
  for (int i = 0; i < 8 && record(agent).checks.empty(); ++i) {
    fill(agent, next);
    agent.handle_timeout(Instant::from_millis(ms += 50));
  }
  drain(agent);

  ByteReader in(ByteSpan(data, size));
  while (in.remaining() >= 3) {
    uint8_t selector = *in.u8();
    uint16_t length = *in.u16();
    ByteSpan bytes = *in.bytes(std::min<size_t>(length, in.remaining()));
    const Instant now = Instant::from_millis(ms += 20);
    fill(agent, next);
    switch (selector & 3) {
      case 0:
      case 1:
      case 2: {
        const SocketAddress& from = (selector & 3) == 0 ? kPeer : (selector & 3) == 1 ? kTurn : kStranger;
        const size_t checks = record(agent).checks.size();
        const size_t queued = record(agent).transmits.size();
        (void)agent.owns_datagram(kHost, from, bytes);
        if (record(agent).checks.size() != checks || record(agent).transmits.size() != queued) std::abort();
        check(agent.receive(kHost, from, bytes, now), bytes.size());
        break;
      }
      case 3: {
        (void)agent.turn_stream_append(kHost, kTurnStream, bytes);
        Bytes message;
        for (int n = 0; n < 16; ++n) {
          auto cut = agent.next_turn_stream_message(kHost, kTurnStream, message, now);
          if (!cut || !*cut) break;
          check(agent.handle_turn_stream_message(kHost, kTurnStream, message, now), message.size());
        }
        if (selector & 0x80) agent.turn_stream_closed(kHost, kTurnStream, now);
        break;
      }
    }
    if (selector & 0x40) {
      fill(agent, next);
      if (auto due = agent.poll_timeout()) agent.handle_timeout(std::max(*due, now));
    }
    Bytes out;
    (void)agent.send(0, 1, as_bytes("\x80media"), out, now);
    drain(agent);
  }
  return 0;
}
