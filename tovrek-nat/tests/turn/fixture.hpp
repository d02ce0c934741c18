/*
 * Plays the server's half of a TURN exchange in memory, with no sockets and with time passed in as
 * plain Instants. Turn owns the client and its transaction ids; a test takes a request out with
 * sent() or one_sent(), builds the reply with answer(), and returns it through feed(). The bodies
 * made by challenge() and allocated() are callables that answer() runs on its writer before it
 * signs. The user name and password in udp_settings() and md5_key() must stay equal, or signed
 * answers stop verifying.
 */
#pragma once
// A scripted TURN server for the client's tests: it reads the client's
// requests and writes the answers a server would, signed or not.
#include <functional>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "tovrek-nat/stun/integrity.hpp"
#include "tovrek-nat/stun/message.hpp"
#include "tovrek-nat/stun/writer.hpp"
#include "tovrek-nat/turn/client.hpp"

namespace tovrek::nat::test {

inline Instant at_ms(uint64_t ms) { return Instant::from_millis(ms); }
// The parse result is dereferenced unchecked, so the text must be a valid address with a port.
inline SocketAddress addr(std::string_view text) { return *SocketAddress::parse(text); }
inline IpAddress ip(std::string_view text) { return *IpAddress::parse(text); }

inline TurnSettings udp_settings(bool stream = false) {
  TurnSettings s;
  s.stream = stream;
  s.username = SecretBytes(std::string_view("alice"));
  s.password = SecretBytes(std::string_view("secret"));
  return s;
}

struct Turn {
  TurnClient client;
  uint32_t next_id = 1;

  explicit Turn(TurnSettings s = udp_settings()) : client(std::move(s)) { fill(); }

  // Ids differ only in their last four bytes and count up from 1, so they repeat from run to run
  // and stay distinct within one Turn.
  void fill() {
    while (client.transaction_id_room() > 0) {
      TransactionId id{};
      store_be32(id.data() + 8, next_id++);
      client.push_transaction_id(id);
    }
  }
  // Drains the queue: a second call returns only what was queued since the first.
  std::vector<Bytes> sent() {
    std::vector<Bytes> out;
    while (auto b = client.poll_transmit()) out.push_back(std::move(*b));
    return out;
  }
  // A wrong count fails the test without stopping it; the caller then gets the last message, or
  // empty bytes.
  Bytes one_sent() {
    auto all = sent();
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? Bytes{} : all.back();
  }
  std::vector<TurnEvent> events() {
    std::vector<TurnEvent> out;
    while (auto e = client.poll_event()) out.push_back(std::move(*e));
    return out;
  }
  // Tops up the ids after the client has handled the bytes, since a request sent in reply uses one
  // up.
  TurnInput feed(const Bytes& b, Instant now) {
    auto r = client.receive(b, now);
    fill();
    return r;
  }
};

// The answer to `request` of `cls`: `body` adds attributes, then integrity
// with `key` (none: unsigned), then FINGERPRINT when `fingerprint`.
inline Bytes answer(const Bytes& request, StunClass cls, const std::function<void(StunWriter&)>& body,
                    const LongTermKey* key = nullptr, bool fingerprint = true) {
  auto m = StunMessage::parse_whole(request);
  EXPECT_TRUE(m);
  // The method and transaction id come from the request, which is how the client matches the
  // answer to it.
  StunWriter w(cls, m->method(), m->transaction_id());
  if (body) body(w);
  if (key) {
    if (key->algorithm == PasswordAlgorithm::Sha256) {
      EXPECT_TRUE(w.add_message_integrity_sha256(key->bytes()));
    } else {
      EXPECT_TRUE(w.add_message_integrity(key->bytes()));
    }
  }
  if (fingerprint) { EXPECT_TRUE(w.finish_fingerprint()); }
  return w.take();
}

inline std::function<void(StunWriter&)> challenge(uint16_t code, std::string_view realm, std::string_view nonce) {
  // Copies the string views, not their characters, so the realm and nonce must outlive the
  // returned callable.
  return [=](StunWriter& w) {
    EXPECT_TRUE(w.add_error_code(code, code == 401 ? "Unauthorized" : "Stale Nonce"));
    EXPECT_TRUE(w.add_attribute(attr::Realm, as_bytes(realm)));
    EXPECT_TRUE(w.add_attribute(attr::Nonce, as_bytes(nonce)));
  };
}

inline Bytes u32be(uint32_t v) {
  Bytes b(4);
  store_be32(b.data(), v);
  return b;
}

inline LongTermKey md5_key(std::string_view realm = "example.org") {
  return long_term_key(as_bytes("alice"), as_bytes(realm), as_bytes("secret"), PasswordAlgorithm::Md5);
}

// An Allocate success relaying at `relayed`, with LIFETIME when given.
inline std::function<void(StunWriter&)> allocated(std::string_view relayed, std::optional<uint32_t> lifetime = 600) {
  return [=](StunWriter& w) {
    EXPECT_TRUE(w.add_xor_address(attr::XorRelayedAddress, addr(relayed)));
    if (lifetime) { EXPECT_TRUE(w.add_attribute(attr::Lifetime, u32be(*lifetime))); }
    EXPECT_TRUE(w.add_xor_address(attr::XorMappedAddress, addr("198.51.100.7:40000")));
  };
}

// Attribute types of a message in order.
inline std::vector<uint16_t> attribute_types(const Bytes& message) {
  std::vector<uint16_t> types;
  size_t off = kStunHeaderSize;
  while (off + 4 <= message.size()) {
    types.push_back(load_be16(message.data() + off));
    // Steps over the 4-byte header and the value padded to four: a 5-byte value moves on by 4 + 8
    // = 12.
    off += 4 + ((load_be16(message.data() + off + 2) + 3u) & ~3u);
  }
  return types;
}

// Drives a client through the 401 round to an allocation at t = 0.
inline void allocate_through_challenge(Turn& t, uint64_t ms = 0, uint32_t lifetime = 600) {
  // A failed ASSERT leaves only this helper, and the calling test runs on. The 401 goes unsigned
  // because no key exists yet; the success is signed with the key for the challenge's realm.
  ASSERT_TRUE(t.client.allocate(at_ms(ms)));
  Bytes first = t.one_sent();
  t.feed(answer(first, StunClass::ErrorResponse, challenge(401, "example.org", "nonce-1")), at_ms(ms));
  Bytes second = t.one_sent();
  LongTermKey key = md5_key();
  t.feed(answer(second, StunClass::SuccessResponse, allocated("192.0.2.50:50000", lifetime), &key), at_ms(ms));
  ASSERT_EQ(t.client.state(), TurnState::Allocated);
}

}  // namespace tovrek::nat::test
