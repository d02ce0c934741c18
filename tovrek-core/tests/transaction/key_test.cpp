#include <gtest/gtest.h>

#include "../headers/message_fixture.hpp"
#include "tovrek-core/transaction/key.hpp"

namespace tovrek::core {
namespace {

using testing::message;

RawMessage req(std::string_view via, std::string_view start = "INVITE sip:bob@b.example SIP/2.0",
               std::string_view call_id = "Call-ID: abc", std::string_view to = "To: <sip:bob@b.example>") {
  return message(start, {via, "From: <sip:a@a.example>;tag=F1", to, call_id, "CSeq: 1 INVITE",
                         "Content-Length: 0"});
}

const Method kInviteMethod = Method::Tag::Invite;

TEST(TransactionKey, MagicCookieBranchGivesRfc3261KeyWithLowerCasedSentBy) {
  auto k = transaction_key_of(req("Via: SIP/2.0/UDP Host.Example:5070;branch=z9hG4bKabc"), kInviteMethod);
  ASSERT_TRUE(k);
  ASSERT_TRUE(k->rfc3261());
  EXPECT_EQ(k->rfc3261()->branch, "z9hG4bKabc");
  EXPECT_EQ(k->rfc3261()->sent_by, "host.example:5070");
  EXPECT_EQ(k->rfc3261()->method, "INVITE");

  auto v6 = transaction_key_of(req("Via: SIP/2.0/UDP [2001:DB8::1];branch=z9hG4bKabc"), kInviteMethod);
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->rfc3261()->sent_by, "[2001:db8::1]");
}

TEST(TransactionKey, HostCaseDoesNotMatterButBranchCaseDoes) {
  auto a = transaction_key_of(req("Via: SIP/2.0/UDP HOST.example;branch=z9hG4bKabc"), kInviteMethod);
  auto b = transaction_key_of(req("Via: SIP/2.0/UDP host.EXAMPLE;branch=z9hG4bKabc"), kInviteMethod);
  auto c = transaction_key_of(req("Via: SIP/2.0/UDP host.example;branch=z9hG4bKABC"), kInviteMethod);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(*a, *b);
  EXPECT_FALSE(*a == *c);
}

TEST(TransactionKey, BareCookieFallsBackToRfc2543ForRequestsOnly) {
  auto k = transaction_key_of(req("Via: SIP/2.0/UDP h;branch=z9hG4bK"), kInviteMethod);
  ASSERT_TRUE(k);
  ASSERT_TRUE(k->rfc2543());
  EXPECT_EQ(k->rfc2543()->via, "SIP/2.0/UDP h;branch=z9hG4bK");
  EXPECT_EQ(k->rfc2543()->from_tag, "F1");
  EXPECT_EQ(k->rfc2543()->to_tag, std::nullopt);
  EXPECT_EQ(k->rfc2543()->request_uri, "sip:bob@b.example");
  EXPECT_EQ(k->rfc2543()->cseq, 1u);

  auto response = message("SIP/2.0 200 OK", {"Via: SIP/2.0/UDP h;branch=z9hG4bK", "CSeq: 1 INVITE"});
  auto r = transaction_key_of(response, kInviteMethod);
  ASSERT_FALSE(r);
  EXPECT_EQ(to_string(r.error()), "malformed header field: not a request");
}

TEST(TransactionKey, AckKeyHasNoToTagAndMatchesItsInvite) {
  auto ack = req("Via: SIP/2.0/UDP h", "ACK sip:bob@b.example SIP/2.0", "Call-ID: abc",
                 "To: <sip:bob@b.example>;tag=T9");
  auto invite = req("Via: SIP/2.0/UDP h");
  auto ka = transaction_key_of(ack, kInviteMethod);
  auto ki = transaction_key_of(invite, kInviteMethod);
  ASSERT_TRUE(ka && ki);
  EXPECT_EQ(ka->rfc2543()->to_tag, std::nullopt);
  EXPECT_EQ(*ka, *ki);
}

TEST(TransactionKey, CallIdIsTrimmed) {
  auto a = transaction_key_of(req("Via: SIP/2.0/UDP h", "INVITE sip:bob@b.example SIP/2.0", "Call-ID: \t abc \t"),
                              kInviteMethod);
  auto b = transaction_key_of(req("Via: SIP/2.0/UDP h"), kInviteMethod);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
}

TEST(TransactionKey, HeaderErrorsPassThrough) {
  auto twice = message("INVITE sip:b SIP/2.0", {"Via: SIP/2.0/UDP h", "From: <sip:a>;tag=1", "To: <sip:b>",
                                                "Call-ID: c", "CSeq: 1 INVITE", "CSeq: 2 INVITE"});
  auto k = transaction_key_of(twice, kInviteMethod);
  ASSERT_FALSE(k);
  EXPECT_EQ(to_string(k.error()), "header field appears more than once");

  auto no_via = message("INVITE sip:b SIP/2.0", {"From: <sip:a>;tag=1", "Call-ID: c", "CSeq: 1 INVITE"});
  auto n = transaction_key_of(no_via, kInviteMethod);
  ASSERT_FALSE(n);
  EXPECT_EQ(to_string(n.error()), "header field is absent");
}

TEST(ClientKey, BranchAndMethodOfARequest) {
  auto k = request_key(req("Via: SIP/2.0/UDP h;branch=z9hG4bKq1", "OPTIONS sip:b SIP/2.0"));
  ASSERT_TRUE(k);
  EXPECT_EQ(k->branch, "z9hG4bKq1");
  EXPECT_EQ(k->method, "OPTIONS");

  auto no_branch = request_key(req("Via: SIP/2.0/UDP h"));
  ASSERT_FALSE(no_branch);
  EXPECT_EQ(to_string(no_branch.error()), "malformed header field: Via has no branch to match on");

  auto response = request_key(message("SIP/2.0 200 OK", {"Via: SIP/2.0/UDP h;branch=z9hG4bKq1"}));
  ASSERT_FALSE(response);
  EXPECT_EQ(to_string(response.error()), "malformed header field: not a request");
}

TEST(MergeKey, NeedsFromTagCallIdAndCSeq) {
  auto k = merge_key_of(message("INVITE sip:b SIP/2.0", {"From: <sip:a>;tag=AbC", "Call-ID:  c1 ", "CSeq: 7 INVITE"}));
  ASSERT_TRUE(k);
  EXPECT_EQ(k->from_tag, "abc");
  EXPECT_EQ(k->call_id, "c1");
  EXPECT_EQ(k->cseq, 7u);
  EXPECT_EQ(k->method, "INVITE");
  EXPECT_FALSE(merge_key_of(message("INVITE sip:b SIP/2.0", {"From: <sip:a>", "Call-ID: c", "CSeq: 7 INVITE"})));
  EXPECT_FALSE(merge_key_of(message("INVITE sip:b SIP/2.0", {"From: <sip:a>;tag=1", "CSeq: 7 INVITE"})));
}

TEST(KeyedHash, DependsOnTheKey) {
  ClientKey k{"z9hG4bKabc", "INVITE"};
  KeyedHash a{{1, 2}}, b{{1, 2}}, c{{3, 4}};
  EXPECT_EQ(a(k), b(k));
  EXPECT_NE(a(k), c(k));
  EXPECT_NE(a(k), a(ClientKey{"z9hG4bKab", "cINVITE"}));
}

}  // namespace
}  // namespace tovrek::core
