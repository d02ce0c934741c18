// Client transactions on a stepped clock: the retransmission schedule and what
// each kind of answer does.
#include <gtest/gtest.h>

#include "tovrek-nat/stun/message.hpp"
#include "tovrek-nat/stun/transaction.hpp"
#include "tovrek-nat/stun/writer.hpp"
#include "tovrek-nat/tests/helpers.hpp"

namespace tovrek::nat {
namespace {

using test::tid;
using Step = TransactionStep::Kind;
using Outcome = TransactionOutcome::Kind;
using TransactionE = StunTransactionError;

// Steps the clock by 1 ms and records the instants (in ms) of every send and
// of the failure.
struct Schedule {
  std::vector<uint64_t> sends;
  uint64_t failed_at = 0;
};

Schedule run(StunTransaction t) {
  Schedule r;
  EXPECT_EQ(t.start(tid(1), Instant::from_millis(0)).kind, Step::Retransmit);
  r.sends.push_back(0);
  for (uint64_t ms = 1; ms < 2'000'000; ++ms) {
    if (!t.deadline || Instant::from_millis(ms) < *t.deadline) continue;
    TransactionStep s = t.handle_timeout(Instant::from_millis(ms));
    if (s.kind == Step::Retransmit) r.sends.push_back(ms);
    if (s.kind == Step::Failed) {
      EXPECT_EQ(s.error, TransactionE::of(TransactionE::Kind::NoResponse));
      r.failed_at = ms;
      break;
    }
  }
  EXPECT_EQ(t.state, StunTransaction::State::Done);
  return r;
}

TEST(StunTransaction, GatheringSchedule) {
  Schedule r = run(StunTransaction(Duration::from_millis(500), 7, 16, true));
  EXPECT_EQ(r.sends, (std::vector<uint64_t>{0, 500, 1500, 3500, 7500, 15500, 31500}));
  EXPECT_EQ(r.failed_at, 39500u);
}

TEST(StunTransaction, ProbeSchedule) {
  Schedule r = run(StunTransaction(Duration::from_millis(500), 4, 4, true));
  EXPECT_EQ(r.sends, (std::vector<uint64_t>{0, 500, 1500, 3500}));
  EXPECT_EQ(r.failed_at, 5500u);
}

TEST(StunTransaction, SingleSend) {
  Schedule r = run(StunTransaction(Duration::from_millis(100), 1, 16, true));
  EXPECT_EQ(r.sends, (std::vector<uint64_t>{0}));
  EXPECT_EQ(r.failed_at, 1600u);
}

TEST(StunTransaction, DelaysAreCappedAt600Seconds) {
  StunTransaction t(Duration::from_secs(100), 30, 1000, false);
  t.start(tid(1), Instant::from_millis(0));
  EXPECT_EQ(*t.deadline, Instant::from_millis(100'000));
  Instant now = *t.deadline;
  t.handle_timeout(now);
  EXPECT_EQ(*t.deadline, now + Duration::from_secs(200));
  now = *t.deadline;
  t.handle_timeout(now);
  EXPECT_EQ(*t.deadline, now + Duration::from_secs(400));
  now = *t.deadline;
  t.handle_timeout(now);
  EXPECT_EQ(*t.deadline, now + Duration::from_secs(600));
  StunTransaction huge(Duration::max(), 1, 1, false);
  huge.start(tid(1), Instant::from_millis(0));
  EXPECT_EQ(*huge.deadline, Instant::from_millis(600'000));
}

TEST(StunTransaction, RequestBytes) {
  StunTransaction with(Duration::from_millis(500), 7, 16, true);
  EXPECT_EQ(with.build_request(tid(2)).size(), 28u);
  StunTransaction without(Duration::from_millis(500), 7, 16, false);
  Bytes r = without.build_request(tid(2));
  EXPECT_EQ(hex_lower(r), "000100002112a442020202020202020202020202");
  EXPECT_TRUE(without.handle_timeout(Instant::max()) == TransactionStep{});
}

Bytes success(const TransactionId& id, bool xor_addr, bool plain, bool fingerprint, uint16_t method = kMethodBinding) {
  StunWriter w(StunClass::SuccessResponse, method, id);
  if (xor_addr) {
    EXPECT_TRUE(w.add_xor_address(attr::XorMappedAddress, *SocketAddress::parse("198.51.100.7:4000")));
  }
  if (plain) {
    EXPECT_TRUE(w.add_attribute(attr::MappedAddress, encode_address(*SocketAddress::parse("10.0.0.1:1"))));
  }
  if (fingerprint) {
    EXPECT_TRUE(w.finish_fingerprint());
  }
  return w.take();
}

Bytes error(const TransactionId& id, std::optional<uint16_t> code, bool alternate = false) {
  StunWriter w(StunClass::ErrorResponse, kMethodBinding, id);
  if (code) {
    EXPECT_TRUE(w.add_error_code(*code, "x"));
  }
  if (alternate) {
    EXPECT_TRUE(w.add_attribute(attr::AlternateServer, encode_address(*SocketAddress::parse("[2001:db8::9]:3478"))));
  }
  EXPECT_TRUE(w.finish_fingerprint());
  return w.take();
}

StunTransaction started() {
  StunTransaction t(Duration::from_millis(500), 7, 16, true);
  t.start(tid(1), Instant::from_millis(0));
  return t;
}

TEST(StunTransaction, SuccessGivesTheXorAddressFirst) {
  StunTransaction t = started();
  TransactionOutcome o = t.receive(success(tid(1), true, true, true));
  EXPECT_EQ(o.kind, Outcome::Mapped);
  EXPECT_EQ(to_string(o.mapped), "198.51.100.7:4000");
  EXPECT_EQ(t.state, StunTransaction::State::Done);
  EXPECT_FALSE(t.deadline);
  EXPECT_EQ(t.mapped_address, o.mapped);
  // Done: nothing more is taken.
  EXPECT_EQ(t.receive(success(tid(1), true, false, true)).kind, Outcome::Ignored);

  StunTransaction p = started();
  EXPECT_EQ(to_string(p.receive(success(tid(1), false, true, true)).mapped), "10.0.0.1:1");
  StunTransaction e = started();
  EXPECT_EQ(e.receive(success(tid(1), false, false, true)).error, TransactionE::of(TransactionE::Kind::EmptySuccess));
}

TEST(StunTransaction, FingerprintWrongIgnoredMissingAccepted) {
  StunTransaction t = started();
  Bytes wrong = success(tid(1), true, false, true);
  wrong.back() ^= 1;
  EXPECT_EQ(t.receive(wrong).kind, Outcome::Ignored);
  EXPECT_EQ(t.state, StunTransaction::State::Running);
  EXPECT_EQ(t.receive(success(tid(1), true, false, false)).kind, Outcome::Mapped);
}

TEST(StunTransaction, ForeignDatagramsAreIgnored) {
  StunTransaction t = started();
  Bytes trailing = success(tid(1), true, false, true);
  trailing.push_back(0);
  EXPECT_EQ(t.receive(trailing).kind, Outcome::Ignored);
  EXPECT_EQ(t.receive(success(tid(2), true, false, true)).kind, Outcome::Ignored);
  EXPECT_EQ(t.receive(success(tid(1), true, false, true, 0x003)).kind, Outcome::Ignored);
  StunWriter ind(StunClass::Indication, kMethodBinding, tid(1));
  EXPECT_EQ(t.receive(ind.bytes()).kind, Outcome::Ignored);
  StunWriter req(StunClass::Request, kMethodBinding, tid(1));
  EXPECT_EQ(t.receive(req.bytes()).kind, Outcome::Ignored);
  EXPECT_EQ(t.receive(test::hex("00")).kind, Outcome::Ignored);
  EXPECT_EQ(t.state, StunTransaction::State::Running);
  StunTransaction idle;
  EXPECT_EQ(idle.receive(success(tid(1), true, false, true)).kind, Outcome::Ignored);
}

TEST(StunTransaction, RestartIgnoresTheOldId) {
  StunTransaction t = started();
  t.handle_timeout(Instant::from_millis(500));
  EXPECT_EQ(t.start(tid(9), Instant::from_millis(600)).kind, Step::Retransmit);
  EXPECT_EQ(t.transmissions, 1u);
  EXPECT_EQ(*t.deadline, Instant::from_millis(1100));
  EXPECT_EQ(t.receive(success(tid(1), true, false, true)).kind, Outcome::Ignored);
  EXPECT_EQ(t.receive(success(tid(9), true, false, true)).kind, Outcome::Mapped);
}

TEST(StunTransaction, ErrorResponses) {
  struct Case {
    std::optional<uint16_t> code;
    bool alternate;
    StunTransactionError expected;
  };
  const Case cases[] = {
      {401, false, TransactionE::of(TransactionE::Kind::CredentialsRefused)},
      {438, false, TransactionE::of(TransactionE::Kind::CredentialsRefused)},
      {420, false, TransactionE::of(TransactionE::Kind::UnknownAttribute)},
      {300, true, TransactionE::redirected(*SocketAddress::parse("[2001:db8::9]:3478"))},
      {300, false, TransactionE::error_response(300)},
      {500, false, TransactionE::error_response(500)},
      {std::nullopt, false, TransactionE::error_response(0)},
  };
  for (const Case& c : cases) {
    StunTransaction t = started();
    TransactionOutcome o = t.receive(error(tid(1), c.code, c.alternate));
    EXPECT_EQ(o.kind, Outcome::Failed);
    EXPECT_EQ(o.error, c.expected) << (c.code ? *c.code : 0);
    EXPECT_EQ(t.state, StunTransaction::State::Done);
  }
  // An unknown comprehension-required attribute in a success ends the round too.
  StunTransaction t = started();
  StunWriter w(StunClass::SuccessResponse, kMethodBinding, tid(1));
  ASSERT_TRUE(w.add_attribute(0x7777, {}));
  EXPECT_EQ(t.receive(w.bytes()).error, TransactionE::of(TransactionE::Kind::UnknownAttribute));
}

}  // namespace
}  // namespace tovrek::nat
