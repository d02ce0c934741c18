// Which challenges an account's credentials answer: its own server, the
// realms it was configured with or learned from that server.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "registrar_fixture.hpp"
#include "tovrek-core/endpoint/endpoint.hpp"
#include "tovrek-core/message/templates.hpp"

namespace tovrek::ua {
namespace {

using namespace testing;

// Each test adds an account, has challenged_message() provoke a 401 from a chosen address, then
// asks answer_challenge() for the credentials: a pointer means they may be used, null means they
// are withheld.
struct ChallengeTest : RegistrarTest {
  // A MESSAGE of the account to the far end, challenged with `realm` by
  // `from`; its transaction.
  core::TransactionId challenged_message(std::string_view realm, SocketAddress from, std::string_view call_id) {
    core::RequestTemplate t(core::Method(core::Method::Tag::Message), *core::Uri::parse("sip:bob@example.com"), 1,
                            from);  // the challenge is judged by where the request went
    t.to("<sip:bob@example.com>").from("<sip:alice@example.com>").call_id(std::make_shared<const std::string>(call_id));
    auto sent = a.endpoint().send_request(t, kStart);
    EXPECT_TRUE(sent);
    // Cleared so that the reply below cannot be built from the message of an earlier call. The
    // reply copies Via, From and CSeq from what was really sent, because a response is matched to
    // its transaction by the Via branch and the CSeq method.
    last.clear();
    for (std::string& m : this->sent())
      if (m.starts_with("MESSAGE ")) last = std::move(m);
    datagram("SIP/2.0 401 Unauthorized\r\nVia: " + *field(last, "Via") + "\r\nFrom: " + *field(last, "From") +
                 "\r\nTo: <sip:bob@example.com>;tag=x\r\nCall-ID: " + std::string(call_id) + "\r\nCSeq: " +
                 *field(last, "CSeq") + "\r\nWWW-Authenticate: Digest realm=\"" + std::string(realm) +
                 "\", nonce=\"n\"\r\nContent-Length: 0\r\n\r\n",
             kStart, from);
    (void)events();
    return core::TransactionId(*sent);
  }
  AccountConfig with_password() {
    return account().set_credentials(core::Credentials(as_bytes("alice"), as_bytes("secret")));
  }
};

TEST_F(ChallengeTest, AProxyAtAnotherAddressGetsNothing) {
  add(with_password());
  core::TransactionId t = challenged_message("far.example.net", sa("198.51.100.7:5060"), "c-proxy");
  // The address is not the account's server, so the realm does not matter. Besides the null result
  // the host gets an event that names the sender and the realms, and the challenge itself is
  // dropped.
  EXPECT_EQ(a.answer_challenge(id, t), nullptr);
  auto declined = events_of<event::ChallengeDeclined>();
  ASSERT_EQ(declined.size(), 1u);
  EXPECT_EQ(declined[0].why, core::DeclineReason::NotTheAccountsServer);
  EXPECT_EQ(declined[0].from, sa("198.51.100.7:5060"));
  EXPECT_EQ(declined[0].realms, std::vector<std::string>{"far.example.net"});
  EXPECT_FALSE(a.endpoint().challenge_summary(t));  // forgotten
}

TEST_F(ChallengeTest, TheServersFirstRealmIsLearnedAndANewOneOnACallIsDeclined) {
  add(with_password());
  core::TransactionId first = challenged_message("example.com", far, "c-first");
  // No realm is configured, so the first one the server names is answered and remembered. From
  // then on that list is binding: a second realm from the same address is declined and not added.
  EXPECT_NE(a.answer_challenge(id, first), nullptr);
  ASSERT_EQ(a.account(id)->learned_realms.size(), 1u);
  EXPECT_EQ(*a.account(id)->learned_realms[0], "example.com");

  core::TransactionId other = challenged_message("other.example.com", far, "c-other");
  EXPECT_EQ(a.answer_challenge(id, other), nullptr);
  auto declined = events_of<event::ChallengeDeclined>();
  ASSERT_EQ(declined.size(), 1u);
  EXPECT_EQ(declined[0].why, core::DeclineReason::NotTheAccountsRealm);
  EXPECT_EQ(a.account(id)->learned_realms.size(), 1u);
}

TEST_F(ChallengeTest, TheServersAddressOnAnotherPortIsTheServer) {
  add(with_password());
  // Only the port differs from the server's own address, and the port is not compared.
  core::TransactionId t = challenged_message("example.com", sa("192.0.2.9:5099"), "c-port");
  EXPECT_NE(a.answer_challenge(id, t), nullptr);
  EXPECT_TRUE(events_of<event::ChallengeDeclined>().empty());
}

TEST_F(ChallengeTest, ConfiguredRealmsAreTheOnlyOnesAnswered) {
  // With realms configured nothing is learned, not even one that was answered, and a realm outside
  // the list is declined although the server itself sent it.
  add(with_password().set_realms({"a.example.com", "b.example.com"}));
  core::TransactionId one = challenged_message("a.example.com", far, "c-a");
  EXPECT_NE(a.answer_challenge(id, one), nullptr);
  EXPECT_TRUE(a.account(id)->learned_realms.empty());
  core::TransactionId third = challenged_message("c.example.com", far, "c-c");
  EXPECT_EQ(a.answer_challenge(id, third), nullptr);
  EXPECT_EQ(events_of<event::ChallengeDeclined>().size(), 1u);
}

TEST_F(ChallengeTest, NothingIsHandedOutWithoutAnAccountOrCredentials) {
  add(with_password());
  // No challenge held under this key: nothing is checked, and the account's
  // own credentials come back unchanged.
  core::TransactionId none(core::TransactionKind::NonInviteClient, 40, 1);
  std::shared_ptr<const core::Credentials> given = a.account(id)->credentials;
  ASSERT_NE(given, nullptr);
  EXPECT_EQ(a.answer_challenge(id, none), given);
  EXPECT_TRUE(a.account(id)->learned_realms.empty());
  // No account, an unknown account and an account without credentials all give null.
  EXPECT_EQ(a.answer_challenge(std::nullopt, none), nullptr);
  EXPECT_EQ(a.answer_challenge(77, none), nullptr);
  AccountId bare = a.add_account(account());
  EXPECT_EQ(a.answer_challenge(bare, none), nullptr);
  core::TransactionId t = challenged_message("example.com", far, "c-bare");
  // Even a real challenge from the server gives null here, and without a ChallengeDeclined, since
  // there were no credentials to withhold.
  EXPECT_EQ(a.answer_challenge(bare, t), nullptr);
  EXPECT_TRUE(events().empty());
}

TEST_F(ChallengeTest, AProxyChallengeToARegisterIsAnsweredWithProxyAuthorization) {
  add(with_password());
  start();
  answer(407, "Proxy Authentication Required", "Proxy-Authenticate: Digest realm=\"example.com\", nonce=\"n\"\r\n");
  ASSERT_TRUE(take_register());  // answered
  // The retry is a new request with the sequence number raised from 1 to 2. A 407 is answered in
  // Proxy-Authorization, where a 401 would take Authorization.
  EXPECT_EQ(field(last, "CSeq"), "2 REGISTER");
  EXPECT_TRUE(field(last, "Proxy-Authorization"));
}

}  // namespace
}  // namespace tovrek::ua
