// What an unsigned answer from someone who saw a request can and cannot do.
// Challenges are read before any integrity check (the first one cannot be
// signed); every other answer to a request sent with a key must verify.
#include <gtest/gtest.h>

#include "tovrek-nat/tests/turn/fixture.hpp"

namespace tovrek::nat {
namespace {

using namespace test;

LongTermKey attacker_guess() {
  return long_term_key(as_bytes("alice"), as_bytes("example.org"), as_bytes("guess"), PasswordAlgorithm::Md5);
}

TEST(TurnForgery, ForgedUnauthorizedCanEndTheAllocation) {
  // A 401 with the realm already in use ends the request: a forged one is a
  // denial of service, like any unsigned answer on the path.
  Turn t;
  allocate_through_challenge(t);
  t.events();
  t.client.handle_timeout(at_ms(540000));
  Bytes refresh = t.one_sent();
  t.feed(answer(refresh, StunClass::ErrorResponse, challenge(401, "example.org", "forged")), at_ms(540001));
  auto events = t.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(to_string(events[0].error), "the server refused the credentials");
  EXPECT_EQ(t.client.state(), TurnState::Closed);
}

TEST(TurnForgery, ForgedRealmOnlyReissuesUnderAKeyTheForgerCannotMake) {
  Turn t;
  allocate_through_challenge(t);
  t.events();
  t.client.handle_timeout(at_ms(540000));
  Bytes refresh = t.one_sent();
  t.feed(answer(refresh, StunClass::ErrorResponse, challenge(401, "evil.example", "forged")), at_ms(540001));
  Bytes reissued = t.one_sent();
  auto m = StunMessage::parse_whole(reissued);
  EXPECT_EQ(as_text(m->find(attr::Realm)->value), "evil.example");
  // The forger's success cannot verify: it does not know the password.
  LongTermKey guess =
      long_term_key(as_bytes("alice"), as_bytes("evil.example"), as_bytes("guess"), PasswordAlgorithm::Md5);
  t.feed(answer(reissued, StunClass::SuccessResponse,
                [](StunWriter& w) { ASSERT_TRUE(w.add_attribute(attr::Lifetime, u32be(3600))); }, &guess),
         at_ms(540002));
  EXPECT_TRUE(t.events().empty());
  EXPECT_TRUE(t.client.transactions()[0].integrity_failed);
  // A second challenge on the same request (the real server's) ends it.
  t.feed(answer(reissued, StunClass::ErrorResponse, challenge(401, "example.org", "real")), at_ms(540003));
  EXPECT_EQ(to_string(t.events().at(0).error), "the server refused the credentials");
}

TEST(TurnForgery, UnsignedAnswersToSignedRequestsAreIgnored) {
  // Success and error answers other than challenges must verify; a forged
  // quota error or success changes nothing until the request times out.
  Turn t;
  ASSERT_TRUE(t.client.allocate(at_ms(0)));
  t.feed(answer(t.one_sent(), StunClass::ErrorResponse, challenge(401, "example.org", "n")), at_ms(0));
  Bytes signed_request = t.one_sent();
  LongTermKey guess = attacker_guess();
  t.feed(answer(signed_request, StunClass::ErrorResponse, [](StunWriter& w) { ASSERT_TRUE(w.add_error_code(486, "q")); }),
         at_ms(1));
  t.feed(answer(signed_request, StunClass::SuccessResponse, allocated("203.0.113.66:1000"), &guess), at_ms(2));
  EXPECT_TRUE(t.events().empty());
  EXPECT_EQ(t.client.state(), TurnState::Allocating);
  for (uint64_t ms = 0; ms <= 40000 && t.client.state() != TurnState::Closed; ms += 100) t.client.handle_timeout(at_ms(ms));
  EXPECT_EQ(to_string(t.events().at(0).error), "every response failed its integrity check");
}

TEST(TurnForgery, ForgedChallengeCanDowngradeUnlessTheNoncePromises) {
  // A challenge without PASSWORD-ALGORITHMS falls back to MD5; only a nonce
  // whose feature bit promises the attribute exposes the downgrade.
  Bytes algorithms{0, 2, 0, 0};
  for (bool promise : {false, true}) {
    SCOPED_TRACE(promise ? "nonce promises" : "plain nonce");
    Turn t;
    ASSERT_TRUE(t.client.allocate(at_ms(0)));
    t.feed(answer(t.one_sent(), StunClass::ErrorResponse,
                  [&](StunWriter& w) {
                    challenge(401, "example.org", "obMatJos2AAABn1")(w);
                    ASSERT_TRUE(w.add_attribute(attr::PasswordAlgorithms, algorithms));
                  }),
           at_ms(0));
    Bytes signed_request = t.one_sent();
    EXPECT_EQ(t.client.password_algorithm(), PasswordAlgorithm::Sha256);
    std::string nonce = promise ? "obMatJos2AAABn2" : "plain-nonce";
    t.feed(answer(signed_request, StunClass::ErrorResponse, challenge(438, "example.org", nonce)), at_ms(1));
    if (promise) {
      EXPECT_EQ(to_string(t.events().at(0).error), "the nonce promises password algorithms that are missing");
    } else {
      EXPECT_FALSE(t.client.password_algorithm());
      EXPECT_EQ(t.client.key()->algorithm, PasswordAlgorithm::Md5);
      EXPECT_EQ(attribute_types(t.one_sent()).at(4), attr::MessageIntegrity);
    }
  }
}

TEST(TurnForgery, ChallengesNeverRevealThePassword) {
  // What leaves after any challenge is a MAC under the derived key; the
  // password's bytes appear nowhere on the wire.
  Turn t;
  ASSERT_TRUE(t.client.allocate(at_ms(0)));
  t.feed(answer(t.one_sent(), StunClass::ErrorResponse, challenge(401, "evil.example", "n")), at_ms(0));
  Bytes reissued = t.one_sent();
  std::string_view wire = as_text(reissued);
  EXPECT_EQ(wire.find("secret"), std::string_view::npos);
}

TEST(TurnCredentials, KeyBytesAreWipedWhenTheClientIsDropped) {
  alignas(TurnClient) unsigned char storage[sizeof(TurnClient)];
  auto* client = new (storage) TurnClient(udp_settings());
  TransactionId id{};
  client->push_transaction_id(id);
  id[0] = 1;
  client->push_transaction_id(id);
  ASSERT_TRUE(client->allocate(at_ms(0)));
  Bytes first = *client->poll_transmit();
  client->receive(answer(first, StunClass::ErrorResponse, challenge(401, "example.org", "n")), at_ms(0));
  ASSERT_TRUE(client->key());
  const uint8_t* key_bytes = client->key()->key.data();
  size_t offset = static_cast<size_t>(key_bytes - storage);
  ASSERT_LT(offset + 32, sizeof storage);
  LongTermKey expected = md5_key();
  ASSERT_TRUE(std::equal(expected.bytes().begin(), expected.bytes().end(), key_bytes));
  client->~TurnClient();
  for (size_t i = 0; i < 16; ++i) EXPECT_EQ(storage[offset + i], 0) << i;
}

}  // namespace
}  // namespace tovrek::nat
