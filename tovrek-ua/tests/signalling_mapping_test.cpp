// A signalling socket found behind a NAT: which contacts move to the
// mapped address, and the REGISTER that drops the old binding.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent_fixture.hpp"
#include "pump_fixture.hpp"
#include "testing/agent_internals.hpp"
#include "tovrek-ua/keepalive/keepalive_usage.hpp"
#include "tovrek-ua/registration/records.hpp"
#include "tovrek-ua/registration/registration_commands.hpp"

namespace tovrek::ua {
namespace {

using namespace testing;
namespace in = core::transport_input;

// Binds one UDP socket at a private address and tells the agent which address the outside sees for
// it. Applying the mapping rewrites the contacts that name the socket, returns how many moved and
// marks their accounts as behind a NAT. For a registered account it also sends a REGISTER at once.
// The tests read the results from the account, from incoming request matching, from the messages
// sent and from the agent's internal tables.
struct MappingTest : ::testing::Test {
  Agent a = agent();
  const SocketAddress nat_local = sa("192.0.2.10:5060");
  const SocketAddress mapped = sa("198.51.100.7:40000");
  const SocketAddress registrar = sa("203.0.113.9:5060");

  void SetUp() override {
    ASSERT_TRUE(a.receive(in::Bound{nat_local, std::nullopt, 1, core::Transport::Udp}, kStart));
  }
  // Without a registrar the account has nothing to register with, which suits the tests that look
  // only at the contact.
  AccountId add(std::string_view contact, bool registers = false) {
    AccountConfig c(*core::Uri::parse("sip:alice@example.com"), *core::Uri::parse(contact));
    if (registers) c.registrar = *core::Uri::parse("sip:example.com");
    c.destination = registrar;
    c.transport = 1;
    return a.add_account(std::move(c));
  }
  std::vector<std::string> registers_sent() {
    std::vector<std::string> out;
    // Empties the whole transmit queue and drops what is not a REGISTER, so the next call sees
    // only later messages.
    while (auto m = a.poll_transmit()) {
      std::string text(as_text(ByteSpan(*m->bytes)));
      if (text.starts_with("REGISTER ")) out.push_back(std::move(text));
    }
    return out;
  }
  // Registers the account and answers 200, so its refresh timer runs.
  void registered(AccountId id) {
    ASSERT_TRUE(send_register(a, id, false, kStart));
    auto sent = registers_sent();
    ASSERT_EQ(sent.size(), 1u);
    const std::string& reg = sent[0];
    // Via, Call-ID and CSeq are copied so that the answer matches the REGISTER's transaction. The
    // Contact is echoed with an expiry of 3600 s to confirm the binding.
    std::string ok = "SIP/2.0 200 OK\r\nVia: " + *field(reg, "Via") + "\r\nFrom: " + *field(reg, "From") +
                     "\r\nTo: " + *field(reg, "To") + ";tag=r1\r\nCall-ID: " + *field(reg, "Call-ID") +
                     "\r\nCSeq: " + *field(reg, "CSeq") + "\r\nContact: " + *field(reg, "Contact") +
                     ";expires=3600\r\nContent-Length: 0\r\n\r\n";
    (void)a.receive(in::Datagram{registrar, nat_local, as_bytes(ok), 1}, kStart);
    // A failure here means the later mapping would be tested on an account that is not registered.
    ASSERT_EQ(a.registration_commands().registration_state(id), static_cast<uint8_t>(RegistrationState::Registered));
  }
};

TEST_F(MappingTest, OnlyContactsNamingTheLocalSocketMove) {
  const AccountId named = add("sip:192.0.2.10:5060;ob");
  const AccountId other = add("sip:alice@192.0.2.99:5060");
  // Both accounts use transport 1, yet the count is 1: sharing the socket is not enough, the
  // contact's address has to match. The rewrite keeps the ;ob parameter.
  EXPECT_EQ(a.apply_signalling_mapping(1, nat_local, mapped, kStart), 1u);
  EXPECT_EQ(a.account(named)->contact.text(), "sip:198.51.100.7:40000;ob");
  EXPECT_EQ(a.account(other)->contact.text(), "sip:alice@192.0.2.99:5060");
  EXPECT_TRUE(AgentInternals::keepalives(a).behind_nat().contains(named));
  EXPECT_FALSE(AgentInternals::keepalives(a).behind_nat().contains(other));
}

TEST_F(MappingTest, ARequestToTheMappedContactFindsItsAccount) {
  const AccountId id = add("sip:bob@192.0.2.10:5060");
  auto addressed_to = [&](std::string_view uri) {
    const std::string text = request("MESSAGE", uri, "mapped");
    return a.account_for_request(*core::RawMessage::from_bytes(Bytes(text.begin(), text.end())));
  };
  EXPECT_EQ(addressed_to("sip:bob@192.0.2.10:5060"), id);
  // Before the mapping the public address belongs to no account; afterwards the two answers swap,
  // so the old address stops matching.
  EXPECT_EQ(addressed_to("sip:bob@198.51.100.7:40000"), std::nullopt);
  EXPECT_EQ(a.apply_signalling_mapping(1, nat_local, mapped, kStart), 1u);
  EXPECT_EQ(addressed_to("sip:bob@198.51.100.7:40000"), id);
  EXPECT_EQ(addressed_to("sip:bob@192.0.2.10:5060"), std::nullopt);
}

TEST_F(MappingTest, PortsAndFamilies) {
  struct Case {
    const char* local;
    const char* mapped;
    const char* contact;
    const char* rewritten;  // none: left alone
  };
  // A contact without a port stands for its scheme's default, 5060 for sip and 5061 for sips. On a
  // socket at port 5061 the sips contact therefore moves, while the same host under sip names port
  // 5060 and stays. A moved contact gets the mapped port written out, and parameters survive.
  const std::vector<Case> cases = {
      {"192.0.2.10:5060", "198.51.100.7:40000", "sip:alice@192.0.2.10", "sip:alice@198.51.100.7:40000"},
      {"192.0.2.10:5061", "198.51.100.7:40000", "sips:alice@192.0.2.10;x=1", "sips:alice@198.51.100.7:40000;x=1"},
      {"192.0.2.10:5061", "198.51.100.7:40000", "sip:alice@192.0.2.10", nullptr},
      {"[2001:db8::10]:5060", "[2001:db8:ffff::7]:40000", "sip:alice@[2001:db8::10]:5060",
       "sip:alice@[2001:db8:ffff::7]:40000"},
  };
  for (const Case& c : cases) {
    // A new agent for each case lets transport 1 be bound to another address.
    Agent fresh = agent();
    const SocketAddress own = sa(c.local);
    ASSERT_TRUE(fresh.receive(in::Bound{own, std::nullopt, 1, core::Transport::Udp}, kStart));
    AccountConfig config(*core::Uri::parse("sip:alice@example.com"), *core::Uri::parse(c.contact));
    config.transport = 1;
    const AccountId id = fresh.add_account(std::move(config));
    EXPECT_EQ(fresh.apply_signalling_mapping(1, own, sa(c.mapped), kStart), c.rewritten ? 1u : 0u) << c.contact;
    EXPECT_EQ(fresh.account(id)->contact.text(), c.rewritten ? c.rewritten : c.contact) << c.contact;
  }
}

TEST_F(MappingTest, ARegisteredAccountReregistersAtOnceDroppingTheOldBinding) {
  const AccountId id = add("sip:alice@192.0.2.10:5060;ob", true);
  registered(id);
  EXPECT_EQ(a.apply_signalling_mapping(1, nat_local, mapped, kStart), 1u);
  auto sent = registers_sent();
  ASSERT_EQ(sent.size(), 1u);
  // One header carries both bindings: the new contact, and the old one with expires=0, which asks
  // the registrar to remove it.
  EXPECT_EQ(*field(sent[0], "Contact"),
            "<sip:alice@198.51.100.7:40000;ob>, <sip:alice@192.0.2.10:5060;ob>;expires=0")
      << sent[0];
}

TEST_F(MappingTest, AnIdleRegistrationIsNotSentButItsContactMoves) {
  const AccountId id = add("sip:alice@192.0.2.10:5060", true);
  EXPECT_EQ(a.apply_signalling_mapping(1, nat_local, mapped, kStart), 1u);
  // No binding was made at the registrar, so there is none to drop and the stale list stays empty
  // as well.
  EXPECT_TRUE(registers_sent().empty());
  EXPECT_EQ(a.registration_commands().registration_state(id), static_cast<uint8_t>(RegistrationState::Idle));
  EXPECT_TRUE(AgentInternals::registrations(a).table().at(id).stale_contacts.empty());
}

TEST_F(MappingTest, OnlyTheFourNewestStaleBindingsAreKept) {
  const AccountId id = add("sip:alice@192.0.2.10:5060", true);
  registered(id);
  SocketAddress from = nat_local;
  // Ports run 5060, 40001, 40002 and on to 40006, leaving six old contacts behind. The list drops
  // 5060 and 40001, the oldest two, and keeps 40002 to 40005 in order; 40006 is the current
  // contact.
  for (uint16_t i = 1; i <= 6; ++i) {
    const SocketAddress to(from.ip(), static_cast<uint16_t>(40000 + i));
    // Each mapping moves the socket the contact now names.
    EXPECT_EQ(a.apply_signalling_mapping(1, from, to, kStart), 1u) << i;
    from = to;
  }
  const auto& stale = AgentInternals::registrations(a).table().at(id).stale_contacts;
  EXPECT_EQ(stale, (std::vector<std::string>{"<sip:alice@192.0.2.10:40002>", "<sip:alice@192.0.2.10:40003>",
                                             "<sip:alice@192.0.2.10:40004>", "<sip:alice@192.0.2.10:40005>"}));
}

TEST_F(MappingTest, AMappingEqualToTheSocketClearsTheNatMark) {
  const AccountId id = add("sip:alice@192.0.2.10:5060");
  ASSERT_EQ(a.apply_signalling_mapping(1, nat_local, mapped, kStart), 1u);
  ASSERT_TRUE(AgentInternals::keepalives(a).behind_nat().contains(id));
  // The contact now names the mapped address, so that is the address to move from. Going back to
  // the address the socket is bound to removes the mark.
  ASSERT_EQ(a.apply_signalling_mapping(1, mapped, nat_local, kStart), 1u);
  EXPECT_FALSE(AgentInternals::keepalives(a).behind_nat().contains(id));
}

}  // namespace
}  // namespace tovrek::ua
