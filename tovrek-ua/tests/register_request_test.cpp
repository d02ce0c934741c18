// The REGISTER an account sends: its Contact, Supported and numbering, and
// the Contact the account's other requests carry.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pump_fixture.hpp"
#include "testing/agent_internals.hpp"
#include "tovrek-ua/locate/locate_usage.hpp"
#include "tovrek-ua/locate/records.hpp"
#include "tovrek-ua/registration/records.hpp"
#include "tovrek-ua/registration/register_request.hpp"
#include "tovrek-ua/registration/registration_commands.hpp"

namespace tovrek::ua {
namespace {

using namespace testing;

// Checks what a REGISTER looks like on the wire and which requests are refused before one leaves.
// Most tests build a config with account_to(), add it to the fixture's agent, call send_register()
// and read the text back through sent(), which hands over what was queued since the last call. The
// formatting tests skip the agent and call contact_value(), from_value() or escape_param_value()
// directly. Where a test needs a state that normal traffic reaches slowly, such as a nearly
// exhausted CSeq or leftover contacts, it writes the registration record through AgentInternals
// before sending.
core::Uri register_uri(std::string_view text) { return *core::Uri::parse(text); }

// Gives each test an account that can register at once: the registrar is set, and the fixed
// destination and transport mean no server has to be located first. Tests copy or alter the
// result, so a change here moves the expected strings in most of them.
AccountConfig account_to(const SocketAddress& server) {
  AccountConfig c(register_uri("sip:alice@example.com"), register_uri("sip:alice@192.0.2.1:5060"));
  c.registrar = register_uri("sip:example.com");
  c.destination = server;
  c.transport = 1;
  return c;
}

// The push parameters belong to the URI, so they must come before its "?" headers and inside the
// angle brackets, while +sip.instance and +sip.pnsreg describe the Contact and follow the closing
// bracket. In the token "a=b/c" the "=" would end a parameter name and becomes %3D; the "/" may
// stand as it is.
TEST(PushContact, TheParametersGoInsideTheBracketsBeforeUriHeaders) {
  PushConfig push = PushConfig("apns", "a=b/c").with_param("ABCD.com.example.voip");
  push.wakes_itself = true;
  AccountConfig c = account_to(sa("192.0.2.9:5080")).set_push(push).set_instance_id("<urn:uuid:f81d4fae>");
  // This contact already has a parameter (ob) and a header (X-Hint), so appending the push
  // parameters at the end of the text would put them among the headers.
  c.contact = register_uri("sip:alice@192.0.2.1:5060;ob?X-Hint=1");
  EXPECT_EQ(contact_value(c, &*c.push, false),
            "<sip:alice@192.0.2.1:5060;ob;pn-provider=apns;pn-param=ABCD.com.example.voip;pn-prid=a%3Db/c?X-Hint=1>"
            ";+sip.instance=\"<urn:uuid:f81d4fae>\";+sip.pnsreg");
  // With the last argument true, pn-prid is left out while the provider and pn-param stay. The
  // removal test below shows the same form in a REGISTER that is sent.
  EXPECT_EQ(contact_value(c, &*c.push, true),
            "<sip:alice@192.0.2.1:5060;ob;pn-provider=apns;pn-param=ABCD.com.example.voip?X-Hint=1>"
            ";+sip.instance=\"<urn:uuid:f81d4fae>\";+sip.pnsreg");
}

TEST(PushContact, EveryByteOutsideParamcharIsEscaped) {
  std::string out;
  // Escaping works byte by byte: the last character is two UTF-8 bytes, c3 and a9, and comes out
  // as %C3%A9. A literal "%" becomes %25, so that a reader does not take it for the start of an
  // escape.
  escape_param_value("aZ9!$&'()*+-./:[]_~ ;=%\xc3\xa9", out);
  EXPECT_EQ(out, "aZ9!$&'()*+-./:[]_~%20%3B%3D%25%C3%A9");
}

// Inside a quoted string both the quote and the backslash need a backslash before them, so a name
// holding either grows by one byte for each. An account without a display name gets the bracketed
// URI alone, not an empty pair of quotes.
TEST(FromValue, ADisplayNameIsQuotedWithItsQuotesEscaped) {
  AccountConfig c = account_to(sa("192.0.2.9:5080")).set_display_name("Al \"the\" \\ one");
  EXPECT_EQ(from_value(c), "\"Al \\\"the\\\" \\\\ one\" <sip:alice@example.com>");
  EXPECT_EQ(from_value(account_to(sa("192.0.2.9:5080"))), "<sip:alice@example.com>");
}

// One account setup and the Supported lines expected from it. GoogleTest uses name as part of the
// test's name, so it must be unique and hold letters and digits only.
struct SupportedCase {
  std::string name;
  std::vector<std::string> values;  // the account's Supported fields
  bool instance;
  std::vector<std::string> sent;  // the Supported lines the REGISTER carries
};

class RegisterSupported : public PumpTest, public ::testing::WithParamInterface<SupportedCase> {};

TEST_P(RegisterSupported, OneMergedFieldCarriesGruuOnce) {
  const SupportedCase& c = GetParam();
  AccountConfig config = account_to(far);
  if (c.instance) config = std::move(config).set_instance_id("urn:uuid:1");
  for (const std::string& v : c.values) config.headers.emplace_back("Supported", v);
  config.headers.emplace_back("X-Note", "kept");
  AccountId id = a.add_account(std::move(config));
  ASSERT_TRUE(send_register(a, id, false, kStart));
  std::vector<std::string> out = sent();
  ASSERT_EQ(out.size(), 1u);
  std::vector<std::string> lines;
  // Collects each Supported line, because the number of lines matters as much as their content.
  // The search text is 13 characters long including its leading CRLF, so the value starts at at +
  // 13; looking for the end from at + 2 skips that leading CRLF, which would otherwise match
  // first.
  for (size_t at = out[0].find("\r\nSupported: "); at != std::string::npos;
       at = out[0].find("\r\nSupported: ", at + 1))
    lines.push_back(out[0].substr(at + 13, out[0].find("\r\n", at + 2) - at - 13));
  EXPECT_EQ(lines, c.sent) << out[0];
  EXPECT_EQ(field(out[0], "X-Note"), "kept");
}

// An instance id makes the agent join the account's Supported fields into one line and append gruu
// unless a token already matches it in any letter case: "timer, 100rel" and "GRUU" give "timer,
// 100rel, GRUU". Without an instance id the fields go out one line each, untouched.
INSTANTIATE_TEST_SUITE_P(
    Cases, RegisterSupported,
    ::testing::Values(SupportedCase{"GruuAlreadyListed", {"timer, 100rel", "GRUU"}, true, {"timer, 100rel, GRUU"}},
                      SupportedCase{"GruuAppended", {"timer"}, true, {"timer, gruu"}},
                      SupportedCase{"NoFieldsOnlyGruu", {}, true, {"gruu"}},
                      SupportedCase{"NoInstancePassesFieldsAsGiven", {"timer", "100rel"}, false, {"timer", "100rel"}},
                      SupportedCase{"NoInstanceNoneAdded", {}, false, {}}),
    [](const auto& info) { return info.param.name; });

// Nothing answers these three REGISTERs, so numbering advances with each send and not with each
// reply. A registrar orders requests by CSeq within one Call-ID, which is why the first Call-ID
// has to be kept.
TEST_F(PumpTest, EveryRegisterKeepsTheCallIdAndTakesTheNextCseq) {
  AccountId id = a.add_account(account_to(far));
  std::string call_id;
  for (uint32_t n = 1; n <= 3; ++n) {
    ASSERT_TRUE(send_register(a, id, false, kStart));
    std::vector<std::string> out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(out[0].starts_with("REGISTER sip:example.com SIP/2.0\r\n")) << out[0];
    EXPECT_EQ(field(out[0], "CSeq"), std::to_string(n) + " REGISTER");
    EXPECT_EQ(field(out[0], "To"), "<sip:alice@example.com>");
    EXPECT_TRUE(field(out[0], "From")->starts_with("<sip:alice@example.com>;tag="));
    EXPECT_EQ(field(out[0], "Contact"), "<sip:alice@192.0.2.1:5060>");
    EXPECT_EQ(field(out[0], "Expires"), "3600");
    EXPECT_EQ(field(out[0], "Route"), std::nullopt);
    if (n == 1) call_id = *field(out[0], "Call-ID");
    EXPECT_EQ(field(out[0], "Call-ID"), call_id);
  }
  // The record holds the number last used, not the next one.
  EXPECT_EQ(AgentInternals::registrations(a).table().at(id).cseq, 3u);
}

// The Expires field of 0 covers the account's own contact, so only the stale ones carry ;expires=0
// themselves. The own contact keeps pn-provider but loses the token "tok".
TEST_F(PumpTest, ARemovalAsksForExpiryZeroWithTheStaleContacts) {
  AccountConfig config = account_to(far).set_push(PushConfig("fcm", "tok"));
  AccountId id = a.add_account(std::move(config));
  AgentInternals::registrations(a).table().at(id).stale_contacts = {"<sip:alice@198.51.100.1:4000>",
                                                                    "<sip:alice@198.51.100.2:4000>"};
  ASSERT_TRUE(send_register(a, id, true, kStart));
  std::vector<std::string> out = sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(field(out[0], "Expires"), "0");
  EXPECT_EQ(field(out[0], "Contact"),
            "<sip:alice@192.0.2.1:5060;pn-provider=fcm>, <sip:alice@198.51.100.1:4000>;expires=0, "
            "<sip:alice@198.51.100.2:4000>;expires=0");
  EXPECT_EQ(a.registration_commands().registration_state(id), 6);
  EXPECT_EQ(a.pending_events(), 0u);  // an unregistration raises nothing when sent
}

// Starting one below the maximum, the first send takes 4294967295 and the second repeats it.
// Wrapping to 0 would make the registrar see an older request than the one before.
TEST_F(PumpTest, TheCseqStopsAtItsLargestValue) {
  AccountId id = a.add_account(account_to(far));
  AgentInternals::registrations(a).table().at(id).cseq = UINT32_MAX - 1;
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(send_register(a, id, false, kStart));
    EXPECT_EQ(field(sent().at(0), "CSeq"), "4294967295 REGISTER");
  }
}

TEST(GruuContact, AGruuIsUsedOnlyTowardTheAccountsServerWhileTheBindingIsLive) {
  Agent a = agent();
  AccountId id = a.add_account(account_to(sa("192.0.2.9:5080")).set_instance_id("urn:uuid:1"));
  RegistrationRecord& r = AgentInternals::registrations(a).table().at(id);
  // The second member is the public GRUU and the third the temporary one, as the two
  // contact_value() calls below show.
  r.registrar_info = RegistrarInfo{
      {}, register_uri("sip:alice@example.com;gr=urn:uuid:1"), register_uri("sip:tgruu.7@example.com;gr"), {}};
  r.expires_at = kStart + Duration::from_secs(60);
  const AccountConfig& c = *a.account(id);

  // Returns the registrar's info only when transport and address both match the account's and the
  // binding has not run out; the null result is what makes contact_value() fall back to the
  // configured contact. A request with no destination given counts as going to the account's
  // server.
  const RegistrarInfo* info =
      a.registration_commands().is_account_server(id, RequestDestination{1, sa("192.0.2.9:5080")}, kStart);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(RegistrationUsage::contact_value(c, info, false), "<sip:alice@example.com;gr=urn:uuid:1>");
  EXPECT_EQ(RegistrationUsage::contact_value(c, info, true), "<sip:tgruu.7@example.com;gr>");
  EXPECT_NE(a.registration_commands().is_account_server(id, std::nullopt, kStart), nullptr);

  EXPECT_EQ(a.registration_commands().is_account_server(id, RequestDestination{1, sa("192.0.2.9:5081")}, kStart),
            nullptr);
  EXPECT_EQ(a.registration_commands().is_account_server(id, RequestDestination{2, sa("192.0.2.9:5080")}, kStart),
            nullptr);
  // The binding ends exactly at expires_at: at second 60 it no longer counts as live.
  EXPECT_EQ(a.registration_commands().is_account_server(id, std::nullopt, kStart + Duration::from_secs(60)), nullptr);
  EXPECT_EQ(a.registration_commands().is_account_server(7, std::nullopt, kStart), nullptr);
  // The fallback adds the angle brackets that "urn:uuid:1" was given without.
  EXPECT_EQ(RegistrationUsage::contact_value(c, nullptr, false), "<sip:alice@192.0.2.1:5060>;+sip.instance=\"<urn:uuid:1>\"");
}

// An unspecified address is refused even toward a loopback server, while a loopback contact is
// refused only when the server is elsewhere. A refusal leaves the state at 0, so nothing looks
// registered or in progress.
TEST_F(PumpTest, AContactNoOneCanReachIsNotSent) {
  AccountConfig unspecified = account_to(sa("127.0.0.1:5070"));
  unspecified.contact = register_uri("sip:alice@0.0.0.0:5060");
  AccountConfig loopback = account_to(far);
  loopback.contact = register_uri("sip:alice@127.0.0.1:5060");
  AccountConfig both_loopback = account_to(sa("127.0.0.1:5070"));
  both_loopback.contact = register_uri("sip:alice@127.0.0.1:5060");
  for (AccountConfig* c : {&unspecified, &loopback}) {
    AccountId id = a.add_account(*c);
    auto r = send_register(a, id, false, kStart);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().get<error::UnreachableAddress>());
    EXPECT_EQ(a.registration_commands().registration_state(id), 0);
  }
  EXPECT_TRUE(sent().empty());
  AccountId id = a.add_account(both_loopback);
  EXPECT_TRUE(send_register(a, id, false, kStart));
  EXPECT_EQ(sent().size(), 1u);
}

