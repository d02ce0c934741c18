// The ICE lite responder: answers, nominations, restarts and role handling.
#include <gtest/gtest.h>

#include "tovrek-nat/ice/check_messages.hpp"
#include "tovrek-nat/ice/lite.hpp"
#include "tovrek-nat/stun/integrity.hpp"
#include "tovrek-nat/tests/helpers.hpp"

namespace tovrek::nat {
namespace {

using test::tid;
using LiteKind = LiteReply::Kind;

const IceCredentials kFirst = *IceCredentials::parse_local("LiTe", "litepasswordlitepassword");
const IceCredentials kSecond = *IceCredentials::parse_local("NeXt", "nextpasswordnextpassword");
const IceCredentials kLitePeer = *IceCredentials::parse_local("PeeR", "peerpasswordpeerpassword");
const SocketAddress kLocal = *SocketAddress::parse("192.0.2.10:5000");
const SocketAddress kSource = *SocketAddress::parse("198.51.100.1:6000");
const SocketAddress kOther = *SocketAddress::parse("198.51.100.2:6002");

// A check from the controlling peer to the lite end holding `to`.
Bytes check_to(const IceCredentials& to, bool use_candidate, bool controlling = true, uint64_t tie = 77) {
  return *build_check_request(tid(0x11), to, kLitePeer.ufrag, 100, use_candidate, controlling, tie);
}

// The XOR-MAPPED-ADDRESS of a success protected by `pwd`.
std::optional<SocketAddress> success_under(const LiteReply& r, const IceCredentials& creds) {
  if (r.kind != LiteKind::Answered) return std::nullopt;
  auto m = StunMessage::parse_whole(r.bytes);
  if (!m || m->stun_class() != StunClass::SuccessResponse) return std::nullopt;
  if (verify_message_integrity_sha1(*m, creds.pwd.span()) != IntegrityCheck::Valid) return std::nullopt;
  if (check_fingerprint(*m) != IntegrityCheck::Valid) return std::nullopt;
  return m->xor_mapped_address();
}

TEST(IceLite, NominationIsRecordedOnlyWithUseCandidate) {
  IceLite lite(kFirst, 5, IceRole::Controlled);
  LiteReply plain = lite.serve_check(1, kLocal, kSource, check_to(kFirst, false));
  EXPECT_EQ(success_under(plain, kFirst), kSource);
  EXPECT_FALSE(lite.component(1));
  LiteReply nominate = lite.serve_check(1, kLocal, kSource, check_to(kFirst, true));
  EXPECT_EQ(success_under(nominate, kFirst), kSource);
  EXPECT_EQ(lite.component(1), (LiteNomination{1, kLocal, kSource}));
  // A second nomination from another source replaces the first.
  lite.serve_check(1, kLocal, kOther, check_to(kFirst, true));
  EXPECT_EQ(lite.component(1), (LiteNomination{1, kLocal, kOther}));
  EXPECT_EQ(lite.nominated().size(), 1u);
  lite.serve_check(2, kLocal, kOther, check_to(kFirst, true));
  EXPECT_EQ(lite.nominated().size(), 2u);
}

TEST(IceLite, RestartKeepsAnsweringTheOldCredentials) {
  IceLite lite(kFirst, 5, IceRole::Controlled);
  lite.set_credentials(kSecond);
  LiteReply old = lite.serve_check(1, kLocal, kSource, check_to(kFirst, true));
  EXPECT_EQ(success_under(old, kFirst), kSource);
  EXPECT_FALSE(lite.component(1));
  ASSERT_TRUE(lite.previous_credentials());
  LiteReply fresh = lite.serve_check(1, kLocal, kOther, check_to(kSecond, true));
  EXPECT_EQ(success_under(fresh, kSecond), kOther);
  EXPECT_EQ(lite.component(1), (LiteNomination{1, kLocal, kOther}));
  EXPECT_FALSE(lite.previous_credentials());
  // Now the old pair is refused.
  EXPECT_EQ(lite.serve_check(1, kLocal, kSource, check_to(kFirst, false)).kind, LiteKind::Rejected);
}

TEST(IceLite, FailureUnderBothIsRejectedWithTheCurrentAnswer) {
  IceLite lite(kFirst, 5, IceRole::Controlled);
  lite.set_credentials(kSecond);
  IceCredentials stranger = *IceCredentials::parse_local("NeXt", "wrongpasswordwrongpasswd");
  LiteReply r = lite.serve_check(1, kLocal, kSource, check_to(stranger, false));
  ASSERT_EQ(r.kind, LiteKind::Rejected);
  auto m = StunMessage::parse_whole(r.bytes);
  EXPECT_EQ(m->error_code()->code, 401);
  EXPECT_EQ(as_text(m->error_code()->reason), "integrity check failed");
}

TEST(IceLite, ControllingLiteEndYieldsAndRecords) {
  IceLite lite(kFirst, 0xFFFFFFFFFFFFFFFFu, IceRole::Controlling);
  LiteReply r = lite.serve_check(1, kLocal, kSource, check_to(kFirst, true, true, 1));
  EXPECT_EQ(success_under(r, kFirst), kSource);
  EXPECT_EQ(lite.role(), IceRole::Controlled);
  EXPECT_EQ(lite.component(1), (LiteNomination{1, kLocal, kSource}));
}

TEST(IceLite, BothControlledIsAlwaysAConflict) {
  IceLite lite(kFirst, 0xFFFFFFFFFFFFFFFFu, IceRole::Controlled);
  LiteReply r = lite.serve_check(1, kLocal, kSource, check_to(kFirst, false, false, 1));
  ASSERT_EQ(r.kind, LiteKind::Answered);
  auto m = StunMessage::parse_whole(r.bytes);
  EXPECT_EQ(m->error_code()->code, 487);
  EXPECT_EQ(as_text(m->error_code()->reason), "role conflict");
  EXPECT_EQ(verify_message_integrity_sha1(*m, kFirst.pwd.span()), IntegrityCheck::Valid);
  EXPECT_EQ(lite.role(), IceRole::Controlled);
}

TEST(IceLite, MalformedInputIsIgnored) {
  IceLite lite(kFirst, 5, IceRole::Controlled);
  Bytes trailing = check_to(kFirst, true);
  trailing.push_back(0);
  EXPECT_EQ(lite.serve_check(1, kLocal, kSource, trailing).kind, LiteKind::Ignored);
  EXPECT_EQ(lite.serve_check(1, kLocal, kSource, test::hex("80")).kind, LiteKind::Ignored);
  Bytes bad_fp = check_to(kFirst, true);
  bad_fp.back() ^= 1;
  EXPECT_EQ(lite.serve_check(1, kLocal, kSource, bad_fp).kind, LiteKind::Ignored);
  EXPECT_FALSE(lite.component(1));
}

}  // namespace
}  // namespace tovrek::nat
