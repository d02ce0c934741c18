// Caller verification and signing against SIPp: its INVITEs carry
// PASSporTs signed with keys the openssl command line made and an account
// that refuses unverified callers answers them; a signing account's INVITE
// reaches a SIPp UAS with its Date and Identity.
#include <gtest/gtest.h>

#include <array>
#include <ostream>
#include <string>
#include <vector>

#include "../stir_pki.hpp"
#include "testing/loopback/agent_host.hpp"
#include "testing/peers/sipp.hpp"
#include "testing/peers/sipp_scenario.hpp"
#include "testing/sockets.hpp"
#include "tovrek-identity/passport/signing.hpp"
#include "tovrek-ua/call/call_commands.hpp"
#include "tovrek-ua/call/request.hpp"
#include "tovrek-ua/stir/verification_commands.hpp"

namespace tovrek::ua {
namespace {

using namespace tovrek::testing;
using ua::testing::kSignerNumber;
using ua::testing::kSignerUrl;
using ua::testing::StirPki;

// Both sides read the time here: the agent's wall clock is set from it and the identity makers
// derive iat from it. A PASSporT's age is therefore the offset a test picks plus the time the run
// has taken.
uint64_t sipp_unix() { return StirPki::get().unix_time(); }

Agent stir_agent() {
  std::array<uint8_t, 32> entropy{};
  entropy[0] = 52;
  return std::move(*Agent::create(unhurried_endpoint(), ByteSpan(entropy.data(), entropy.size())));
}

// A refusing account with the test's anchors, a 1 s certificate wait, and
// the wall clock told at the host's start.
AccountId refusing_account(Agent& agent, const AgentHost& host) {
  // The URI holds the address the host is bound to, so the host has to exist before the account
  // does.
  const std::string uri = "sip:15550001111@" + to_string(host.local());
  AccountConfig config(*core::Uri::parse(uri), *core::Uri::parse(uri));
  config.stir_verification = 2;
  StirTrust trust;
  trust.anchors = StirPki::get().anchors();
  // The NoChainInTime row waits this second out, well inside the 30 s that run_stir_caller allows.
  trust.certificate_wait = Duration::from_secs(1);
  agent.verification_commands().set_stir_trust(std::move(trust));
  // Ties the host's present instant to the unix time the PASSporTs are stamped from; without the
  // pair an iat would be judged against an unrelated clock.
  agent.set_wall_clock(WallClock{host.now(), sipp_unix()});
  return agent.add_account(std::move(config));
}

// Only the key and iat vary. The numbers agree with the From and To that stir_caller_steps writes,
// so a refusal comes from the signature, the age or the replay and not from a claim that misses
// the call.
std::string stir_passport(const identity::SigningKey& key, uint64_t iat) {
  identity::Claims c;
  c.orig = kSignerNumber;
  c.dest = identity::PassportDest::from_tn(*identity::canonical_tn("15550001111"));
  c.iat = iat;
  c.attestation = identity::Attestation::A;
  c.origid = *identity::parse_origid("123e4567-e89b-12d3-a456-426655440000");
  return *identity::sign(key, c);
}

// INVITE from the signer's number to 15550001111, the response checked by
// status line, then the ACK of a failure.
std::string stir_caller_steps(const std::optional<std::string>& identity, std::string_view status,
                              std::string_view phrase) {
  std::string out =
      "  <send retrans=\"500\"><![CDATA[\nINVITE sip:15550001111@[remote_ip]:[remote_port] SIP/2.0\n"
      "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=z9hG4bK-[call_number]-stir\n"
      "From: <sip:+15551234567@[local_ip]>;tag=[pid]SIPpTag00[call_number]\n"
      "To: <sip:15550001111@[remote_ip]:[remote_port]>\nCall-ID: [call_id]\nCSeq: 1 INVITE\n"
      "Contact: <sip:caller@[local_ip]:[local_port]>\nMax-Forwards: 70\n";
  // With no value the header is left out altogether, which is what the NoIdentity row needs.
  if (identity) out += "Identity: " + *identity + "\n";
  out += "Content-Length: 0\n\n]]></send>\n  <recv response=\"100\" optional=\"true\" />\n";
  // The recv step matches the status code alone, so the ereg also checks the reason phrase, as in
  // "^SIP/2.0 428 Use Identity Header". With check_it a mismatch fails the SIPp run.
  out += "  <recv response=\"" + std::string(status) + "\">\n    <action>\n      <ereg regexp=\"^SIP/2.0 " +
         std::string(status) + " " + std::string(phrase) +
         "\" search_in=\"msg\" check_it=\"true\" assign_to=\"line\" />\n    </action>\n  </recv>\n";
  // The ACK of a failure belongs to the INVITE's transaction and so repeats its branch and CSeq
  // number. X-Checked is there to use $line, since SIPp rejects a scenario with a variable that is
  // set and never read.
  out +=
      "  <send><![CDATA[\nACK sip:15550001111@[remote_ip]:[remote_port] SIP/2.0\n"
      "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=z9hG4bK-[call_number]-stir\n"
      "From: <sip:+15551234567@[local_ip]>;tag=[pid]SIPpTag00[call_number]\n[last_To:]\nCall-ID: [call_id]\n"
      "CSeq: 1 ACK\nMax-Forwards: 70\nX-Checked: [$line]\nContent-Length: 0\n\n]]></send>\n";
  return out;
}

// What the host does on CertificateWanted: Chain hands over the PKI's chain, Nothing stays silent
// so that the certificate wait runs out.
enum class HostAnswer : uint8_t { Chain, Nothing };

struct SippRefusal {
  std::string_view name;
  // A function and not a string, because gtest builds the parameters before a test body runs; the
  // PKI is then first used after the body's own check for it.
  std::optional<std::string> (*identity)();
  HostAnswer answer;
  std::string_view status;
  std::string_view phrase;
  bool replayed;  // the PASSporT was verified once before, under another Call-ID
};
// Has gtest print a row by its name in place of a dump of its bytes.
void PrintTo(const SippRefusal& r, std::ostream* os) { *os << r.name; }

std::optional<std::string> no_identity() { return std::nullopt; }
std::optional<std::string> fresh_identity() { return stir_passport(StirPki::get().signer(), sipp_unix()); }
// The claims are those of a fresh identity but the key is another one, while the host still
// supplies the usual chain, so the signature does not verify against it.
std::optional<std::string> stranger_identity() { return stir_passport(StirPki::get().stranger(), sipp_unix()); }
std::optional<std::string> old_identity() { return stir_passport(StirPki::get().signer(), sipp_unix() - 61); }

// Runs one SIPp caller to its end, the host answering every
// CertificateWanted as told and rejecting every offered call with 486.
void run_stir_caller(Agent& agent, AgentHost& host, const std::string& steps, HostAnswer answer) {
  // UDP over one socket, with the agent's host as the remote end. The function returns void
  // because the ASSERT macros need that.
  Sipp sipp(scenario::file("stir", steps), free_udp_port(), {"-t", "u1", to_string(host.local())});
  ASSERT_TRUE(sipp.started());
  // What an earlier run left is not this run's.
  size_t handled = events_of<event::CertificateWanted>(host).size();
  size_t offered = events_of<event::IncomingCall>(host).size();
  int status = -1;
  // This is both the end condition and the host's event handler. Events pile up in the host's log,
  // so the two counters mark what has been dealt with: after a first replay run with one call,
  // `offered` starts at 1 and that call is not rejected again.
  auto done = [&] {
    std::vector<event::CertificateWanted> wanted = events_of<event::CertificateWanted>(host);
    for (; handled < wanted.size(); ++handled)
      if (answer == HostAnswer::Chain) {
        const Bytes chain = StirPki::get().chain();
        EXPECT_TRUE(
            agent.verification_commands().set_stir_certificate(wanted[handled].call, ByteSpan(chain), host.now()));
      }
    // A refused INVITE should not get this far. If a refusal row's call were offered, the 486 sent
    // here would not be the status its scenario waits for and SIPp would end with an error.
    std::vector<event::IncomingCall> calls = events_of<event::IncomingCall>(host);
    for (; offered < calls.size(); ++offered)
      EXPECT_TRUE(agent.call_commands().reject(calls[offered].call, core::StatusCode(486), host.now()));
    return sipp.ended(status);
  };
  ASSERT_TRUE(host.run_until(done, std::chrono::seconds(30))) << sipp.output();
  EXPECT_EQ(status, 0) << sipp.output();
}

class SippStirCaller : public ::testing::TestWithParam<SippRefusal> {};

TEST_P(SippStirCaller, TheRefusingAccountAnswersTheVerdictsStatus) {
  if (!Sipp::available()) GTEST_SKIP() << "sipp is not installed";
  TOVREK_REQUIRE_STIR_PKI();
  const SippRefusal& r = GetParam();
  Agent agent = stir_agent();
  AgentHost host(agent);
  (void)refusing_account(agent, host);
  // Made once, so that a replayed row sends the very same signed string twice.
  const std::optional<std::string> identity = r.identity();
  if (r.replayed) {
    // The first pass must be verified as Valid and reach the application, whose rejection gives
    // the 486. Only then does the second refusal show the replay and not some other defect of the
    // PASSporT.
    run_stir_caller(agent, host, stir_caller_steps(identity, "486", "Busy Here"), HostAnswer::Chain);
    ASSERT_EQ(events_of<event::CallerVerified>(host).at(0).verification.outcome, VerificationOutcome::Valid);
  }
  run_stir_caller(agent, host, stir_caller_steps(identity, r.status, r.phrase), r.answer);
  std::vector<event::CallerVerified> verdicts = events_of<event::CallerVerified>(host);
  ASSERT_FALSE(verdicts.empty());
  // The last verdict belongs to this run; a replayed row has the earlier Valid one ahead of it.
  EXPECT_TRUE(verdicts.back().verification.refused);
  EXPECT_EQ(verdicts.back().verification.response->first, std::stoi(std::string(r.status)));
}

// Each row departs from the accepted case in one respect: no header, no chain, another key, an old
// iat or a second use. The last two share the 403 line and differ in the first pass that
// `replayed` asks for.
INSTANTIATE_TEST_SUITE_P(
    Verdicts, SippStirCaller,
    ::testing::Values(SippRefusal{"NoIdentity", no_identity, HostAnswer::Chain, "428", "Use Identity Header", false},
                      SippRefusal{"NoChainInTime", fresh_identity, HostAnswer::Nothing, "436", "Bad Identity Info",
                                  false},
                      SippRefusal{"BadSignature", stranger_identity, HostAnswer::Chain, "438",
                                  "Invalid Identity Header", false},
                      SippRefusal{"IatTooOld", old_identity, HostAnswer::Chain, "403", "Stale Date", false},
                      SippRefusal{"Replayed", fresh_identity, HostAnswer::Chain, "403", "Stale Date", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SippStirCallee, ASignedInviteCarriesDateAndIdentity) {
  if (!Sipp::available()) GTEST_SKIP() << "sipp is not installed";
  TOVREK_REQUIRE_STIR_PKI();
  Agent agent = stir_agent();
  AgentHost host(agent);
  // The Identity pattern is three base64url parts and the parameters. An ES256 signature is 64
  // bytes, which makes 86 characters without padding. The angle brackets are written as entities
  // because the pattern sits in an XML attribute.
  const std::string steps =
      "  <recv request=\"INVITE\">\n    <action>\n"
      "      <ereg regexp=\"^ *Thu, 01 Jan 1970 00:00:00 GMT *$\" search_in=\"hdr\" header=\"Date:\" "
      "check_it=\"true\" assign_to=\"date\" />\n"
      "      <ereg regexp=\"^ *[A-Za-z0-9_-]+\\.[A-Za-z0-9_-]+\\.[A-Za-z0-9_-]{86};info=&lt;" +
      std::string(kSignerUrl) +
      "&gt;;alg=ES256;ppt=shaken *$\" search_in=\"hdr\" header=\"Identity:\" check_it=\"true\" "
      "assign_to=\"identity\" />\n    </action>\n  </recv>\n" +
      scenario::send({.status = "603 Decline", .extra = "X-Checked: [$date][$identity]\n"}) +
      "  <recv request=\"ACK\" />\n";
  Sipp sipp(scenario::file("callee", steps), free_udp_port());
  ASSERT_TRUE(sipp.started());
  ASSERT_TRUE(sipp.wait_ready()) << sipp.output();
  const uint16_t port = sipp.port();

  const std::string uri = "sip:alice@" + to_string(host.local());
  AccountConfig config(*core::Uri::parse(uri), *core::Uri::parse(uri));
  // The request URI names no port, so the destination is what leads the INVITE to SIPp.
  config.destination = *SocketAddress::parse("127.0.0.1:" + std::to_string(port));
  config.transport = 1;
  StirSigning signing(std::make_shared<const identity::SigningKey>(StirPki::get().signer()), kSignerNumber);
  signing.origid = identity::parse_origid("123e4567-e89b-12d3-a456-426655440000")->octets;
  const AccountId account = agent.add_account(std::move(config).set_signing(std::move(signing)));
  // Unix time 0 is the Thu, 01 Jan 1970 00:00:00 GMT that the scenario demands. It is set right
  // before the INVITE because a whole second of delay would change the Date.
  agent.set_wall_clock(WallClock{host.now(), 0});
  auto call = agent.call_commands().send_invite(
      account, CallRequest(*core::Uri::parse("sip:+15550001111@127.0.0.1;user=phone")), host.now());
  ASSERT_TRUE(call) << to_string(call.error());
  int status = -1;
  ASSERT_TRUE(host.run_until([&] { return !events_of<event::CallEnded>(host).empty() && sipp.ended(status); },
                             std::chrono::seconds(20)))
      << sipp.output();
  // The Date and Identity checks are made inside SIPp, so its exit status 0 is what proves them.
  EXPECT_EQ(status, 0) << sipp.output();
}

}  // namespace
}  // namespace tovrek::ua
