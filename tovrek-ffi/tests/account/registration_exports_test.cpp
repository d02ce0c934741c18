// Registration through the C ABI with a host of real sockets: SIPp and
// kamailio as registrars, a registrar the test scripts by hand where the
// case needs exact control, certificate pins made by openssl, snapshots
// carried into a later stack, and located servers answered as DNS text.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "testing/openssl.hpp"
#include "testing/peers/kamailio.hpp"
#include "testing/peers/kamailio_registrar.hpp"
#include "testing/peers/sipp.hpp"
#include "testing/sockets.hpp"
#include "tovrek-ffi/account/dns_answer.hpp"
#include "tovrek-ffi/include/tovrek.h"
#include "tovrek-ffi/tests/support/account_host.hpp"
#include "tovrek-ffi/tests/support/scripted_server.hpp"

namespace tovrek::ffi {
namespace {

using testing::AccountHost;
using testing::AccountTexts;
using testing::header_of;
using testing::last_error_text;
using testing::registrar_response;

// SIPp's digest challenge of the REGISTER it took last.
const std::string kSippChallenge =
    "  <send><![CDATA[\nSIP/2.0 401 Unauthorized\n[last_Via:]\n[last_From:]\n[last_To:];tag=[pid]reg\n"
    "[last_Call-ID:]\n[last_CSeq:]\n"
    "WWW-Authenticate: Digest realm=\"example.com\", nonce=\"abc123\", algorithm=MD5, qop=\"auth\"\n"
    "Content-Length: 0\n\n]]></send>\n";

// Each test gets a fresh fixture, so the scripted registrar's socket and its port are new every
// time. A test builds one or more AccountHost objects, fills a config for each, adds the account
// and then turns the host until the expected state or request shows up. The cases with SIPp or
// kamailio pass that program's port to config instead and leave the socket here unused;
// next_request, answer and register_plainly work on the socket alone, so they fit only accounts
// pointed at registrar.port().
class RegistrationExportsTest : public ::testing::Test {
 protected:
  // The struct holds raw pointers into texts, so it may be copied and changed but must not outlive
  // the fixture. The contact carries the port of the host passed in, which is why a second host,
  // such as the later stack in the snapshot test, needs a config of its own.
  TovrekAccountConfig config(AccountHost& on, uint16_t registrar_port) {
    TovrekAccountConfig c{};
    c.size = sizeof c;
    ACCOUNT_TEXT(texts, c, aor, "sip:alice@example.com");
    ACCOUNT_TEXT(texts, c, registrar, "sip:example.com");
    ACCOUNT_TEXT(texts, c, contact, "sip:alice@127.0.0.1:" + std::to_string(on.port()));
    ACCOUNT_TEXT(texts, c, registrar_address, "127.0.0.1:" + std::to_string(registrar_port));
    ACCOUNT_TEXT(texts, c, auth_user, "alice");
    // The password field takes bytes, hence the cast. The length is written by hand: 10 is the
    // letter count of "wonderland", without a terminator, so the two lines must change together.
    c.auth_password = reinterpret_cast<const uint8_t*>(texts("wonderland"));
    c.auth_password_len = 10;
    c.expires_seconds = 300;
    return c;
  }
  // Uses EXPECT because gtest's fatal assertions work only in functions that return void. A failed
  // add is therefore reported, yet the test carries on with whatever handle it got; starting from
  // TOVREK_HANDLE_NONE keeps that value from being uninitialised.
  TovrekHandle add(AccountHost& on, const TovrekAccountConfig& c) {
    TovrekHandle account = TOVREK_HANDLE_NONE;
    EXPECT_EQ(tovrek_account_add(on.stack, &c, &account), TOVREK_STATUS_OK) << last_error_text();
    return account;
  }
  // Asks the stack through the export and not through the events the host has collected, so it can
  // be polled inside run_until without depending on an event being delivered.
  uint32_t state_of(AccountHost& on, TovrekHandle account) {
    uint32_t state = 0;
    EXPECT_EQ(tovrek_account_registration_state(on.stack, account, &state), TOVREK_STATUS_OK) << last_error_text();
    return state;
  }
  // The next request the hand-scripted registrar receives, the host turning
  // meanwhile.
  std::string next_request(AccountHost& on) {
    std::string got;
    // Receiving with a wait of zero keeps the condition from blocking: the host is what has to run
    // for a REGISTER to leave, so the waiting is left to run_until. If nothing arrives the test is
    // marked failed and an empty string goes back to the caller.
    EXPECT_TRUE(on.run_until([&] {
      auto datagram = registrar.receive(std::chrono::milliseconds(0));
      if (datagram) got.assign(datagram->data.begin(), datagram->data.end());
      return datagram.has_value();
    })) << "no request reached the registrar";
    return got;
  }
  // The response is built from the request, so pass the one just taken from next_request. Extra is
  // placed in the message as raw header lines; callers end each one with \r\n themselves.
  void answer(AccountHost& on, const std::string& request, std::string_view status, std::string_view extra = {}) {
    std::string response = registrar_response(request, status, extra);
    registrar.send_to(tovrek::testing::loopback(on.port()),
                      ByteSpan(reinterpret_cast<const uint8_t*>(response.data()), response.size()));
  }
  // Registered through the hand-scripted registrar, with no challenge.
  void register_plainly(AccountHost& on, TovrekHandle account) {
    // An ASSERT in this helper returns from the helper only. The failure is recorded, but the
    // calling test continues with an account that may not be registered.
    ASSERT_EQ(tovrek_account_register(on.stack, account, on.now()), TOVREK_STATUS_OK) << last_error_text();
    std::string request = next_request(on);
    // A registrar's 200 lists the bindings it holds, so the Contact is echoed from the request
    // with a lifetime added. The 300 seconds match what config asks for.
    answer(on, request, "200 OK", "Contact: " + header_of(request, "Contact") + ";expires=300\r\n");
    ASSERT_TRUE(on.run_until([&] { return state_of(on, account) == TOVREK_REGISTRATION_STATE_REGISTERED; }));
  }

