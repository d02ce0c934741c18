// Account configuration: the builders, the account table and access tokens.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent_fixture.hpp"
#include "testing/agent_internals.hpp"
#include "tovrek-core/endpoint/endpoint.hpp"
#include "tovrek-ua/registration/records.hpp"
#include "tovrek-ua/registration/registration_commands.hpp"

namespace tovrek::ua {
namespace {

using namespace testing;

core::Uri config_uri(std::string_view text) { return *core::Uri::parse(text); }

AccountConfig registering_account() {
  AccountConfig c = plain_account();
  c.registrar = config_uri("sip:example.com");
  c.destination = sa("127.0.0.1:5070");
  c.transport = 1;
  return c;
}

TEST(AccountConfig, AnInstanceIdLosesOnePairOfEnclosingBracketsOnly) {
  struct Case {
    std::string given, stored;
  };
  const std::vector<Case> cases = {
      {"<urn:uuid:00000000-0000-1000-8000-000a95a0e128>", "urn:uuid:00000000-0000-1000-8000-000a95a0e128"},
      {"<>", ""},
      {"<", "<"},
      {"urn:uuid:1>", "urn:uuid:1>"},
      {"<<urn:x>>", "<urn:x>"},
  };
  for (const Case& c : cases) {
    AccountConfig config = plain_account().set_instance_id(c.given);
    EXPECT_EQ(config.instance_id, c.stored) << c.given;
  }
}

TEST(AccountConfig, AnInstanceIdThatWouldBreakContactIsRefusedByTheCheck) {
  EXPECT_TRUE(instance_id_writable("urn:uuid:00000000-0000-1000-8000-000a95a0e128"));
  for (std::string_view bad : {"urn:x\"y", "urn:<x", "urn:x>", "urn:\x01x", "urn:x\r\n", "urn:\x7f"})
    EXPECT_FALSE(instance_id_writable(bad)) << bad;
}

TEST(AccountConfig, ATrustedPeerIsKeptOncePerFamilyAndBytes) {
  IpAddress v4 = *IpAddress::parse("192.0.2.1");
  IpAddress mapped = *IpAddress::parse("::ffff:192.0.2.1");
  AccountConfig c = plain_account().add_trusted_peer(v4).add_trusted_peer(v4).add_trusted_peer(mapped);
  EXPECT_EQ(c.trusted_peers, (std::vector<IpAddress>{v4, mapped}));
}

TEST(AccountConfig, AKeepaliveFromOneToAHundredAndTwentySecondsIsTaken) {
  for (uint64_t ms : {1000u, 120000u}) {
    auto c = plain_account().set_keepalive(Duration::from_millis(ms));
    ASSERT_TRUE(c) << ms;
    EXPECT_EQ(c->keepalive, Duration::from_millis(ms));
  }
  auto low = plain_account().set_keepalive(Duration::from_millis(999));
  ASSERT_FALSE(low);
  EXPECT_EQ(to_string(low.error()), "a registrar keep-alive every 999 ms is outside 1 000 to 120 000 ms");
  auto high = plain_account().set_keepalive(Duration::from_millis(120001));
  ASSERT_FALSE(high);
  EXPECT_EQ(to_string(high.error()), "a registrar keep-alive every 120001 ms is outside 1 000 to 120 000 ms");
}

TEST(AccountConfig, AServerUriLeavesNoKnownAddress) {
  AccountConfig c = registering_account().set_server_uri(config_uri("sip:example.com"));
  EXPECT_FALSE(c.destination);
  ASSERT_TRUE(c.server_uri);
}

TEST(AccountConfig, TheBindingContactLeavesTheDeviceTokenOut) {
  AccountConfig c = plain_account();
  c.contact = config_uri("sip:alice@192.0.2.7:5060;transport=udp?X-A=b");
  c = std::move(c).set_push(PushConfig("apns", "tok").with_param("TEAM.app"));
  EXPECT_EQ(c.binding_contact(), "<sip:alice@192.0.2.7:5060;transport=udp;pn-provider=apns;pn-param=TEAM.app?X-A=b>");
  EXPECT_EQ(plain_account().binding_contact(), "<sip:alice@127.0.0.1:5060>");
}

TEST(Accounts, IdsCountFromZeroAndTheStateFollowsTheRegistrar) {
  Agent a = agent();
  EXPECT_EQ(a.add_account(registering_account()), 0u);
  EXPECT_EQ(a.add_account(plain_account()), 1u);
  EXPECT_EQ(a.registration_commands().registration_state(0), 0);  // idle
  EXPECT_EQ(a.registration_commands().registration_state(1), 9);  // not registering
  EXPECT_EQ(a.registration_commands().registration_state(2), 255);
  EXPECT_EQ(a.account(2), nullptr);
  ASSERT_NE(a.account(0), nullptr);
  const RegistrationRecord& r = AgentInternals::registrations(a).table().at(0);
  ASSERT_TRUE(r.call_id);
  EXPECT_EQ(r.call_id->size(), 32u);
  EXPECT_EQ(r.call_id->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*r.call_id, *AgentInternals::registrations(a).table().at(1).call_id);
  EXPECT_EQ(r.requested_expiry, Duration::from_secs(3600));
  EXPECT_EQ(r.cseq, 0u);
  EXPECT_TRUE(a.endpoint().poll_transmit() == std::nullopt);
  EXPECT_EQ(a.pending_events(), 0u);
}

TEST(Accounts, AccountIdsComeOutAscending) {
  Agent a = agent();
  for (int i = 0; i < 8; ++i) a.add_account(plain_account());
  for (AccountId gone : {0u, 1u, 3u, 4u, 6u}) a.remove_account(gone);
  EXPECT_EQ(a.account_ids(), (std::vector<AccountId>{2, 5, 7}));
}

std::shared_ptr<const identity::SigningKey> config_test_key() {
  std::array<uint8_t, 32> scalar{};
  scalar[31] = 1;
  return std::make_shared<const identity::SigningKey>(
      *identity::SigningKey::create(ByteSpan(scalar.data(), scalar.size()), "https://cert.example.com/a.pem"));
}

TEST(Accounts, ASigningAccountWithoutAnOrigidGetsAVersionFourUuid) {
  Agent a = agent();
  AccountId drawn = a.add_account(plain_account().set_signing(StirSigning(config_test_key(), "15551234567")));
  StirSigning given(config_test_key(), "15551234567");
  given.origid = std::array<uint8_t, 16>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  AccountId kept = a.add_account(plain_account().set_signing(given));
  const auto& origid = a.account(drawn)->signing->origid;
  ASSERT_TRUE(origid);
  EXPECT_EQ((*origid)[6] >> 4, 4);
  EXPECT_EQ((*origid)[8] >> 6, 2);
  EXPECT_EQ(a.account(kept)->signing->origid, given.origid);
}

struct Token {
  std::string_view token;
  bool taken;
};

TEST(Accounts, AnAccessTokenMustBeAB64token) {
  const std::vector<Token> cases = {
      {"=", false}, {"ab cd", false}, {"ab=c", false}, {"", false}, {"Az09-._~+/==", true}};
  for (const Token& c : cases) {
    Agent a = agent();
    AccountId id = a.add_account(plain_account().set_credentials(core::Credentials(as_bytes("u"), as_bytes("p"))));
    auto before = a.account(id)->credentials;
    auto set = a.set_access_token(id, c.token);
    EXPECT_EQ(set.has_value(), c.taken) << c.token;
    if (!c.taken) {
      EXPECT_EQ(to_string(set.error()),
                "not an access token: RFC 6750 section 2.1 allows A-Z a-z 0-9 - . _ ~ + / and '=' padding");
      EXPECT_EQ(a.account(id)->credentials, before);
      continue;
    }
    const auto& now = a.account(id)->credentials;
    ASSERT_TRUE(now && now->access_token() && now->password());
    EXPECT_EQ(as_text(now->user()), "u");
  }
}

TEST(Accounts, ClearingTheOnlyTokenLeavesNoCredentials) {
  Agent a = agent();
  AccountId id = a.add_account(plain_account());
  ASSERT_TRUE(a.set_access_token(id, std::nullopt));
  EXPECT_FALSE(a.account(id)->credentials);
  ASSERT_TRUE(a.set_access_token(id, "tok"));
  ASSERT_TRUE(a.account(id)->credentials);
  EXPECT_FALSE(a.account(id)->credentials->password());
  ASSERT_TRUE(a.set_access_token(id, std::nullopt));
  EXPECT_FALSE(a.account(id)->credentials);
  auto unknown = a.set_access_token(9, "tok");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(to_string(unknown.error()), "no such account");
}

}  // namespace
}  // namespace tovrek::ua
