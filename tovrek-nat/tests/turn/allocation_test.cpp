// Allocate, the challenge round, refresh, release and the error answers.
#include <gtest/gtest.h>

#include "tovrek-nat/tests/turn/fixture.hpp"

namespace tovrek::nat {
namespace {

using namespace test;
using TurnK = TurnClientError::Kind;

// Drives a TURN client without a network: the tests hand it times in milliseconds and hand-built
// server answers, then check what it sends and reports. The usual path is allocate(), a 401
// challenge, a retry signed with the key the challenge makes possible, and a success or error fed
// back as bytes. Reading sent() or events() empties that queue, so a test takes out what it has
// seen before the next step. Failures are read through a helper that takes the newest event,
// expects it to be a failure and returns its error, which is then compared as text.
TurnClientError failure(Turn& t) {
  auto events = t.events();
  EXPECT_FALSE(events.empty());
  if (events.empty()) return {};
  EXPECT_EQ(events.back().kind, TurnEvent::Kind::Failed);
  return events.back().error;
}

// The clock moves one millisecond at a time, but the client is called just when its own deadline
// is due, so the recorded times are the ones it asked for. The gaps between sends start at 500 ms
// and double up to 16000 ms.
TEST(TurnAllocate, UdpRetransmitsSevenTimesThenGivesUp) {
  Turn t;
  ASSERT_TRUE(t.client.allocate(at_ms(0)));
  Bytes first = t.one_sent();
  std::vector<uint64_t> sends{0};
  for (uint64_t ms = 1; ms <= 40000; ++ms) {
    auto d = t.client.next_deadline();
    if (!d || *d > at_ms(ms)) continue;
    t.client.handle_timeout(at_ms(ms));
    for (const Bytes& b : t.sent()) {
      // A retransmission repeats the first request byte for byte, transaction id included, so an
      // answer to any copy belongs to the same transaction.
      EXPECT_EQ(b, first);
      sends.push_back(ms);
    }
    if (t.client.state() == TurnState::Closed) {
      // After the seventh send at 31500 ms the client waits 16 times the initial 500 ms, which is
      // 8000 ms, before it gives up. The loop's bound of 40000 lies just past that, so a client
      // that fails to close still ends the test.
      EXPECT_EQ(ms, 39500u);
      break;
    }
  }
  EXPECT_EQ(sends, (std::vector<uint64_t>{0, 500, 1500, 3500, 7500, 15500, 31500}));
  EXPECT_EQ(to_string(failure(t)), "no response");
}

TEST(TurnAllocate, StreamSendsOnceAndWaitsTheStreamWait) {
  Turn t(udp_settings(true));
  ASSERT_TRUE(t.client.allocate(at_ms(0)));
  t.one_sent();
  // A stream delivers reliably, so there is nothing to retransmit and a single deadline remains.
  // It equals the whole UDP schedule, 39500 ms. One millisecond earlier the client does nothing,
  // and at the deadline it closes without sending again.
  EXPECT_EQ(t.client.next_deadline(), at_ms(39500));
  t.client.handle_timeout(at_ms(39499));
  EXPECT_TRUE(t.sent().empty());
  t.client.handle_timeout(at_ms(39500));
  EXPECT_TRUE(t.sent().empty());
  EXPECT_EQ(t.client.state(), TurnState::Closed);
  EXPECT_EQ(to_string(failure(t)), "no response");
}

TEST(TurnAllocate, FirstRequestIsBareAndTheChallengeBringsMd5Integrity) {
  Turn t;
  ASSERT_TRUE(t.client.allocate(at_ms(0)));
  EXPECT_EQ(t.client.state(), TurnState::Allocating);
  Bytes first = t.one_sent();
  EXPECT_EQ(attribute_types(first), (std::vector<uint16_t>{attr::RequestedTransport, attr::Fingerprint}));
  // The value starts at offset 24, after the 20-byte STUN header and the 4-byte attribute header.
  // 0x11 is 17, the IP protocol number of UDP, followed by three reserved bytes.
  EXPECT_EQ(Bytes(first.begin() + 24, first.begin() + 28), (Bytes{0x11, 0, 0, 0}));

  // No key is passed to answer() here, because client and server cannot share one before the realm
  // is known. The challenge therefore has to be accepted unsigned.
  t.feed(answer(first, StunClass::ErrorResponse, challenge(401, "example.org", "nonce-1")), at_ms(10));
  Bytes second = t.one_sent();
  auto m = StunMessage::parse_whole(second);
  ASSERT_TRUE(m);
  EXPECT_NE(m->transaction_id(), StunMessage::parse_whole(first)->transaction_id());
  // Order matters as much as content: the integrity value covers the attributes before it, and the
  // fingerprint has to come last.
  EXPECT_EQ(attribute_types(second), (std::vector<uint16_t>{attr::RequestedTransport, attr::Username, attr::Realm,
                                                            attr::Nonce, attr::MessageIntegrity, attr::Fingerprint}));
  EXPECT_EQ(verify_message_integrity_sha1(*m, md5_key().bytes()), IntegrityCheck::Valid);
  EXPECT_EQ(check_fingerprint(*m), IntegrityCheck::Valid);
  EXPECT_EQ(as_text(m->find(attr::Nonce)->value), "nonce-1");

  LongTermKey key = md5_key();
  EXPECT_EQ(t.feed(answer(second, StunClass::SuccessResponse, allocated("192.0.2.50:50000"), &key), at_ms(20)).kind,
            TurnInput::Kind::Consumed);
  auto events = t.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, TurnEvent::Kind::Allocated);
  EXPECT_EQ(events[0].relayed, addr("192.0.2.50:50000"));
  EXPECT_EQ(events[0].mapped, addr("198.51.100.7:40000"));
  EXPECT_EQ(events[0].lifetime, Duration::from_secs(600));
  EXPECT_EQ(t.client.relayed_addresses(), (std::vector<SocketAddress>{addr("192.0.2.50:50000")}));
}

TEST(TurnAllocate, PasswordAlgorithmsSelectSha256) {
  Turn t;
  ASSERT_TRUE(t.client.allocate(at_ms(0)));
  Bytes first = t.one_sent();
  // An entry is a two-byte algorithm number and a two-byte parameter length, so these eight bytes
  // hold two entries without parameters.
  Bytes algorithms{0, 1, 0, 0, 0, 2, 0, 0};  // MD5, then SHA-256
  t.feed(answer(first, StunClass::ErrorResponse,
                [&](StunWriter& w) {
                  challenge(401, "example.org", "obMatJos2AAABrest")(w);
                  ASSERT_TRUE(w.add_attribute(attr::PasswordAlgorithms, algorithms));
                }),
         at_ms(0));
  Bytes second = t.one_sent();
  auto m = StunMessage::parse_whole(second);
  ASSERT_TRUE(m);
  EXPECT_EQ(attribute_types(second),
            (std::vector<uint16_t>{attr::RequestedTransport, attr::Username, attr::Realm, attr::Nonce,
                                   attr::PasswordAlgorithms, attr::PasswordAlgorithm, attr::MessageIntegritySha256,
                                   attr::Fingerprint}));
  // The offered list goes back unchanged beside the chosen entry, so the server can compare it
  // with what it sent. SHA-256 is chosen although MD5 stands first, so the order of the list does
  // not decide here.
  EXPECT_EQ(Bytes(m->find(attr::PasswordAlgorithms)->value.begin(), m->find(attr::PasswordAlgorithms)->value.end()),
            algorithms);
  EXPECT_EQ(Bytes(m->find(attr::PasswordAlgorithm)->value.begin(), m->find(attr::PasswordAlgorithm)->value.end()),
            (Bytes{0, 2, 0, 0}));
  // The algorithm changes the key as well as the integrity attribute: the same user, realm and
  // password give a different key than with MD5.
  LongTermKey sha = long_term_key(as_bytes("alice"), as_bytes("example.org"), as_bytes("secret"), PasswordAlgorithm::Sha256);
  EXPECT_EQ(verify_message_integrity_sha256(*m, sha.bytes()), IntegrityCheck::Valid);
  EXPECT_EQ(t.client.password_algorithm(), PasswordAlgorithm::Sha256);
}

TEST(TurnAllocate, ChallengeRefusals) {
  struct Case {
    const char* name;
    std::string nonce;
    // nullopt leaves the attribute out altogether. Of the lists given, two bytes are less than one
    // four-byte entry, and number 9 is not an algorithm the client takes, so both end in the same
    // error.
    std::optional<Bytes> algorithms;
    const char* text;
  };
  std::vector<Case> cases{
      // The feature bit that promises PASSWORD-ALGORITHMS is the lowest of the 24 ("AAAB").
      {"promised but missing", "obZdkUtt3FHCWhaq", std::nullopt, "the nonce promises password algorithms that are missing"},
      {"too short", "n", Bytes{0, 1}, "no password algorithm in common with the server"},
      {"none known", "n", Bytes{0, 9, 0, 0}, "no password algorithm in common with the server"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Turn t;
    ASSERT_TRUE(t.client.allocate(at_ms(0)));
    t.feed(answer(t.one_sent(), StunClass::ErrorResponse,
                  [&](StunWriter& w) {
                    challenge(401, "example.org", c.nonce)(w);
                    if (c.algorithms) { ASSERT_TRUE(w.add_attribute(attr::PasswordAlgorithms, *c.algorithms)); }
                  }),
           at_ms(0));
    // The client fails at once and sends no retry, so it does not fall back to MD5 when the
    // negotiation goes wrong.
    EXPECT_TRUE(t.sent().empty());
    EXPECT_EQ(to_string(failure(t)), c.text);
  }
}

TEST(TurnAllocate, HighFeatureBitAloneDoesNotPromisePasswordAlgorithms) {
  // "gAAA" sets only the most significant feature bit, which servers do not
  // use for password algorithms: the challenge is answered with MD5.
  Turn t;
  ASSERT_TRUE(t.client.allocate(at_ms(0)));
  t.feed(answer(t.one_sent(), StunClass::ErrorResponse, challenge(401, "example.org", "obMatJos2gAAAxyz")), at_ms(0));
  Bytes second = t.one_sent();
  EXPECT_EQ(verify_message_integrity_sha1(*StunMessage::parse_whole(second), md5_key().bytes()), IntegrityCheck::Valid);
  // The value stays unset when the challenge carried no algorithm list; MD5 is then implied, not
  // chosen.
  EXPECT_FALSE(t.client.password_algorithm());
}

// The first 401 asks for credentials, the second says they were no good. A fresh nonce, n2 after
// n1, does not earn another try, as a new nonce does with 438.
TEST(TurnAllocate, SecondUnauthorizedRefusesTheCredentials) {
  Turn t;
  ASSERT_TRUE(t.client.allocate(at_ms(0)));
  t.feed(answer(t.one_sent(), StunClass::ErrorResponse, challenge(401, "example.org", "n1")), at_ms(0));
  t.feed(answer(t.one_sent(), StunClass::ErrorResponse, challenge(401, "example.org", "n2")), at_ms(0));
  EXPECT_TRUE(t.sent().empty());
  EXPECT_EQ(t.client.state(), TurnState::Closed);
  EXPECT_EQ(to_string(failure(t)), "the server refused the credentials");
}

// The long-term key is made from username, realm and password, so a challenge cannot be answered
// when one of them is missing. The first half lacks the username on the client's side, the second
// gets a 401 that carries neither realm nor nonce.
TEST(TurnAllocate, ChallengeWithoutUsernameOrRealmIsRefused) {
  TurnSettings s = udp_settings();
  s.username.reset();
  Turn anonymous(std::move(s));
  ASSERT_TRUE(anonymous.client.allocate(at_ms(0)));
  anonymous.feed(answer(anonymous.one_sent(), StunClass::ErrorResponse, challenge(401, "r", "n")), at_ms(0));
  EXPECT_EQ(to_string(failure(anonymous)), "the server refused the credentials");

  Turn t;
  ASSERT_TRUE(t.client.allocate(at_ms(0)));
  t.feed(answer(t.one_sent(), StunClass::ErrorResponse, [](StunWriter& w) { ASSERT_TRUE(w.add_error_code(401, "x")); }),
         at_ms(0));
  EXPECT_EQ(to_string(failure(t)), "the server refused the credentials");
}

// The first pass answers n1, n2 and n3 and fails on n4, the fourth stale answer. The second pass
// fails already on the third, because it offers n1 again after n2, so a nonce counts as repeated
// even when it is not the latest one.
TEST(TurnAllocate, StaleNoncesAreAnsweredThreeTimes) {
  for (bool repeat : {false, true}) {
    SCOPED_TRACE(repeat ? "repeated nonce" : "fourth nonce");
    Turn t;
    ASSERT_TRUE(t.client.allocate(at_ms(0)));
    t.feed(answer(t.one_sent(), StunClass::ErrorResponse, challenge(401, "example.org", "n0")), at_ms(0));
    Bytes last = t.one_sent();
    for (int i = 1; i <= 3; ++i) {
      std::string nonce = repeat && i == 3 ? "n1" : "n" + std::to_string(i);
      LongTermKey key = md5_key();
      // Unlike the 401, a stale-nonce answer is signed, since both sides have the key by then. The
      // key does not depend on the nonce, so it stays the same through the rounds.
      t.feed(answer(last, StunClass::ErrorResponse, challenge(438, "example.org", nonce), &key), at_ms(0));
      if (repeat && i == 3) break;
      last = t.one_sent();
      EXPECT_EQ(as_text(StunMessage::parse_whole(last)->find(attr::Nonce)->value), nonce);
    }
    if (!repeat) {
      LongTermKey key = md5_key();
      t.feed(answer(last, StunClass::ErrorResponse, challenge(438, "example.org", "n4"), &key), at_ms(0));
    }
    EXPECT_TRUE(t.sent().empty());
    EXPECT_EQ(to_string(failure(t)), "the nonce keeps going stale");
  }
}

// A long lifetime is refreshed 60 s before its end, 600 - 60 = 540 s. A short one is refreshed
// halfway, so 101 s gives 50.5 s, which shows that the half is not rounded to whole seconds. The
// nullopt case expects the same time as 600 s.
TEST(TurnAllocate, LifetimeSetsTheRefresh) {
  struct Case {
    std::optional<uint32_t> lifetime;
    uint64_t refresh_ms;
  };
  for (Case c : {Case{600, 540000}, Case{100, 50000}, Case{101, 50500}, Case{std::nullopt, 540000}}) {
    Turn t;
    ASSERT_TRUE(t.client.allocate(at_ms(0)));
    t.feed(answer(t.one_sent(), StunClass::ErrorResponse, challenge(401, "example.org", "n")), at_ms(0));
    LongTermKey key = md5_key();
    t.feed(answer(t.one_sent(), StunClass::SuccessResponse, allocated("192.0.2.50:50000", c.lifetime), &key), at_ms(0));
    EXPECT_EQ(t.client.refresh_deadline(), at_ms(c.refresh_ms));
    // With no request in flight and no permission or channel, the refresh is the one timer left,
    // so both deadlines agree.
    EXPECT_EQ(t.client.next_deadline(), at_ms(c.refresh_ms));
  }
}

// A success is of no use with a lifetime of zero, nor with a lifetime but no relayed address. Both
// count as a failure and close the client.
TEST(TurnAllocate, EmptySuccessShutsDown) {
  for (bool zero_lifetime : {false, true}) {
    Turn t;
    ASSERT_TRUE(t.client.allocate(at_ms(0)));
    t.feed(answer(t.one_sent(), StunClass::ErrorResponse, challenge(401, "example.org", "n")), at_ms(0));
    LongTermKey key = md5_key();
    auto body = zero_lifetime ? allocated("192.0.2.50:50000", 0)
                              : [](StunWriter& w) { ASSERT_TRUE(w.add_attribute(attr::Lifetime, u32be(600))); };
    t.feed(answer(t.one_sent(), StunClass::SuccessResponse, body, &key), at_ms(0));
    EXPECT_EQ(t.client.state(), TurnState::Closed);
    EXPECT_EQ(to_string(failure(t)), "a success response with nothing in it");
  }
}

TEST(TurnAllocate, ErrorCodesMapToTheirErrors) {
  struct Case {
    uint16_t code;
    // A 300 is reported as a redirect when it names another server. Without that address it falls
    // back to the generic text, as the unmapped code 500 does.
    bool alternate;
    const char* text;
  };
  std::vector<Case> cases{
      {300, true, "redirected to 192.0.2.9:3478"},
      {300, false, "error response 300"},
      {403, false, "refused by the server's administrator"},
      {437, false, "the server has no allocation on this 5-tuple"},
      {440, false, "the server does not relay that family"},
      {441, false, "these credentials did not create this allocation"},
      {442, false, "the server does not relay over that"},
      {443, false, "a peer of a family this allocation does not relay"},
      {486, false, "this user is at the allocation quota"},
      {508, false, "the server has nothing left to allocate"},
      {420, false, "a comprehension-required attribute nobody here understands"},
      {500, false, "error response 500"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    Turn t;
    ASSERT_TRUE(t.client.allocate(at_ms(0)));
    // The challenge round comes first so that the error can be signed. The default request has no
    // optional attributes to drop, so 508 and 420 fail here instead of leading to a retry.
    t.feed(answer(t.one_sent(), StunClass::ErrorResponse, challenge(401, "example.org", "n")), at_ms(0));
    LongTermKey key = md5_key();
    t.feed(answer(t.one_sent(), StunClass::ErrorResponse,
                  [&](StunWriter& w) {
                    ASSERT_TRUE(w.add_error_code(c.code, "x"));
                    if (c.alternate) {
                      ASSERT_TRUE(w.add_attribute(attr::AlternateServer, encode_address(addr("192.0.2.9:3478"))));
                    }
                  },
                  &key),
           at_ms(0));
    EXPECT_EQ(to_string(failure(t)), c.text);
  }
}

TEST(TurnAllocate, MismatchedMethodOrFingerprintChangesNothing) {
  Turn t;
  ASSERT_TRUE(t.client.allocate(at_ms(0)));
  Bytes first = t.one_sent();
  Bytes other_method = answer(first, StunClass::ErrorResponse, challenge(401, "example.org", "n"));
  // The message type is the first two bytes, so this turns the answer into one for Refresh while
  // the transaction id still matches the pending Allocate.
  store_be16(other_method.data(), stun_message_type(StunClass::ErrorResponse, turn_method::Refresh));
  // The fingerprint no longer matches either way: drop it for the method case.
  Bytes no_fp(other_method.begin(), other_method.end() - 8);
  // The length field at offset 2 counts what follows the 20-byte header. It has to shrink with the
  // 8 bytes cut off, or the message would be rejected for its length and not for its method.
  store_be16(no_fp.data() + 2, static_cast<uint16_t>(no_fp.size() - 20));
  EXPECT_EQ(t.feed(no_fp, at_ms(0)).kind, TurnInput::Kind::Consumed);
  Bytes bad_fp = answer(first, StunClass::ErrorResponse, challenge(401, "example.org", "n"));
  // The fingerprint value ends the message, so flipping one bit of the last byte spoils the
  // checksum and leaves the rest intact.
  bad_fp.back() ^= 1;
  EXPECT_EQ(t.feed(bad_fp, at_ms(0)).kind, TurnInput::Kind::Consumed);
  EXPECT_TRUE(t.sent().empty());
  EXPECT_TRUE(t.events().empty());
  // Both answers were taken as TURN input, yet no key was derived and the request is still pending
  // with its one send, so a proper answer could still complete it.
  EXPECT_FALSE(t.client.key());
  EXPECT_EQ(t.client.transactions().size(), 1u);
  EXPECT_EQ(t.client.transactions()[0].sends, 1u);
}

TEST(TurnAllocate, RefusalsOfAllocateAndRelease) {
  Turn t;
  EXPECT_EQ(t.client.release(at_ms(0)).error(), TurnRequestError::NotAllocated);
  EXPECT_TRUE(t.sent().empty());

  TurnSettings s = udp_settings();
  s.reservation_token = std::array<uint8_t, 8>{1, 2, 3, 4, 5, 6, 7, 8};
  s.even_port = EvenPortOption::ReserveClear;
  // This client has no transaction ids either, like the one below, so the result also shows that
  // the settings are checked before an id is needed.
  EXPECT_EQ(TurnClient(std::move(s)).allocate(at_ms(0)).error(), TurnRequestError::ReservationWithEvenPort);

  TurnClient empty(udp_settings());
  EXPECT_EQ(empty.allocate(at_ms(0)).error(), TurnRequestError::NoTransactionId);
  // A refused allocate() leaves the state as it was, so the call can be made again later.
  EXPECT_EQ(empty.state(), TurnState::Idle);

  ASSERT_TRUE(t.client.allocate(at_ms(0)));
  EXPECT_EQ(t.client.allocate(at_ms(0)).error(), TurnRequestError::NotIdle);
}

// Attribute types below 0x8000 must be understood by the receiver. 0x7777 is one of them, so the
// request fails even though the response is a success.
TEST(TurnAllocate, UnknownComprehensionRequiredAttributeFailsTheRequest) {
  Turn t;
  ASSERT_TRUE(t.client.allocate(at_ms(0)));
  t.feed(answer(t.one_sent(), StunClass::SuccessResponse,
                [](StunWriter& w) { ASSERT_TRUE(w.add_attribute(0x7777, as_bytes("??"))); }),
         at_ms(0));
  EXPECT_EQ(to_string(failure(t)), "a comprehension-required attribute nobody here understands");
}

// The optional attributes are given up one at a time: 508 removes EvenPort and keeps DontFragment,
// then a 420 that lists DontFragment removes that too. Since no event is queued, the application
// does not notice these retries.
TEST(TurnAllocate, OptionsAreDroppedAfter508AndDontFragmentAfter420) {
  TurnSettings s = udp_settings();
  s.even_port = EvenPortOption::ReserveSet;
  s.dont_fragment = true;
  Turn t(std::move(s));
  ASSERT_TRUE(t.client.allocate(at_ms(0)));
  Bytes first = t.one_sent();
  EXPECT_EQ(attribute_types(first), (std::vector<uint16_t>{attr::RequestedTransport, attr::DontFragment, attr::EvenPort,
                                                           attr::Fingerprint}));
  t.feed(answer(first, StunClass::ErrorResponse, [](StunWriter& w) { ASSERT_TRUE(w.add_error_code(508, "x")); }),
         at_ms(0));
  Bytes second = t.one_sent();
  EXPECT_EQ(attribute_types(second),
            (std::vector<uint16_t>{attr::RequestedTransport, attr::DontFragment, attr::Fingerprint}));
  t.feed(answer(second, StunClass::ErrorResponse,
                [](StunWriter& w) {
                  ASSERT_TRUE(w.add_error_code(420, "x"));
                  const uint16_t df[] = {attr::DontFragment};
                  ASSERT_TRUE(w.add_unknown_attributes(df));
                }),
         at_ms(0));
  EXPECT_EQ(attribute_types(t.one_sent()), (std::vector<uint16_t>{attr::RequestedTransport, attr::Fingerprint}));
  EXPECT_TRUE(t.events().empty());
}

// Once a key is in use, a 400 without integrity could have come from anywhere. The release stays
// pending, and the missing integrity is not recorded as a failed check.
TEST(TurnAllocate, UnauthenticatedBadRequestIsIgnored) {
  Turn t;
  allocate_through_challenge(t);
  t.events();
  ASSERT_TRUE(t.client.release(at_ms(1000)));
  Bytes refresh = t.one_sent();
  t.feed(answer(refresh, StunClass::ErrorResponse, [](StunWriter& w) { ASSERT_TRUE(w.add_error_code(400, "x")); }),
         at_ms(1000));
  EXPECT_TRUE(t.events().empty());
  EXPECT_EQ(t.client.transactions().size(), 1u);
  EXPECT_FALSE(t.client.transactions()[0].integrity_failed);
}

TEST(TurnRefresh, RefreshesBeforeTheEndAndReleasesWithLifetimeZero) {
  TurnSettings s = udp_settings();
  s.requested_lifetime = Duration::from_secs(300);
  Turn t(std::move(s));
  allocate_through_challenge(t, 0, 300);
  t.events();
  // The refresh is due at 300 - 60 = 240 s. It asks for the configured 300 s again.
  t.client.handle_timeout(at_ms(240000));
  Bytes refresh = t.one_sent();
  auto m = StunMessage::parse_whole(refresh);
  EXPECT_EQ(m->method(), turn_method::Refresh);
  EXPECT_EQ(load_be32(m->find(attr::Lifetime)->value.data()), 300u);
  // While the refresh is in flight there is no refresh time; the answer sets the next one, counted
  // from its arrival: 240100 + 240000 = 480100.
  EXPECT_FALSE(t.client.refresh_deadline());
  LongTermKey key = md5_key();
  t.feed(answer(refresh, StunClass::SuccessResponse,
                [](StunWriter& w) { ASSERT_TRUE(w.add_attribute(attr::Lifetime, u32be(300))); }, &key),
         at_ms(240100));
  auto events = t.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, TurnEvent::Kind::Refreshed);
  EXPECT_EQ(events[0].lifetime, Duration::from_secs(300));
  EXPECT_EQ(t.client.refresh_deadline(), at_ms(480100));

  ASSERT_TRUE(t.client.release(at_ms(250000)));
  Bytes release = t.one_sent();
  // A release is a Refresh with lifetime 0, so its success has to end in Released and not in
  // Refreshed.
  EXPECT_EQ(load_be32(StunMessage::parse_whole(release)->find(attr::Lifetime)->value.data()), 0u);
  t.feed(answer(release, StunClass::SuccessResponse,
                [](StunWriter& w) { ASSERT_TRUE(w.add_attribute(attr::Lifetime, u32be(0))); }, &key),
         at_ms(250010));
  events = t.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, TurnEvent::Kind::Released);
  EXPECT_EQ(t.client.state(), TurnState::Closed);
}

// 437 means the server has no such allocation, which is the state a release wants to reach. It is
// therefore reported as Released, while the same code in answer to an Allocate is a failure.
TEST(TurnRefresh, MismatchAnsweringAReleaseCountsAsReleased) {
  Turn t;
  allocate_through_challenge(t);
  t.events();
  ASSERT_TRUE(t.client.release(at_ms(10)));
  LongTermKey key = md5_key();
  t.feed(answer(t.one_sent(), StunClass::ErrorResponse, [](StunWriter& w) { ASSERT_TRUE(w.add_error_code(437, "x")); },
                &key),
         at_ms(20));
  auto events = t.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, TurnEvent::Kind::Released);
}

TEST(TurnClose, CloseEmptiesTheQueueAndReportsClosed) {
  Turn t;
  ASSERT_TRUE(t.client.allocate(at_ms(0)));
  t.client.close();
  // The Allocate request was still queued when close() came, and it is discarded unsent.
  EXPECT_TRUE(t.sent().empty());
  EXPECT_EQ(to_string(failure(t)), "the connection to the server closed");
  // A second close() is harmless: it queues no further event, and no timer is left running.
  t.client.close();
  EXPECT_TRUE(t.events().empty());
  EXPECT_FALSE(t.client.next_deadline());
}

}  // namespace
}  // namespace tovrek::nat