// Holding back counts as success: the state already moves to 1, and the wish is stored as
// pending_register. There is one slot, so the later removal replaces the waiting Register instead
// of queueing behind it.
TEST_F(PumpTest, AServerStillToLocateHoldsTheRegisterBack) {
  AccountId id = a.add_account(account_to(far).set_server_uri(register_uri("sip:example.com")));
  ASSERT_TRUE(send_register(a, id, false, kStart));
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(a.registration_commands().registration_state(id), 1);
  // Only the host's lookup is asked for.
  ASSERT_EQ(a.pending_events(), 1u);
  EXPECT_TRUE(a.pop_event()->get<event::LookupWanted>());
  EXPECT_EQ(AgentInternals::locations(a).table().at(id).pending_register, PendingRegister::Register);
  ASSERT_TRUE(send_register(a, id, true, kStart));
  EXPECT_EQ(AgentInternals::locations(a).table().at(id).pending_register, PendingRegister::Remove);
  EXPECT_EQ(a.registration_commands().registration_state(id), 6);
}

// The registrar is what makes an account register at all; an unknown id is refused as well.
TEST_F(PumpTest, AnAccountWithoutRegistrarNeverRegisters) {
  AccountConfig c = account_to(far);
  c.registrar.reset();
  AccountId id = a.add_account(c);
  auto r = send_register(a, id, false, kStart);
  ASSERT_FALSE(r);
  EXPECT_EQ(to_string(r.error()), "the account has no registrar and never registers");
  EXPECT_FALSE(send_register(a, 99, false, kStart));
}

// The agent writes Call-ID itself, so a configured one would conflict with it. add_account()
// accepts the config, and the refusal comes when the REGISTER is built.
TEST_F(PumpTest, ARefusedHeaderFieldStopsEveryRegister) {
  AccountConfig c = account_to(far);
  c.headers.emplace_back("Call-ID", "mine");
  AccountId id = a.add_account(c);
  auto r = send_register(a, id, false, kStart);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().get<error::Header>());
  EXPECT_TRUE(sent().empty());
}

}  // namespace
}  // namespace tovrek::ua
