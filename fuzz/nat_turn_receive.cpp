// What a TURN server (or anyone on the path) can send a client: responses,
// indications and ChannelData, to a client that is allocating and to one that
// holds an allocation with a permission and a channel. Whatever arrives, the
// answer is a value, and data ranges stay inside the message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "testing/stun_answer.hpp"
#include "tovrek-nat/stun/integrity.hpp"
#include "tovrek-nat/stun/writer.hpp"
#include "tovrek-nat/turn/client.hpp"

using namespace tovrek;
using namespace tovrek::nat;

namespace {

// The TURN server the client is taken through its allocation with.
const tovrek::testing::TurnServerAnswers kServer{.realm = "fuzz.test"};

void fill(TurnClient& c, uint8_t& next) {
  while (c.transaction_id_room() > 0) {
    TransactionId id{};
    id[11] = next++;
    c.push_transaction_id(id);
  }
}

TurnSettings settings(bool stream) {
  TurnSettings s;
  s.stream = stream;
  s.username = SecretBytes(std::string_view("alice"));
  s.password = SecretBytes(std::string_view("secret"));
  return s;
}

void check(const TurnInput& in, size_t size) {
  if (in.kind == TurnInput::Kind::Data && (in.offset > size || in.length > size - in.offset)) std::abort();
}

void exercise(TurnClient& c, ByteSpan message, uint8_t& next) {
  fill(c, next);
  check(c.receive(message, Instant::from_millis(1000)), message.size());
  if (auto d = c.unwrap_data(message); d && (d->offset > message.size() || d->length > message.size() - d->offset))
    std::abort();
  fill(c, next);
  c.handle_timeout(Instant::from_millis(2000));
  while (c.poll_transmit()) {
  }
  while (c.poll_event()) {
  }
  (void)c.next_deadline();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteSpan input(data, size);
  uint8_t next = 0;
  Instant t0 = Instant::from_millis(0);

  // Allocating: the input may answer the first Allocate (its ID ends in 0x00).
  TurnClient allocating(settings(false));
  fill(allocating, next);
  if (!allocating.allocate(t0)) std::abort();
  while (allocating.poll_transmit()) {
  }
  exercise(allocating, input, next);

  // Allocated, with a permission and channel 0x4000 to 203.0.113.5:7000.
  next = 0;
  TurnClient c(settings(size % 2 == 1));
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
  SocketAddress peer(IpAddress::v4({203, 0, 113, 5}), 7000);
  (void)c.bind_channel(peer, t0);
  while (auto b = c.poll_transmit()) c.receive(kServer.success(*b, key), t0);
  if (!c.has_live_permission(peer.ip())) std::abort();
  exercise(c, input, next);
  return 0;
}
