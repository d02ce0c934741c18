// Placing a call: the checks before anything is sent, the record it starts
// with, and the INVITE read back from the agent's transmit queue.
#include <gtest/gtest.h>

#include <regex>
#include <ostream>
#include <string>

#include "pump_fixture.hpp"
#include "testing/agent_internals.hpp"
#include "tovrek-ua/agent/contact_reachable.hpp"
#include "tovrek-ua/agent/usage_context.hpp"
#include "tovrek-ua/call/call_commands.hpp"
#include "tovrek-ua/call/call_records.hpp"
#include "tovrek-ua/call/call_usage.hpp"
#include "tovrek-ua/transfer/records.hpp"
#include "tovrek-ua/registration/records.hpp"

namespace tovrek::ua::testing {
namespace {

const std::string kInviteSdp =
    "v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=-\r\nc=IN IP4 192.0.2.1\r\nt=0 0\r\nm=audio 4000 RTP/AVP 0\r\n";

AccountConfig placing_account(std::string_view contact = "sip:alice@192.0.2.1:5060") {
  AccountConfig acc(*core::Uri::parse("sip:alice@example.com"), *core::Uri::parse(contact));
  acc.display_name = "Alice";
  acc.destination = sa("192.0.2.9:5080");
  acc.transport = 1;
  return acc;
}

CallRequest invite_call_to(std::string_view target = "sip:bob@example.com") {
  CallRequest r(*core::Uri::parse(target));
  r.sdp = std::make_shared<const std::string>(kInviteSdp);
  return r;
}

struct SendInvite : PumpTest {
  // The INVITEs the agent handed out since the last call.
  std::vector<std::string> invites() {
    std::vector<std::string> out;
    for (std::string& m : sent())
      if (m.starts_with("INVITE ")) out.push_back(std::move(m));
    return out;
  }
  std::string only_invite() {
    std::vector<std::string> all = invites();
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? std::string() : all.front();
  }
};

// The position of a whole header line, npos when absent.
size_t line_at(const std::string& message, std::string_view line) {
  return message.find("\r\n" + std::string(line) + "\r\n");
}

TEST_F(SendInvite, WritesTheFieldsOfAPlacedCallInOrder) {
  AccountId acc = a.add_account(placing_account());
  CallRequest request = invite_call_to();
  request.headers = {{"X-Campaign", "7"}, {"Subject", "hello"}};
  auto call = a.call_commands().send_invite(acc, std::move(request), kStart);
  ASSERT_TRUE(call) << to_string(call.error());
  EXPECT_EQ(*call, 0u);

  std::string invite = only_invite();
  EXPECT_TRUE(invite.starts_with("INVITE sip:bob@example.com SIP/2.0\r\n")) << invite;
  EXPECT_EQ(field(invite, "To"), "<sip:bob@example.com>");
  EXPECT_TRUE(field(invite, "From")->starts_with("\"Alice\" <sip:alice@example.com>;tag=")) << invite;
  EXPECT_EQ(field(invite, "CSeq"), "1 INVITE");
  EXPECT_TRUE(std::regex_match(*field(invite, "Call-ID"), std::regex("[0-9a-f]{32}"))) << invite;
  // The endpoint adds 100rel to the Supported the call asks for.
  EXPECT_EQ(field(invite, "Supported"), "timer, replaces, 100rel");
  EXPECT_EQ(field(invite, "Contact"), "<sip:alice@192.0.2.1:5060>");
  EXPECT_EQ(field(invite, "Content-Type"), "application/sdp");
  EXPECT_EQ(field(invite, "Min-SE"), std::nullopt);
  EXPECT_EQ(field(invite, "Privacy"), std::nullopt);
  EXPECT_TRUE(invite.ends_with("\r\n\r\n" + kInviteSdp)) << invite;
  std::vector<size_t> order = {
      line_at(invite, "Contact: <sip:alice@192.0.2.1:5060>"),
      line_at(invite, "Allow: INVITE, ACK, CANCEL, BYE, OPTIONS, UPDATE, PRACK, REFER, NOTIFY, MESSAGE, INFO"),
      line_at(invite, "Session-Expires: 1800"), line_at(invite, "X-Campaign: 7"), line_at(invite, "Subject: hello")};
  for (size_t i = 0; i < order.size(); ++i) ASSERT_NE(order[i], std::string::npos) << i << "\n" << invite;
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << invite;

  EXPECT_EQ(a.call_commands().call_state(*call), static_cast<uint8_t>(CallState::Calling));
  EXPECT_EQ(a.call_commands().call_is_incoming(*call), 0);
  EXPECT_EQ(a.call_account(*call), acc);
  EXPECT_TRUE(AgentInternals::calls(a).call_has_local_sdp(*call));
  EXPECT_EQ(a.call_signalling_secure(*call), 0);
  const CallRecord& record = AgentInternals::calls(a).tables().calls.at(*call);
  EXPECT_EQ(record.addressing.peer_address, sa("192.0.2.9:5080"));
  EXPECT_EQ(record.refresh.requested_interval, Duration::from_secs(1800));
  ASSERT_TRUE(record.signalling.invite_client_transaction);
  EXPECT_EQ(AgentInternals::calls(a).tables().invite_transactions.at(
                core::TransactionId(*record.signalling.invite_client_transaction)),
            *call);
  EXPECT_EQ(*record.addressing.call_id, field(invite, "Call-ID"));
}

TEST_F(SendInvite, NoSessionIntervalNoSessionExpires) {
  AccountConfig config = placing_account();
  config.session_interval.reset();
  AccountId acc = a.add_account(std::move(config));
  ASSERT_TRUE(a.call_commands().send_invite(acc, invite_call_to(), kStart));
  std::string invite = only_invite();
  EXPECT_EQ(field(invite, "Session-Expires"), std::nullopt);
  EXPECT_EQ(field(invite, "Supported"), "timer, replaces, 100rel");
}

struct PrivacyCase {
  std::string_view name;
  std::vector<std::string_view> trusted;
  HeaderList headers;
  std::optional<std::string> asserted;   // the P-Asserted-Identity sent
  std::optional<std::string> preferred;  // the P-Preferred-Identity sent
};
void PrintTo(const PrivacyCase& c, std::ostream* os) { *os << c.name; }

class PrivateCalls : public SendInvite, public ::testing::WithParamInterface<PrivacyCase> {};

TEST_P(PrivateCalls, AnonymousFromAndAssertedIdentityOnlyTowardTrustedPeers) {
  const PrivacyCase& c = GetParam();
  AccountConfig config = placing_account();
  config.privacy.id = true;
  for (std::string_view peer : c.trusted) config = std::move(config).add_trusted_peer(*IpAddress::parse(peer));
  AccountId acc = a.add_account(std::move(config));
  CallRequest request = invite_call_to();
  request.headers = c.headers;
  auto call = a.call_commands().send_invite(acc, std::move(request), kStart);
  ASSERT_TRUE(call) << to_string(call.error());
  std::string invite = only_invite();
  EXPECT_TRUE(field(invite, "From")->starts_with("\"Anonymous\" <sip:anonymous@anonymous.invalid>;tag=")) << invite;
  EXPECT_EQ(field(invite, "Privacy"), "id");
  EXPECT_EQ(field(invite, "P-Asserted-Identity"), c.asserted) << invite;
  EXPECT_EQ(field(invite, "P-Preferred-Identity"), c.preferred) << invite;
  if (c.asserted) {
    EXPECT_LT(line_at(invite, "Privacy: id"), line_at(invite, "P-Asserted-Identity: " + *c.asserted));
  }

  std::optional<CallIdentity> identity = AgentInternals::calls(a).call_identity(*call);
  ASSERT_TRUE(identity);
  EXPECT_EQ(as_text(ByteSpan(identity->from_display)), "Anonymous");
  EXPECT_EQ(as_text(ByteSpan(identity->from_uri)), "sip:anonymous@anonymous.invalid");
  EXPECT_EQ(as_text(ByteSpan(identity->to_uri)), "sip:bob@example.com");
}

INSTANTIATE_TEST_SUITE_P(
    Peers, PrivateCalls,
    ::testing::Values(
        PrivacyCase{"TrustedDestination", {"192.0.2.9"}, {}, "\"Alice\" <sip:alice@example.com>", std::nullopt},
        PrivacyCase{"UntrustedDropsPreferred",
                    {"198.51.100.1"},
                    {{"P-Preferred-Identity", "<sip:boss@example.com>"}},
                    std::nullopt,
                    std::nullopt},
        PrivacyCase{"NoTrustDomainKeepsTheApplications",
                    {},
                    {{"P-Preferred-Identity", "<sip:boss@example.com>"}},
                    std::nullopt,
                    "<sip:boss@example.com>"},
        PrivacyCase{"TrustedWithTheApplicationsOwn",
                    {"192.0.2.9"},
                    {{"P-Asserted-Identity", "<sip:desk@example.com>"}},
                    "<sip:desk@example.com>",
                    std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

struct InviteRefusalCase {
  std::string_view name;
  std::string contact;
  std::optional<std::string> destination;  // none: the account's server
  bool located = true;
  std::string sdp = kInviteSdp;
  HeaderList headers;
  std::string text;
};
void PrintTo(const InviteRefusalCase& c, std::ostream* os) { *os << c.name; }

class Refused : public SendInvite, public ::testing::WithParamInterface<InviteRefusalCase> {};

TEST_P(Refused, NothingIsSentAndNoCallIsLeft) {
  const InviteRefusalCase& c = GetParam();
  AccountConfig config = placing_account(c.contact);
  if (!c.located) config.destination.reset();
  AccountId acc = a.add_account(std::move(config));
  CallRequest request = invite_call_to();
  request.sdp = std::make_shared<const std::string>(c.sdp);
  request.headers = c.headers;
  if (c.destination) {
    request.destination = sa(*c.destination);
    request.transport = 1;
  }
  auto call = a.call_commands().send_invite(acc, std::move(request), kStart);
  ASSERT_FALSE(call);
  EXPECT_EQ(to_string(call.error()), c.text);
  EXPECT_TRUE(AgentInternals::calls(a).tables().calls.empty());
  EXPECT_TRUE(invites().empty());
  EXPECT_TRUE(AgentInternals::calls(a).tables().invite_transactions.empty());
}

const std::string kLoopbackMedia =
    "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\nm=audio 4000 RTP/AVP 0\r\n"
    "c=IN IP4 127.0.0.1\r\n";

INSTANTIATE_TEST_SUITE_P(
    Checks, Refused,
    ::testing::Values(
        InviteRefusalCase{"UnspecifiedContact", "sip:alice@0.0.0.0:5060", "127.0.0.1:5080", true, kInviteSdp, {},
                    "0.0.0.0 is not an address 127.0.0.1 can reach this end at: bind to the address of the interface "
                    "that routes to it"},
        InviteRefusalCase{"UnspecifiedV6Contact", "sip:alice@[::]:5060", "[::1]:5080", true, kInviteSdp, {},
                    ":: is not an address ::1 can reach this end at: bind to the address of the interface that "
                    "routes to it"},
        InviteRefusalCase{"LoopbackContactAway", "sip:alice@127.0.0.1:5060", std::nullopt, true, kInviteSdp, {},
                    "127.0.0.1 is not an address 192.0.2.9 can reach this end at: bind to the address of the "
                    "interface that routes to it"},
        InviteRefusalCase{"LoopbackMediaAway", "sip:alice@192.0.2.1:5060", "192.0.2.1:5080", true, kLoopbackMedia, {},
                    "127.0.0.1 is not an address 192.0.2.1 can reach this end at: bind to the address of the "
                    "interface that routes to it"},
        InviteRefusalCase{"NotLocated", "sip:alice@192.0.2.1:5060", std::nullopt, false, kInviteSdp, {},
                    "the account's server has not been located yet: no DNS answer has named an address"},
        InviteRefusalCase{"StackField", "sip:alice@192.0.2.1:5060", std::nullopt, true, kInviteSdp,
                    {{"X-Ok", "1"}, {"Session-Expires", "90"}},
                    "cannot take the header field: Session-Expires is written by the stack itself, and a second "
                    "line of it is a message the two ends read differently"},
        InviteRefusalCase{"LineBreak", "sip:alice@192.0.2.1:5060", std::nullopt, true, kInviteSdp,
                    {{"X-Note", "a\r\nVia: forged"}},
                    "cannot take the header field: the value carries a control byte at offset 1, and a line break "
                    "there would start a field nobody wrote"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SendInvite, UnknownAccountIsRefused) {
  auto call = a.call_commands().send_invite(42, invite_call_to(), kStart);
  ASSERT_FALSE(call);
  EXPECT_EQ(to_string(call.error()), "no such account");
  EXPECT_TRUE(AgentInternals::calls(a).tables().calls.empty());
}

TEST_F(SendInvite, AFailedSendLeavesNoCall) {
  AccountId acc = a.add_account(placing_account());
  CallRequest request = invite_call_to();
  request.destination = sa("192.0.2.9:5080");
  request.transport = 9;  // never bound
  auto call = a.call_commands().send_invite(acc, std::move(request), kStart);
  ASSERT_FALSE(call);
  EXPECT_TRUE(call.error().get<error::Send>());
  EXPECT_TRUE(AgentInternals::calls(a).tables().calls.empty());
  EXPECT_TRUE(AgentInternals::calls(a).tables().invite_transactions.empty());
}

struct ReachCase {
  std::string_view contact;
  std::string_view destination;
  bool passes;
};

TEST(ContactReachable, LoopbackOnlyTowardLoopbackAndNeverUnspecified) {
  const ReachCase cases[] = {
      {"sip:a@127.0.0.1", "127.0.0.2:5060", true},       {"sip:a@127.0.0.1", "192.0.2.1:5060", false},
      {"sip:a@[::1]", "[::ffff:127.0.0.1]:5060", true},  {"sip:a@[::]", "[::1]:5060", false},
      {"sip:a@[::ffff:0.0.0.0]", "[::1]:5060", false},   {"sip:a@0.0.0.0", "0.0.0.0:5060", false},
      {"sip:a@pbx.example.com", "192.0.2.1:5060", true}, {"sip:a@192.0.2.7", "127.0.0.1:5060", true},
      {"sip:a@[::ffff:127.0.0.1]", "192.0.2.1:5060", false},
  };
  for (const ReachCase& c : cases)
    EXPECT_EQ(check_contact_reachable(*core::Uri::parse(c.contact), sa(c.destination)).has_value(), c.passes)
        << c.contact << " toward " << c.destination;
}

TEST_F(SendInvite, LoopbackContactReachesALoopbackDestination) {
  AccountId acc = a.add_account(placing_account("sip:alice@127.0.0.1:5060"));
  CallRequest request = invite_call_to();
  request.sdp.reset();
  request.destination = sa("127.0.0.2:5080");
  request.transport = 1;
  ASSERT_TRUE(a.call_commands().send_invite(acc, std::move(request), kStart));
  std::string invite = only_invite();
  EXPECT_EQ(field(invite, "Content-Type"), std::nullopt);
  EXPECT_EQ(field(invite, "Content-Length"), "0");
}

TEST_F(SendInvite, AnUnreadableDescriptionStillGoesOutAsTheBody) {
  AccountId acc = a.add_account(placing_account());
  CallRequest request = invite_call_to();
  request.sdp = std::make_shared<const std::string>("not a description");
  auto call = a.call_commands().send_invite(acc, std::move(request), kStart);
  ASSERT_TRUE(call);
  std::string invite = only_invite();
  EXPECT_EQ(field(invite, "Content-Type"), "application/sdp");
  EXPECT_TRUE(invite.ends_with("\r\n\r\nnot a description"));
  EXPECT_FALSE(AgentInternals::calls(a).call_has_local_sdp(*call));
}

TEST_F(SendInvite, IdsSkipAReferralAndEndedCallsReadAsUnknown) {
  AccountId acc = a.add_account(placing_account());
  auto first = a.call_commands().send_invite(acc, invite_call_to(), kStart);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, 0u);
  CallHandle referral = a.next_call_handle();
  AgentInternals::transfers(a).table().emplace(referral, TransferRecord{});
  auto second = a.call_commands().send_invite(acc, invite_call_to(), kStart);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, 2u);
  EXPECT_NE(*AgentInternals::calls(a).tables().calls.at(0).addressing.call_id,
            *AgentInternals::calls(a).tables().calls.at(2).addressing.call_id);

  EXPECT_EQ(a.call_commands().call_state(77), 255);
  EXPECT_EQ(a.call_commands().call_is_incoming(77), 2);
  EXPECT_EQ(a.call_account(77), std::nullopt);
  EXPECT_EQ(AgentInternals::calls(a).call_identity(77), std::nullopt);
  EXPECT_EQ(AgentInternals::calls(a).call_contact(a.context(), 77, kStart), "");
  AgentInternals::calls(a).tables().calls.erase(*first);
  EXPECT_EQ(a.call_commands().call_state(*first), 255);
}

// Toward the live registrar: Service-Route becomes the route, the Contact a
// GRUU (the temporary one when the call hides its caller), and Supported
// offers gruu for an account with an instance id.
TEST_F(SendInvite, TowardTheRegistrarWithGruuAndServiceRoute) {
  AccountConfig config = std::move(placing_account()).set_instance_id("urn:uuid:00000000-0000-4000-8000-000000000001");
  AccountId acc = a.add_account(std::move(config));
  RegistrationRecord& reg = AgentInternals::registrations(a).table().at(acc);
  RegistrarInfo info;
  std::string route = "<sip:edge.example.com;lr>";
  info.service_route.emplace_back(route.begin(), route.end());
  info.public_gruu = *core::Uri::parse("sip:alice@example.com;gr=urn:uuid:1");
  info.temporary_gruu = *core::Uri::parse("sip:tgruu.7@example.com;gr");
  reg.registrar_info = info;
  reg.expires_at = kStart + Duration::from_secs(3600);

  CallRequest hidden = invite_call_to();
  hidden.headers = {{"Privacy", "id"}};
  ASSERT_TRUE(a.call_commands().send_invite(acc, std::move(hidden), kStart));
  std::string invite = only_invite();
  EXPECT_EQ(field(invite, "Route"), route);
  EXPECT_EQ(field(invite, "Contact"), "<sip:tgruu.7@example.com;gr>");
  EXPECT_EQ(field(invite, "Supported"), "timer, replaces, gruu, 100rel");
  EXPECT_NE(line_at(invite, "Privacy: id"), std::string::npos);  // the application's, once
  EXPECT_EQ(invite.find("Privacy:"), invite.rfind("Privacy:"));
  EXPECT_TRUE(field(invite, "From")->starts_with("\"Alice\" <sip:alice@example.com>"));

  ASSERT_TRUE(a.call_commands().send_invite(acc, invite_call_to(), kStart));
  EXPECT_EQ(field(only_invite(), "Contact"), "<sip:alice@example.com;gr=urn:uuid:1>");

  // Elsewhere: no route, the account's own contact with its instance.
  CallRequest away = invite_call_to();
  away.destination = sa("198.51.100.7:5060");
  away.transport = 1;
  ASSERT_TRUE(a.call_commands().send_invite(acc, std::move(away), kStart));
  std::string direct = only_invite();
  EXPECT_EQ(field(direct, "Route"), std::nullopt);
  EXPECT_EQ(field(direct, "Contact"),
            "<sip:alice@192.0.2.1:5060>;+sip.instance=\"<urn:uuid:00000000-0000-4000-8000-000000000001>\"");
}

TEST_F(SendInvite, FocusAndRecordingMarkTheContactAndCarryBothBodies) {
  AccountId acc = a.add_account(placing_account());
  CallRequest request = invite_call_to();
  request.focus = true;
  request.recording_metadata = std::make_shared<const std::string>("<recording xmlns='urn:ietf:params:xml:ns:recording:1'/>");
  auto call = a.call_commands().send_invite(acc, std::move(request), kStart);
  ASSERT_TRUE(call) << to_string(call.error());
  std::string invite = only_invite();
  EXPECT_EQ(field(invite, "Contact"), "<sip:alice@192.0.2.1:5060>;isfocus;+sip.src");
  EXPECT_EQ(AgentInternals::calls(a).call_contact(a.context(), *call, kStart),
            "<sip:alice@192.0.2.1:5060>;isfocus;+sip.src");
  EXPECT_EQ(field(invite, "Require"), "siprec");
  EXPECT_TRUE(field(invite, "Content-Type")->starts_with("multipart/mixed;boundary=")) << invite;
  EXPECT_NE(invite.find("Content-Type: application/rs-metadata+xml"), std::string::npos);
  EXPECT_NE(invite.find("Content-Disposition: recording-session"), std::string::npos);
  EXPECT_NE(invite.find(kInviteSdp), std::string::npos);
}

TEST(SessionTimerFields, ValueAndRequestFields) {
  EXPECT_EQ(SessionTimer::session_expires_value(1800, std::nullopt, true), "1800");
  EXPECT_EQ(SessionTimer::session_expires_value(600, Refresher::ThisEnd, false), "600;refresher=uas");
  EXPECT_EQ(SessionTimer::session_expires_value(600, Refresher::OtherEnd, false), "600;refresher=uac");
  EXPECT_EQ(SessionTimer::session_expires_value(90, Refresher::ThisEnd, true), "90;refresher=uac");

  CallRecord call;
  call.placed = true;
  using Fields = std::vector<std::pair<core::HeaderName, std::string>>;
  EXPECT_EQ(SessionTimer::request_headers(call, std::nullopt), (Fields{{core::KnownName::Supported, "timer, replaces"}}));
  // A 422's Min-SE above the floor is sent; before a dialog no refresher.
  call.refresh.session_timer =
      SessionTimer{Duration::from_secs(300), Duration::from_secs(300), Refresher::ThisEnd, true};
  EXPECT_EQ(SessionTimer::request_headers(call, Duration::from_secs(300)),
            (Fields{{core::KnownName::Supported, "timer, replaces"},
                    {core::KnownName::SessionExpires, "300"},
                    {core::KnownName::MinSe, "300"}}));
  call.signalling.dialog = core::DialogHandle{1, 1};
  call.refresh.session_timer->min_se = Duration::from_secs(90);
  EXPECT_EQ(SessionTimer::request_headers(call, Duration::from_secs(300)),
            (Fields{{core::KnownName::Supported, "timer, replaces"},
                    {core::KnownName::SessionExpires, "300;refresher=uac"}}));
}

}  // namespace
}  // namespace tovrek::ua::testing