  // Owns the strings that the configs point into, and lives as long as the test body.
  AccountTexts texts;
  tovrek::testing::UdpSocket registrar;
};

// SIPp challenges the first REGISTER with a digest and grants the second,
// answering the push it was asked for; it then takes the removal.
TEST_F(RegistrationExportsTest, SippChallengesGrantsAndTakesTheRemoval) {
  if (!tovrek::testing::Sipp::available()) GTEST_SKIP() << "sipp is not installed";
  // SIPp does part of the checking. With check_it set, a header that does not match its expression
  // fails the call, so an exit status of 0 later proves that the second REGISTER carried alice's
  // digest and that the third had an Expires of 0. The dots around alice stand in for the quotes,
  // which would otherwise need escaping inside the XML attribute. The Reference line names a and e
  // because SIPp objects to variables that are assigned and not used again.
  const std::string scenario =
      "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"registrar\">\n"
      "  <recv request=\"REGISTER\"/>\n"
      + kSippChallenge +
      "  <recv request=\"REGISTER\"><action>\n"
      "    <ereg regexp=\"Digest username=.alice.\" check_it=\"true\" search_in=\"hdr\" header=\"Authorization:\" "
      "assign_to=\"a\"/>\n"
      "  </action></recv>\n"
      "  <send><![CDATA[\nSIP/2.0 200 OK\n[last_Via:]\n[last_From:]\n[last_To:];tag=[pid]reg\n"
      "[last_Call-ID:]\n[last_CSeq:]\n[last_Contact:];expires=120\nExpires: 120\n"
      "Feature-Caps: *;+sip.pns=\"apns\";+sip.pnsreg=\"30\"\nContent-Length: 0\n\n]]></send>\n"
      "  <recv request=\"REGISTER\"><action>\n"
      "    <ereg regexp=\"^ *0\" check_it=\"true\" search_in=\"hdr\" header=\"Expires:\" assign_to=\"e\"/>\n"
      "  </action></recv>\n"
      "  <send><![CDATA[\nSIP/2.0 200 OK\n[last_Via:]\n[last_From:]\n[last_To:];tag=[pid]reg\n"
      "[last_Call-ID:]\n[last_CSeq:]\nContent-Length: 0\n\n]]></send>\n"
      "  <Reference variables=\"a,e\"/>\n"
      "</scenario>\n";
  tovrek::testing::Sipp sipp(scenario, tovrek::testing::free_udp_port());
  // Wait here before registering: a datagram sent before SIPp has its port open would find nobody
  // listening.
  ASSERT_TRUE(sipp.wait_ready()) << sipp.output();
  uint16_t port = sipp.port();

  AccountHost host;
  TovrekAccountConfig c = config(host, port);
  // The push fields have to be in the struct before add, since that is the call that hands it to
  // the stack.
  ACCOUNT_TEXT(texts, c, push_provider, "apns");
  ACCOUNT_TEXT(texts, c, push_prid, "device-token-1");
  TovrekHandle account = add(host, c);
  EXPECT_EQ(state_of(host, account), TOVREK_REGISTRATION_STATE_IDLE);

  ASSERT_EQ(tovrek_account_register(host.stack, account, host.now()), TOVREK_STATUS_OK) << last_error_text();
  host.drain();
  // A refresh while the REGISTER waits for its answer sends nothing more.
  size_t sent_before = host.registers().size();
  ASSERT_EQ(tovrek_account_refresh_binding(host.stack, account, host.now()), TOVREK_STATUS_OK) << last_error_text();
  // Without this drain an extra REGISTER could still be queued unsent, and the count below would
  // match for the wrong reason.
  host.drain();
  EXPECT_EQ(host.registers().size(), sent_before);

  ASSERT_TRUE(host.run_until([&] { return host.reached_state(account, TOVREK_REGISTRATION_STATE_REGISTERED); }))
      << sipp.output();
  auto changes = host.registrations(account);
  ASSERT_GE(changes.size(), 2u);
  EXPECT_EQ(changes.front().state, TOVREK_REGISTRATION_STATE_REGISTERING);
  EXPECT_EQ(changes.back().state, TOVREK_REGISTRATION_STATE_REGISTERED);
  // The registrar's grant wins over the request: config asks for 300 seconds, SIPp grants 120, and
  // 120 seconds are 120000 ms.
  EXPECT_EQ(changes.back().expires_ms, 120000u);
  // Only the bounds are checked, not the exact moment: the refresh has to fall after now and
  // before the binding runs out.
  EXPECT_GT(changes.back().refresh_in_ms, 0u);
  EXPECT_LT(changes.back().refresh_in_ms, 120000u);

  // A caller's struct of 32 bytes: 24 filled, the rest zeroed.
  struct {
    TovrekPushEcho echo;
    uint64_t later;
  } larger{};
  larger.echo.size = 32;
  // Set to all ones beforehand, so that the zero found after the call can only have been written
  // by it.
  larger.later = ~uint64_t{0};
  ASSERT_EQ(tovrek_account_push_echo(host.stack, account, &larger.echo), TOVREK_STATUS_OK) << last_error_text();
  const TovrekPushEcho& echo = larger.echo;
  EXPECT_EQ(larger.later, 0u);
  // The caller passed 32 and reads back 24, the part the library filled; 24 bytes of echo and 8 of
  // later make up the 32.
  EXPECT_EQ(echo.size, 24u);
  EXPECT_EQ(echo.accepted, 1u);
  EXPECT_EQ(echo.has_refresh_lead, 1u);
  // The lead comes from the +sip.pnsreg="30" in SIPp's Feature-Caps header: 30 seconds, reported
  // as 30000 ms.
  EXPECT_EQ(echo.refresh_lead_ms, 30000u);

  // A mark into the list of sent datagrams. Passing it to registers() later leaves out the
  // REGISTERs of the first part, so the removal can be counted alone.
  size_t before_removal = host.sent.size();
  ASSERT_EQ(tovrek_account_unregister(host.stack, account, host.now()), TOVREK_STATUS_OK) << last_error_text();
  // Starts at -1 so that a status never filled in cannot pass for the 0 of a successful scenario.
  int sipp_status = -1;
  ASSERT_TRUE(host.run_until([&] { return sipp.ended(sipp_status); })) << sipp.output();
  EXPECT_EQ(sipp_status, 0) << sipp.output();
  EXPECT_EQ(state_of(host, account), TOVREK_REGISTRATION_STATE_UNREGISTERED);
  auto removal = host.registers(before_removal);
  ASSERT_EQ(removal.size(), 1u);
  EXPECT_EQ(header_of(removal[0], "Expires"), "0");
}

// The 200 to the REGISTER is handed in and the removal sent before the
// next poll; SIPp challenges the removal and holds its answer. The events
// the poll then delivers say what the registration was when each was
// raised: registering, registered. Unregistered comes with SIPp's 200.
TEST_F(RegistrationExportsTest, UnregisteredComesWithTheRegistrarsAnswerToTheRemoval) {
  if (!tovrek::testing::Sipp::available()) GTEST_SKIP() << "sipp is not installed";
  // The first REGISTER is granted without a challenge and only the removal is challenged. The
  // pause of 1500 ms before the last 200 opens the window in which the test can look at the events
  // while the removal is still unanswered.
  const std::string scenario =
      "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"registrar\">\n"
      "  <recv request=\"REGISTER\"/>\n"
      "  <send><![CDATA[\nSIP/2.0 200 OK\n[last_Via:]\n[last_From:]\n[last_To:];tag=[pid]reg\n"
      "[last_Call-ID:]\n[last_CSeq:]\n[last_Contact:];expires=120\nContent-Length: 0\n\n]]></send>\n"
      "  <recv request=\"REGISTER\"/>\n"
      + kSippChallenge +
      "  <recv request=\"REGISTER\"><action>\n"
      "    <ereg regexp=\"^ *0\" check_it=\"true\" search_in=\"hdr\" header=\"Expires:\" assign_to=\"e\"/>\n"
      "  </action></recv>\n"
      "  <pause milliseconds=\"1500\"/>\n"
      "  <send><![CDATA[\nSIP/2.0 200 OK\n[last_Via:]\n[last_From:]\n[last_To:];tag=[pid]reg\n"
      "[last_Call-ID:]\n[last_CSeq:]\nContent-Length: 0\n\n]]></send>\n"
      "  <Reference variables=\"e\"/>\n"
      "</scenario>\n";
  tovrek::testing::Sipp sipp(scenario, tovrek::testing::free_udp_port());
  ASSERT_TRUE(sipp.wait_ready()) << sipp.output();
  uint16_t port = sipp.port();

  AccountHost host;
  TovrekHandle account = add(host, config(host, port));
  ASSERT_EQ(tovrek_account_register(host.stack, account, host.now()), TOVREK_STATUS_OK) << last_error_text();
  host.drain();
  // Takes SIPp's 200 in without polling for events, so the registered event is still undelivered
  // when the removal is asked for on the next line. A run_until here would deliver it first and
  // the case would no longer be tested.
  ASSERT_TRUE(host.feed(5000)) << sipp.output();
  ASSERT_EQ(tovrek_account_unregister(host.stack, account, host.now()), TOVREK_STATUS_OK) << last_error_text();
  host.drain();
  // The challenged removal went again with credentials; SIPp holds it.
  ASSERT_TRUE(host.run_until([&] { return host.registers().size() == 3; })) << sipp.output();
  auto before_answer = host.registrations(account);
  // Exactly two, although the removal has been sent twice by now. An event that reported the state
  // at delivery instead of the state when it was raised, or an unregistered event raised on
  // sending, would show up here.
  ASSERT_EQ(before_answer.size(), 2u);
  EXPECT_EQ(before_answer[0].state, TOVREK_REGISTRATION_STATE_REGISTERING);
  EXPECT_EQ(before_answer[1].state, TOVREK_REGISTRATION_STATE_REGISTERED);
  // The lifetime is also the one from the time of the event: 120 seconds granted, not the 0 of the
  // removal under way.
  EXPECT_EQ(before_answer[1].expires_ms, 120000u);

  int sipp_status = -1;
  ASSERT_TRUE(host.run_until([&] { return sipp.ended(sipp_status); })) << sipp.output();
  EXPECT_EQ(sipp_status, 0) << sipp.output();
  // SIPp can exit before the host has read its last 200, so the third event gets a wait of its
  // own.
  ASSERT_TRUE(host.run_until([&] { return host.registrations(account).size() == 3; }));
  EXPECT_EQ(host.registrations(account).back().state, TOVREK_REGISTRATION_STATE_UNREGISTERED);
}

// kamailio's registrar and usrloc modules: the same flow against a registrar
// no one here scripted.
TEST_F(RegistrationExportsTest, KamailioRegistersAndRemovesTheBinding) {
  if (!tovrek::testing::Kamailio::available()) GTEST_SKIP() << "kamailio is not installed";
  // The registrar's config is generated once the port is known, and its password has to be the one
  // that config() puts in the account, or the digest would fail.
  tovrek::testing::Kamailio kamailio(
      [](uint16_t port) { return tovrek::testing::kamailio_registrar_config(port, "wonderland"); });
  ASSERT_TRUE(kamailio.wait_ready()) << kamailio.output();

  AccountHost host;
  TovrekHandle account = add(host, config(host, kamailio.port()));
  ASSERT_EQ(tovrek_account_register(host.stack, account, host.now()), TOVREK_STATUS_OK) << last_error_text();
  ASSERT_TRUE(host.run_until([&] { return host.reached_state(account, TOVREK_REGISTRATION_STATE_REGISTERED); }))
      << kamailio.output();
  auto changes = host.registrations(account);
  EXPECT_EQ(changes.front().state, TOVREK_REGISTRATION_STATE_REGISTERING);
  // Here the grant equals the request: 300 seconds asked for, 300000 ms reported.
  EXPECT_EQ(changes.back().expires_ms, 300000u);
  // The challenge was answered: two REGISTERs, the second with credentials.
  auto sent = host.registers();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(header_of(sent[1], "Authorization").find("Digest username=\"alice\""), std::string::npos) << sent[1];

  size_t before_removal = host.sent.size();
  ASSERT_EQ(tovrek_account_unregister(host.stack, account, host.now()), TOVREK_STATUS_OK);
  // Unregistered once kamailio's 200 to the removal came back.
  ASSERT_TRUE(host.run_until([&] {
    // Both halves are needed. The count requires the removal to have gone out exactly once since
    // the mark, so it was accepted without a second challenge; the last event shows that the
    // answer was processed.
    return host.registers(before_removal).size() == 1 && host.events.back().kind == TOVREK_EVENT_KIND_REGISTRATION_CHANGED &&
           host.events.back().registration.state == TOVREK_REGISTRATION_STATE_UNREGISTERED;
  })) << kamailio.output();
  auto removal = host.registers(before_removal);
  ASSERT_FALSE(removal.empty());
  EXPECT_EQ(header_of(removal.back(), "Expires"), "0");
}

// With the trace on, a REGISTER answering a bearer challenge shows
// "REDACTED" where the token was, in every line; removal sends nothing.
TEST_F(RegistrationExportsTest, ATokenNeverReachesTheTraceAndRemovalSendsNothing) {
  AccountHost host(true);
  TovrekAccountConfig c = config(host, registrar.port());
  // Zero lengths are enough to take the digest credentials out, even though the pointers set by
  // config stay in place. The account is left with the token as its only credential.
  c.auth_user_len = 0;
  c.auth_password_len = 0;
  TovrekHandle account = add(host, c);
  const std::string token = "bearer-secret-token42";
  ASSERT_EQ(tovrek_account_set_access_token(host.stack, account, token.data(), token.size()), TOVREK_STATUS_OK);
  ASSERT_EQ(tovrek_account_register(host.stack, account, host.now()), TOVREK_STATUS_OK);
  std::string first = next_request(host);
  answer(host, first, "401 Unauthorized", "WWW-Authenticate: Bearer realm=\"example.com\"\r\n");
  std::string second = next_request(host);
  // The token must go out whole on the wire. Only the trace hides it, so this check keeps a
  // redaction that damaged the real header from passing.
  EXPECT_EQ(header_of(second, "Authorization"), "Bearer " + token);
  answer(host, second, "200 OK", "Contact: " + header_of(second, "Contact") + ";expires=300\r\n");
  ASSERT_TRUE(host.run_until([&] { return state_of(host, account) == TOVREK_REGISTRATION_STATE_REGISTERED; }));

  // Guards the loop below: if no Authorization line was traced at all, the search for the token
  // would succeed without having tested anything.
  bool traced = false;
  for (const std::string& line : host.lines) {
    EXPECT_EQ(line.find(token), std::string::npos) << line;
    if (line.find("Authorization:") != std::string::npos) {
      traced = true;
      EXPECT_NE(line.find("REDACTED"), std::string::npos) << line;
    }
  }
  EXPECT_TRUE(traced);

  size_t sent = host.sent.size();
  // Removing differs from unregistering: the account is still registered here, yet no REGISTER
  // with an Expires of 0 follows. The turn after it gives anything queued the chance to leave
  // before the count is compared.
  ASSERT_EQ(tovrek_account_remove(host.stack, account), TOVREK_STATUS_OK);
  host.turn(0);
  EXPECT_EQ(host.sent.size(), sent);
}

// The count taken after registration serves for the whole test: neither the retarget to the same
// address, nor the refused calls, nor the new token may add a datagram to it.
TEST_F(RegistrationExportsTest, RetargetAndTheClockRule) {
  AccountHost host;
  TovrekHandle account = add(host, config(host, registrar.port()));
  register_plainly(host, account);
  // The same address changes nothing and sends nothing.
  std::string same = "127.0.0.1:" + std::to_string(registrar.port());
  size_t sent = host.sent.size();
  ASSERT_EQ(tovrek_account_retarget(host.stack, account, same.data(), same.size(), host.now()), TOVREK_STATUS_OK);
  host.turn(0);
  EXPECT_EQ(host.sent.size(), sent);
  // Retargeting checks its address before the stack.
  EXPECT_EQ(tovrek_account_retarget(TOVREK_HANDLE_NONE, account, "nowhere", 7, 0), TOVREK_STATUS_INVALID_ARGUMENT);
  // The call passes TOVREK_HANDLE_NONE as its stack, so an error about the address, and not about
  // the handle, is what shows which check comes first.
  EXPECT_EQ(last_error_text(), "registrar_address is \"nowhere\", which is not an address and a port");
  // A reading far behind the stack's is refused and sends nothing.
  uint64_t now = host.now() + 1000;
  host.turn(0);
  TovrekPollResult result{};
  result.size = sizeof result;
  // Polling with a time one second past the host's clock moves the stack's clock forward directly.
  // The register below then passes a reading 51 behind that and is refused.
  ASSERT_EQ(tovrek_stack_poll(host.stack, now, &result), TOVREK_STATUS_OK);
  EXPECT_EQ(tovrek_account_register(host.stack, account, now - 51), TOVREK_STATUS_CLOCK_BEHIND);
  // Setting a token takes no clock reading, so it still succeeds while the stack's clock is ahead
  // of the host's.
  EXPECT_EQ(tovrek_account_set_access_token(host.stack, account, "abc", 3), TOVREK_STATUS_OK);
  host.drain();
  EXPECT_EQ(host.sent.size(), sent);
}

// The account is registered first with its original contact, so the ;line=moved parameter in a
// later REGISTER can only come from the rebind.
TEST_F(RegistrationExportsTest, RebindMovesTheContactOfTheNextRegister) {
  AccountHost host;
  TovrekHandle account = add(host, config(host, registrar.port()));
  register_plainly(host, account);
  const std::string remote = "127.0.0.1:" + std::to_string(registrar.port());
  const std::string moved = "sip:alice@127.0.0.1:" + std::to_string(host.port()) + ";line=moved";
  // Checked before the stack: an empty contact is not listed among the refusals.
  EXPECT_EQ(tovrek_account_rebind(host.stack, account, 0, remote.data(), remote.size(), "", 0, host.now()),
            TOVREK_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error_text(), "contact is required and was not given");
  EXPECT_EQ(tovrek_account_rebind(host.stack, account, 9, remote.data(), remote.size(), moved.data(), moved.size(),
                                  host.now()),
            TOVREK_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error_text(),
            "transport 9 is not one this stack has; tovrek_stack_transport_bind is what adds one, and 0 is "
            "TOVREK_TRANSPORT_MAIN, which every stack has from its creation");
  size_t needed = 0;
  // The first call, with no buffer, only asks for the size; the second fills a string of that
  // size. The text lists refusals the stack has recorded, which lets the test tell the two errors
  // above apart: the missing contact left no entry, the unknown transport did.
  tovrek_stack_state_text(host.stack, nullptr, 0, &needed);
  std::string text(needed, '\0');
  ASSERT_EQ(tovrek_stack_state_text(host.stack, text.data(), text.size(), nullptr), TOVREK_STATUS_OK);
  EXPECT_EQ(text.find("contact is required"), std::string::npos) << text;
  EXPECT_NE(text.find("transport 9 is not one this stack has"), std::string::npos) << text;

  size_t sent = host.sent.size();
  ASSERT_EQ(tovrek_account_rebind(host.stack, account, 0, remote.data(), remote.size(), moved.data(), moved.size(),
                                  host.now()),
            TOVREK_STATUS_OK)
      << last_error_text();
  host.turn(0);
  // The rebind by itself sends nothing. The new contact waits for the next REGISTER, which the
  // test asks for explicitly below.
  EXPECT_EQ(host.sent.size(), sent);
  ASSERT_EQ(tovrek_account_register(host.stack, account, host.now()), TOVREK_STATUS_OK) << last_error_text();
  std::string refresh = next_request(host);
  EXPECT_NE(header_of(refresh, "Contact").find(";line=moved"), std::string::npos) << refresh;
}

TEST_F(RegistrationExportsTest, FreezeAndThawIntoALaterStack) {
  // Declared outside the inner block because only these bytes may survive it. The first host and
  // its stack are destroyed at the closing brace, so the thaw below has nothing else to draw on.
  std::vector<uint8_t> snapshot;
  {
    AccountHost host;
    TovrekHandle account = add(host, config(host, registrar.port()));
    register_plainly(host, account);
    size_t len = 0;
    // Freezing into no buffer reports the length needed and fails with BUFFER_TOO_SMALL; that
    // status is the expected answer to a size query, not an error.
    ASSERT_EQ(tovrek_account_freeze(host.stack, account, nullptr, 0, &len, host.now()), TOVREK_STATUS_BUFFER_TOO_SMALL);
    EXPECT_GE(len, 22u);
    // Filled with 0xAA so the next check can tell whether a call with a buffer one byte short
    // wrote into it. It must leave the first byte alone instead of writing part of a snapshot.
    snapshot.assign(len, 0xAA);
    EXPECT_EQ(tovrek_account_freeze(host.stack, account, snapshot.data(), len - 1, nullptr, host.now()),
              TOVREK_STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(snapshot[0], 0xAA);
    ASSERT_EQ(tovrek_account_freeze(host.stack, account, snapshot.data(), len, &len, host.now()), TOVREK_STATUS_OK);
    EXPECT_EQ(std::string(snapshot.begin(), snapshot.begin() + 4), "QKVT");
  }
  AccountHost later;
  TovrekAccountConfig c = config(later, registrar.port());
  // One struct is changed step by step to make three accounts: alice, who matches the snapshot;
  // bob, with another address of record; and bob again without a registrar, who cannot register.
  TovrekHandle account = add(later, c);
  ACCOUNT_TEXT(texts, c, aor, "sip:bob@example.com");
  TovrekHandle other = add(later, c);
  c.registrar_len = 0;
  TovrekHandle trunk = add(later, c);

  std::vector<uint8_t> unmarked = snapshot;
  // Each copy differs from the good snapshot in one byte. Changing byte 0 breaks the "QKVT" mark,
  // while raising byte 5 keeps the mark and makes the snapshot count as newer than this build.
  unmarked[0] = 'X';
  std::vector<uint8_t> newer = snapshot;
  newer[5] += 1;
  struct Case {
    TovrekHandle account;
    const std::vector<uint8_t>* bytes;
    uint32_t status;
    const char* text;
  };
  const Case refused[] = {
      {account, &unmarked, TOVREK_STATUS_INVALID_ARGUMENT, "not a registration snapshot"},
      {account, &newer, TOVREK_STATUS_UNSUPPORTED_VERSION, "is newer than this build"},
      {other, &snapshot, TOVREK_STATUS_INVALID_ARGUMENT, "the snapshot belongs to another address of record"},
      {trunk, &snapshot, TOVREK_STATUS_NOT_SUPPORTED,
       "the account never registers, so there is no binding to restore"},
  };
  for (const Case& k : refused) {
    EXPECT_EQ(tovrek_account_thaw(later.stack, k.account, k.bytes->data(), k.bytes->size(), 0, later.now()), k.status)
        << k.text;
    // Looks for a part of the message only, since the table holds fragments and not whole texts.
    EXPECT_NE(last_error_text().find(k.text), std::string::npos) << last_error_text();
  }
  // The refused thaws for this account must leave nothing behind, so it is still idle and can take
  // the good snapshot next.
  EXPECT_EQ(state_of(later, account), TOVREK_REGISTRATION_STATE_IDLE);

  ASSERT_EQ(tovrek_account_thaw(later.stack, account, snapshot.data(), snapshot.size(), 1000, later.now()),
            TOVREK_STATUS_OK)
      << last_error_text();
  EXPECT_EQ(state_of(later, account), TOVREK_REGISTRATION_STATE_RESTORED);
  // Both outputs start at 1, so the 0 in has_value has to come from the call. It means that no
  // time is reported for the restored account.
  uint32_t has_value = 1;
  uint64_t ms = 1;
  ASSERT_EQ(tovrek_account_time_to_ready(later.stack, account, &has_value, &ms), TOVREK_STATUS_OK);
  EXPECT_EQ(has_value, 0u);
  // Nothing is due for minutes: no REGISTER leaves.
  for (int i = 0; i < 5; ++i) later.turn(10);
  EXPECT_TRUE(later.registers().empty());
  EXPECT_FALSE(registrar.receive(std::chrono::milliseconds(0)));
  // A restored binding can be frozen again.
  size_t len = 0;
  EXPECT_EQ(tovrek_account_freeze(later.stack, account, nullptr, 0, &len, later.now()), TOVREK_STATUS_BUFFER_TOO_SMALL);
  // Compares the length alone. The bytes may differ, as the second freeze happens at another time
  // on another stack.
  EXPECT_EQ(len, snapshot.size());
}

// The pin openssl's fingerprint names decides; the dates are only reported.
TEST_F(RegistrationExportsTest, CertificatePinsMadeByOpenssl) {
  TOVREK_REQUIRE_OPENSSL();
  tovrek::testing::OpensslCli openssl;
  // The same key type, subject and lifetime are used for both certificates, so the pin has to tell
  // them apart by their fingerprints, not by name or dates.
  const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1";
  Bytes server = openssl.make_certificate("server", key, "/CN=registrar", 30);
  Bytes stranger = openssl.make_certificate("stranger", key, "/CN=registrar", 30);
  ASSERT_FALSE(server.empty());
  ASSERT_FALSE(stranger.empty());
  // The whole line openssl prints, label and colons included, goes into the config as the pin;
  // only the line ending is stripped below.
  ASSERT_TRUE(openssl.run("x509 -inform DER -in server.der -noout -fingerprint -sha256")) << openssl.errors();
  std::string fingerprint = openssl.output();
  while (!fingerprint.empty() && (fingerprint.back() == '\n' || fingerprint.back() == '\r')) fingerprint.pop_back();

  AccountHost host;
  TovrekAccountConfig c = config(host, registrar.port());
  TovrekHandle unpinned = add(host, c);
  ACCOUNT_TEXT(texts, c, tls_pin_sha256, fingerprint);
  TovrekHandle pinned = add(host, c);

  // The output struct is reset and its size set again before every call, so a field left over from
  // an earlier check cannot satisfy a later expectation.
  auto check = [&](TovrekHandle account, const Bytes& der, uint64_t unix_seconds, TovrekPinnedCertificate& out) {
    out = TovrekPinnedCertificate{};
    out.size = sizeof out;
    return tovrek_account_check_certificate(host.stack, account, der.data(), der.size(), unix_seconds, &out);
  };
  const uint64_t now = static_cast<uint64_t>(std::time(nullptr));
  TovrekPinnedCertificate out{};
  ASSERT_EQ(check(pinned, server, now, out), TOVREK_STATUS_OK) << last_error_text();
  EXPECT_EQ(out.pinned, 1u);
  // The certificate was made moments before now was read. The two bounds accept a start from 120
  // seconds before now to 1 second after it, which leaves room for slow key generation.
  EXPECT_LE(out.not_before, now + 1);
  EXPECT_GE(out.not_before + 120, now);
  EXPECT_EQ(out.not_after - out.not_before, 30u * 86400u);
  EXPECT_EQ(out.expired, 0u);
  EXPECT_EQ(out.not_yet_valid, 0u);
  const uint64_t not_after = out.not_after;
  // The last second still counts as valid: at not_after expired is 0, at not_after + 1 it is 1.
  // The status stays OK and pinned stays 1 even then, so acting on an expired certificate is left
  // to the caller.
  ASSERT_EQ(check(pinned, server, not_after, out), TOVREK_STATUS_OK);
  EXPECT_EQ(out.expired, 0u);
  ASSERT_EQ(check(pinned, server, not_after + 1, out), TOVREK_STATUS_OK);
  EXPECT_EQ(out.expired, 1u);
  EXPECT_EQ(out.pinned, 1u);

  // An account without a pin accepts another certificate and says so with pinned 0. Its dates come
  // back as 0, so they must not be read as real ones.
  ASSERT_EQ(check(unpinned, stranger, now, out), TOVREK_STATUS_OK);
  EXPECT_EQ(out.pinned, 0u);
  EXPECT_EQ(out.not_after, 0u);

  // A mismatch is the host's verdict, not among the stack's refusals; a
  // stale account handle is.
  EXPECT_EQ(check(pinned, stranger, now, out), TOVREK_STATUS_CERTIFICATE_REFUSED);
  EXPECT_EQ(last_error_text(), "the server's certificate is not the one this account pins");
  ASSERT_EQ(tovrek_account_remove(host.stack, unpinned), TOVREK_STATUS_OK);
  EXPECT_EQ(check(unpinned, server, now, out), TOVREK_STATUS_STALE_HANDLE);
  size_t needed = 0;
  tovrek_stack_state_text(host.stack, nullptr, 0, &needed);
  std::string text(needed, '\0');
  ASSERT_EQ(tovrek_stack_state_text(host.stack, text.data(), text.size(), nullptr), TOVREK_STATUS_OK);
  EXPECT_EQ(text.find("not the one this account pins"), std::string::npos) << text;
  EXPECT_NE(text.find("what the handle named is gone"), std::string::npos) << text;

  // Unknown bytes past the struct must be zero.
  struct {
    TovrekPinnedCertificate known;
    uint64_t later;
  } larger{};
  // The size claims 48 bytes, 8 more than the library knows, and those 8 hold a 1. This call
  // refuses them, while the push echo, which was given a tail of ones, overwrote it with zeros and
  // succeeded.
  larger.known.size = 48;
  larger.later = 1;
  EXPECT_EQ(tovrek_account_check_certificate(host.stack, pinned, server.data(), server.size(), now, &larger.known),
            TOVREK_STATUS_NOT_SUPPORTED);
  EXPECT_NE(last_error_text().find("carries 8 bytes"), std::string::npos);
}

// Calls the parser directly and needs no host or stack. A null error marks a text that must be
// accepted, and then records is the expected count; otherwise the whole message has to match.
TEST(DnsAnswerText, RecordsAndTheirRefusals) {
  struct Case {
    core::RecordType type;
    const char* text;
    size_t records;     // when accepted
    const char* error;  // when refused
  };
  // Builds 65 records, one over the limit. Cutting at the last comma gives exactly 64, so both
  // sides of the limit are tested. The table keeps c_str() pointers into both strings, so they
  // must stay unchanged while it is in use.
  std::string many;
  for (int i = 0; i < 65; ++i) many += (i ? "," : "") + std::string("60 127.0.0.1");
  std::string sixty_four = many.substr(0, many.rfind(','));
  // Records and fields are counted from 0 in the messages. For SRV the fields are time-to-live,
  // priority, weight, port and target, so a bad port is reported at field 3. Extra spaces and a
  // plus sign are accepted, a trailing comma is not: after two records it makes an empty record 2.
  // 65535 is the highest port taken and 65536 is refused.
  const Case cases[] = {
      {core::RecordType::Srv, "60 10 5 5060 a.test,60 20 5 5061 b.test", 2, nullptr},
      {core::RecordType::Srv, "  +60   10 5  5060 a.test ", 1, nullptr},
      {core::RecordType::Srv, "60 10 5 5060 a.test,60 20 5 5061 b.test,", 0,
       "record 2 of the answer is \"\": 5 fields, the time-to-live first, make one of the kind asked for"},
      {core::RecordType::Srv, "60 10 5 65535 a.test", 1, nullptr},
      {core::RecordType::Srv, "60 10 5 65536 a.test", 0,
       "record 0 of the answer has no port a DNS record could carry at field 3"},
      {core::RecordType::Srv, "-60 10 5 5060 a.test", 0,
       "record 0 of the answer has no time-to-live a DNS record could carry at field 0"},
      {core::RecordType::Srv, "60x 10 5 5060 a.test", 0,
       "record 0 of the answer has no time-to-live a DNS record could carry at field 0"},
      {core::RecordType::A, "60 ::1", 0, "record 0 of the answer names ::1, and an A lookup answers with an IPv4 address"},
      {core::RecordType::Aaaa, "60 127.0.0.1", 0,
       "record 0 of the answer names 127.0.0.1, and an AAAA lookup answers with an IPv6 address"},
      {core::RecordType::A, "60 host.test", 0, "record 0 of the answer has no address a DNS record could carry at field 1"},
      {core::RecordType::Naptr, "60 10 20 s SIP+D2U _sip._udp.test", 1, nullptr},
      {core::RecordType::A, sixty_four.c_str(), 64, nullptr},
      {core::RecordType::A, many.c_str(), 0, "the answer has 65 records, and one carries at most 64"},
  };
  for (const Case& c : cases) {
    auto answer = read_dns_answer(c.type, 1, std::string_view(c.text));
    if (c.error == nullptr) {
      // Fatal on both branches, because the next line reads the records or the error, and only the
      // matching one exists.
      ASSERT_TRUE(answer) << c.text << ": " << answer.error().message;
      EXPECT_EQ(answer->records.size(), c.records) << c.text;
    } else {
      ASSERT_FALSE(answer) << c.text;
      EXPECT_EQ(answer.error().message, c.error);
    }
  }
  // The two records differ in every field, so a value read from the wrong record or the wrong
  // position would show in the checks on the second one.
  auto srv = read_dns_answer(core::RecordType::Srv, 1, std::string_view("60 10 5 5060 a.test,70 20 6 5061 b.test"));
  ASSERT_TRUE(srv);
  const auto& second = std::get<core::SrvRecord>(srv->records[1]);
  EXPECT_EQ(second.ttl, Duration::from_secs(70));
  EXPECT_EQ(second.port, 5061);
  EXPECT_EQ(second.target, "b.test");
  // Kind 1 without any text is still a valid answer of records. Kind 2 together with a text
  // contradicts itself and is refused, and so is a kind outside 1 to 3.
  EXPECT_EQ(read_dns_answer(core::RecordType::A, 1, std::nullopt)->kind, core::DnsAnswer::Kind::Records);
  EXPECT_EQ(read_dns_answer(core::RecordType::A, 3, std::nullopt)->kind, core::DnsAnswer::Kind::ResolverFailed);
  EXPECT_EQ(read_dns_answer(core::RecordType::A, 2, std::string_view("60 127.0.0.1")).error().message,
            "answer is 2, which carries no records, and records were given");
  EXPECT_EQ(read_dns_answer(core::RecordType::A, 4, std::nullopt).error().message,
            "answer is 4, and an answer is 1 for records, 2 for nothing or 3 for a resolver that failed");
}

// An account whose server is a URI: the host answers each lookup as text,
// the located target reaches the host, and the waiting REGISTER leaves.
TEST_F(RegistrationExportsTest, ALocatedServerReleasesTheWaitingRegister) {
  AccountHost host;
  TovrekAccountConfig c = config(host, registrar.port());
  // With the fixed address taken out, the server has to be found from server_uri, and the register
  // below is accepted before any address is known.
  c.registrar_address_len = 0;
  ACCOUNT_TEXT(texts, c, server_uri, "sip:registrar.test");
  TovrekHandle account = add(host, c);
  ASSERT_EQ(tovrek_account_register(host.stack, account, host.now()), TOVREK_STATUS_OK) << last_error_text();

  // A record type out of range is refused before the answer is looked at.
  EXPECT_EQ(tovrek_account_looked_up(host.stack, account, "x", 1, 5, 9, nullptr, 0, host.now()),
            TOVREK_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error_text(), "record is 5, and a record type is 1 for NAPTR, 2 for SRV, 3 for A or 4 for AAAA");

  // Kept outside the condition, which runs many times: the index remembers how far the events have
  // been handled, so each lookup is answered once.
  size_t answered = 0;
  const std::string port = std::to_string(registrar.port());
  ASSERT_TRUE(host.run_until([&] {
    for (; answered < host.events.size(); ++answered) {
      const auto& e = host.events[answered];
      if (e.kind != TOVREK_EVENT_KIND_LOOKUP_WANTED) continue;
      EXPECT_EQ(e.account, account);
      std::string records = e.record == TOVREK_DNS_RECORD_TYPE_SRV ? "60 10 5 " + port + " host.registrar.test"
                            : e.record == TOVREK_DNS_RECORD_TYPE_A ? "60 127.0.0.1"
                                                              : "";
      // Only SRV and A lookups get records. Anything else gets an empty text, which must go with
      // kind 2, nothing found, because kind 1 would claim records.
      uint32_t kind = records.empty() ? 2 : 1;
      EXPECT_EQ(tovrek_account_looked_up(host.stack, account, e.name.data(), e.name.size(), e.record, kind,
                                         records.data(), records.size(), host.now()),
                TOVREK_STATUS_OK)
          << last_error_text();
    }
    for (const auto& e : host.events) {
      if (e.kind == TOVREK_EVENT_KIND_LOCATED) return true;
    }
    return false;
  }));
  for (const auto& e : host.events) {
    if (e.kind == TOVREK_EVENT_KIND_LOCATED) {
      // The target joins two answers: the port from the SRV record and the address from the A
      // record for host.registrar.test.
      EXPECT_EQ(e.targets, "127.0.0.1:" + port);
    }
  }
  std::string request = next_request(host);
  // Searching backwards from position 0 tests for a prefix. The request line names the configured
  // registrar, example.com, and not registrar.test, which served only to find where to send it.
  EXPECT_EQ(request.rfind("REGISTER sip:example.com SIP/2.0", 0), 0u) << request;
  // A late answer for a name nobody asks about is taken and dropped.
  EXPECT_EQ(tovrek_account_looked_up(host.stack, account, "other.test", 10, 3, 1, "60 127.0.0.1", 12, host.now()),
            TOVREK_STATUS_OK);
}

}  // namespace
}  // namespace tovrek::ffi
