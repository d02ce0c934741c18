// Received calls whose caller is verified before the host hears of them:
// PASSporTs signed with keys the openssl command line made, the certificate
// the host hands back, the verdict, and the response a refusing account
// sends.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "pump_fixture.hpp"
#include "stir_pki.hpp"
#include "tovrek-identity/passport/signing.hpp"
#include "tovrek-ua/call/call_commands.hpp"
#include "tovrek-ua/stir/verification_commands.hpp"

namespace tovrek::ua::testing {
namespace {

// The wall clock the agent is told at kStart.
uint64_t unix_start() { return StirPki::get().unix_time(); }
// Used as the account's address, the INVITE's target and the PASSporT's destination, so a change
// here keeps all three in step.
const std::string kAgentUri = "sip:agent@127.0.0.1";

// Drives one account through a verified call: account_with() and trust() first, then invite(),
// then hand_chain() with the call that wanting() finds. Each step that raises events replaces
// `seen`, so wanting() and verdict() speak only of the latest step and have to be called before
// the next one.
struct Verifying : PumpTest {
  AccountId account = 0;
  std::vector<Event> seen;

  void SetUp() override {
    PumpTest::SetUp();
    // A PASSporT carries its time of issue in Unix seconds, while the agent runs on Instants.
    // Tying kStart to unix_start() makes a token issued at unix_start() exactly fresh at kStart.
    a.set_wall_clock(WallClock{kStart, unix_start()});
  }
  // The account the far end calls; policy 1 reports, 2 refuses.
  void account_with(uint8_t policy) {
    AccountConfig config(*core::Uri::parse(kAgentUri), *core::Uri::parse(kAgentUri + ":5060"));
    config.stir_verification = policy;
    // Asserted identities count only from a trusted peer, so without this the P-Asserted-Identity
    // that invite() sends would not be taken as the calling number.
    config = std::move(config).add_trusted_peer(far.ip());
    account = a.add_account(std::move(config));
  }
  // The two-second wait is the deadline that the tests below check and run out. The bound matters
  // when trust is installed again, because a different one starts an empty replay memory.
  void trust(uint64_t replay_bound = 1024) {
    StirTrust t;
    t.anchors = StirPki::get().anchors();
    t.certificate_wait = Duration::from_secs(2);
    t.replay_bound = replay_bound;
    a.verification_commands().set_stir_trust(std::move(t));
  }
  // An Identity value for a call from kSignerNumber to the agent.
  static std::string passport(const identity::SigningKey& key, uint64_t iat = unix_start(),
                              std::string_view orig = kSignerNumber) {
    identity::Claims c;
    c.orig = std::string(orig);
    c.dest = identity::PassportDest::from_uri(kAgentUri);
    c.iat = iat;
    c.attestation = identity::Attestation::B;
    c.origid = *identity::parse_origid("123e4567-e89b-12d3-a456-426655440000");
    return *identity::sign(key, c);
  }
  // An INVITE from the signer's number; the events it raised go to `seen`.
  void invite(std::string_view call_id, std::optional<std::string> identity, std::string_view more = {}) {
    std::string extra = "P-Asserted-Identity: <sip:+" + std::string(kSignerNumber) + "@192.0.2.9;user=phone>\r\n";
    if (identity) extra += "Identity: " + *identity + "\r\n";
    extra.append(more);
    datagram(request("INVITE", kAgentUri, call_id, extra));
    seen = events();
  }
  // The call the last INVITE made, from its CertificateWanted.
  CallHandle wanting() {
    std::vector<event::CertificateWanted> wanted = all_of<event::CertificateWanted>(seen);
    EXPECT_EQ(wanted.size(), 1u);
    return wanted.empty() ? 0 : wanted.front().call;
  }
  // The chain is held in a local because the span only points into it. A failed ASSERT leaves this
  // helper alone, not the calling test, and `seen` then still holds the events from before.
  void hand_chain(CallHandle call, Instant now = kStart) {
    const Bytes chain = StirPki::get().chain();
    ASSERT_TRUE(a.verification_commands().set_stir_certificate(call, ByteSpan(chain), now));
    seen = events();
  }
  // Expects exactly one CallerVerified in `seen`, so a call judged twice fails here too. With none
  // it returns a default verdict.
  CallerVerification verdict() {
    std::vector<event::CallerVerified> v = all_of<event::CallerVerified>(seen);
    EXPECT_EQ(v.size(), 1u);
    return v.empty() ? CallerVerification{} : v.front().verification;
  }
  // The final responses sent, as status lines.
  std::vector<std::string> final_lines() {
    std::vector<std::string> out;
    for (const std::string& m : answers()) out.push_back(status_line(m));
    return out;
  }
};

// Event kinds by name, in order, for an ordering check.
std::vector<std::string> verification_event_kinds(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const Event& e : events) out.emplace_back(kind_name(e));
  return out;
}

TEST_F(Verifying, AValidCallerIsOfferedOnceTheChainArrives) {
  TOVREK_REQUIRE_STIR_PKI();
  account_with(1);
  trust();
  invite("valid-1", passport(StirPki::get().signer()));
  // The certificate request is the only event so far: the host does not hear of the call until the
  // verdict is in.
  ASSERT_EQ(verification_event_kinds(seen), std::vector<std::string>{"CertificateWanted"});
  EXPECT_EQ(all_of<event::CertificateWanted>(seen)[0].url, kSignerUrl);
  const CallHandle call = wanting();
  // While the certificate is awaited the call cannot be rung, even by a host that took its handle
  // from CertificateWanted.
  auto rung = a.call_commands().ring(call, std::nullopt, kStart);
  ASSERT_FALSE(rung);
  EXPECT_EQ(to_string(rung.error()), "the call is incoming");
  // The next thing due is the end of the certificate wait, the 2 seconds set in trust().
  EXPECT_EQ(a.next_deadline(), kStart + Duration::from_secs(2));

  hand_chain(call);
  // The verdict is raised before the offer, and the offer carries it again in its identity, so a
  // host may read it from either.
  EXPECT_EQ(verification_event_kinds(seen), (std::vector<std::string>{"CallerVerified", "IncomingCall"}));
  CallerVerification v = verdict();
  EXPECT_EQ(v.outcome, VerificationOutcome::Valid);
  EXPECT_EQ(v.attestation, identity::Attestation::B);
  EXPECT_EQ(v.orig, kSignerNumber);
  EXPECT_EQ(v.origid, "123e4567-e89b-12d3-a456-426655440000");
  EXPECT_EQ(v.certificate_url, kSignerUrl);
  EXPECT_FALSE(v.failure);
  EXPECT_FALSE(v.response);
  EXPECT_FALSE(v.refused);
  std::vector<event::IncomingCall> offered = all_of<event::IncomingCall>(seen);
  ASSERT_EQ(offered.size(), 1u);
  ASSERT_TRUE(offered[0].identity);
  EXPECT_EQ(offered[0].identity->caller.verification->outcome, VerificationOutcome::Valid);
  // Once offered, the call is under the host's control, and its own 486 is the only final response
  // sent.
  EXPECT_TRUE(a.call_commands().reject(call, core::StatusCode(486), kStart));
  EXPECT_EQ(final_lines(), std::vector<std::string>{"SIP/2.0 486 Busy Here"});
  // Concluded: nothing waits any more.
  EXPECT_FALSE(a.verification_commands().set_stir_certificate(call, std::nullopt, kStart));
}

// The name does two jobs: it names the test instance and selects the scenario in the test body. A
// new row needs a branch of its own there, since a name that matches none runs the replay
// scenario.
struct RefusedVerdict {
  std::string_view name;
  std::string_view status_line;
  identity::VerificationFailure failure;
};
// GoogleTest finds this by argument-dependent lookup and prints the row's name on failure instead
// of its bytes.
void PrintTo(const RefusedVerdict& r, std::ostream* os) { *os << r.name; }

class Refusing : public Verifying, public ::testing::WithParamInterface<RefusedVerdict> {};

// Every branch ends with `seen` holding the events of the refused call, which the common checks
// after the branches rely on.
TEST_P(Refusing, AnswersTheStatusTheVerdictPrescribes) {
  TOVREK_REQUIRE_STIR_PKI();
  const RefusedVerdict& r = GetParam();
  account_with(2);
  trust();
  const std::string signed_value = passport(StirPki::get().signer());
  Instant now = kStart;
  if (r.name == "NoIdentity") {
    // With no Identity there is no certificate to wait for, so the verdict comes with the INVITE
    // itself.
    invite("refused", std::nullopt);
  } else if (r.name == "NoChainInTime") {
    invite("refused", signed_value);
    (void)wanting();
    // Exactly the two seconds of the wait: reaching the deadline is enough, it need not be passed.
    now = kStart + Duration::from_secs(2);
    a.handle_timeout(now);
    seen = events();
  } else if (r.name == "BadSignature") {
    // Signed with a key that does not belong to the chain handed back, so the certificate is
    // readable but the signature does not check against it.
    invite("refused", passport(StirPki::get().stranger()));
    hand_chain(wanting());
  } else if (r.name == "IatTooOld") {
    // The token is 61 seconds old on the agent's clock when it arrives.
    invite("refused", passport(StirPki::get().signer(), unix_start() - 61));
    hand_chain(wanting());
  } else {  // the same PASSporT under another Call-ID
    invite("first", signed_value);
    hand_chain(wanting());
    // The first use has to pass, or the second would not show a replay. The answers read so far
    // are then dropped, so that final_lines() below lists only the second call's.
    ASSERT_EQ(verdict().outcome, VerificationOutcome::Valid);
    (void)answers();
    invite("refused", signed_value);
    hand_chain(wanting());
  }
  CallerVerification v = verdict();
  EXPECT_EQ(v.failure, r.failure);
  EXPECT_TRUE(v.refused);
  EXPECT_NE(v.outcome, VerificationOutcome::Valid);
  EXPECT_EQ(final_lines(), std::vector<std::string>{std::string(r.status_line)});
  // A refused call is never offered. The host learns of it from the verdict and from a CallEnded
  // with its own reason.
  EXPECT_TRUE(all_of<event::IncomingCall>(seen).empty());
  std::vector<event::CallEnded> ended = all_of<event::CallEnded>(seen);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].reason, CallEndReason::Refused);
}

// The last two rows share a status and a failure: a token seen before is reported as stale, just
// like one that is too old.
INSTANTIATE_TEST_SUITE_P(
    Verdicts, Refusing,
    ::testing::Values(
        RefusedVerdict{"NoIdentity", "SIP/2.0 428 Use Identity Header", identity::VerificationFailure::NoIdentity},
        RefusedVerdict{"NoChainInTime", "SIP/2.0 436 Bad Identity Info",
                identity::VerificationFailure::CertificateUnavailable},
        RefusedVerdict{"BadSignature", "SIP/2.0 438 Invalid Identity Header", identity::VerificationFailure::BadSignature},
        RefusedVerdict{"IatTooOld", "SIP/2.0 403 Stale Date", identity::VerificationFailure::Stale},
        RefusedVerdict{"Replayed", "SIP/2.0 403 Stale Date", identity::VerificationFailure::Stale}),
    [](const auto& info) { return std::string(info.param.name); });

// Under policy 1 the verdict still names the 428 that belongs to the failure, but `refused` stays
// false, nothing is sent and the call is offered.
TEST_F(Verifying, AReportingAccountOffersACallerWithoutIdentityAsAbsent) {
  TOVREK_REQUIRE_STIR_PKI();
  account_with(1);
  trust();
  invite("absent", std::nullopt);
  EXPECT_EQ(verification_event_kinds(seen), (std::vector<std::string>{"CallerVerified", "IncomingCall"}));
  CallerVerification v = verdict();
  EXPECT_EQ(v.outcome, VerificationOutcome::Absent);
  EXPECT_EQ(v.failure, identity::VerificationFailure::NoIdentity);
  EXPECT_EQ(v.response, (std::pair<uint16_t, std::string>{428, "Use Identity Header"}));
  EXPECT_FALSE(v.refused);
  EXPECT_TRUE(final_lines().empty());
}

// With trust settings that hold no anchors, this account does not verify: the Identity text is not
// a PASSporT, yet no verdict is raised and the offered identity has none.
TEST_F(Verifying, WithoutAnchorsAReportingAccountOffersAtOnce) {
  account_with(1);
  a.verification_commands().set_stir_trust(StirTrust{});
  invite("no-anchors", std::string("whatever"));
  EXPECT_EQ(verification_event_kinds(seen), std::vector<std::string>{"IncomingCall"});
  EXPECT_FALSE(all_of<event::IncomingCall>(seen)[0].identity->caller.verification);
}

// No settings at all: a refusing account still verifies, and fails closed.
TEST_F(Verifying, WithoutTrustSettingsARefusingAccountRefuses) {
  account_with(2);
  invite("no-settings", std::nullopt);
  EXPECT_EQ(final_lines(), std::vector<std::string>{"SIP/2.0 428 Use Identity Header"});
}

TEST_F(Verifying, UnsupportedThenMalformedFieldsConcludeMalformed) {
  account_with(1);
  trust();
  // The first field alone would give UnsupportedPpt, as the second call shows. A malformed field
  // after it decides the verdict instead, so the reader has to go through all fields before it
  // concludes.
  invite("two-fields", std::nullopt,
         "Identity: ..sig;info=<https://x.example/c.pem>;ppt=other\r\nIdentity: not a passport\r\n");
  EXPECT_EQ(verdict().failure, identity::VerificationFailure::Malformed);
  invite("unsupported", std::nullopt, "Identity: ..sig;info=<https://x.example/c.pem>;ppt=other\r\n");
  EXPECT_EQ(verdict().failure, identity::VerificationFailure::UnsupportedPpt);
  // This shares the number 428 with a missing Identity; only the reason phrase tells the two
  // apart.
  EXPECT_EQ(verdict().response, (std::pair<uint16_t, std::string>{428, "Use Supported PASSporT Format"}));
}

TEST_F(Verifying, APassportForAnotherCallingNumberNamesBoth) {
  TOVREK_REQUIRE_STIR_PKI();
  account_with(1);
  trust();
  // Signed for the signer's number, carried by a request asserting another.
  std::string value = passport(StirPki::get().signer());
  // Built by hand because invite() always asserts the signer's own number, and here the two have
  // to differ.
  datagram(request("INVITE", kAgentUri, "other-orig",
                   "P-Asserted-Identity: <tel:+15550000000>\r\nIdentity: " + value + "\r\n"));
  seen = events();
  hand_chain(wanting());
  CallerVerification v = verdict();
  EXPECT_EQ(v.failure, identity::VerificationFailure::OrigMismatch);
  // The plus sign is gone from both numbers: they are compared and reported as bare digits.
  EXPECT_EQ(v.detail,
            "a PASSporT signed for another calling number: signed for tn 15551234567, the request is from tn "
            "15550000000");
  EXPECT_EQ(v.certificate_url, kSignerUrl);
  // The claims of a token that failed are not passed on as the caller's number, although the
  // certificate's URL is.
  EXPECT_FALSE(v.orig);
}

// One token is sent in three calls with different Call-IDs. Installing a bound of 16 again keeps
// the memory, so the second call is stale; a bound of 32 starts afresh, so the third is valid
// again.
TEST_F(Verifying, ReinstalledTrustKeepsTheReplayMemoryOnlyWithTheSameBound) {
  TOVREK_REQUIRE_STIR_PKI();
  account_with(1);
  trust(16);
  const std::string value = passport(StirPki::get().signer());
  invite("seen-1", value);
  hand_chain(wanting());
  ASSERT_EQ(verdict().outcome, VerificationOutcome::Valid);

  trust(16);
  invite("seen-2", value);
  hand_chain(wanting());
  EXPECT_EQ(verdict().failure, identity::VerificationFailure::Stale);

  trust(32);
  invite("seen-3", value);
  hand_chain(wanting());
  EXPECT_EQ(verdict().outcome, VerificationOutcome::Valid);
}

TEST_F(Verifying, UnreadableOrMissingCertificateBytes) {
  TOVREK_REQUIRE_STIR_PKI();
  account_with(1);
  trust();
  invite("unreadable", passport(StirPki::get().signer()));
  const Bytes junk = {'n', 'o', 't', ' ', 'a', ' ', 'c', 'e', 'r', 't'};
  // Handing over bytes that are no certificate still succeeds as a command, because the call was
  // waiting for them; the fault shows up in the verdict.
  ASSERT_TRUE(a.verification_commands().set_stir_certificate(wanting(), ByteSpan(junk), kStart));
  seen = events();
  EXPECT_EQ(verdict().failure, identity::VerificationFailure::CertificateUnreadable);

  // Issued one second later, so this is a different token from the one above and the replay memory
  // has no part in the result.
  invite("unfetched", passport(StirPki::get().signer(), unix_start() + 1));
  // A nullopt is how the host says the fetch failed. It ends the wait at once, with the same
  // failure and status as letting the time run out.
  ASSERT_TRUE(a.verification_commands().set_stir_certificate(wanting(), std::nullopt, kStart));
  seen = events();
  CallerVerification v = verdict();
  EXPECT_EQ(v.failure, identity::VerificationFailure::CertificateUnavailable);
  EXPECT_EQ(v.detail, "bad identity info: the certificate could not be fetched");
  EXPECT_EQ(v.response, (std::pair<uint16_t, std::string>{436, "Bad Identity Info"}));

  // No call has this handle, and that is reported as an error of the command rather than as a
  // verdict.
  auto none = a.verification_commands().set_stir_certificate(999, std::nullopt, kStart);
  ASSERT_FALSE(none);
  EXPECT_TRUE(std::holds_alternative<error::NoSuchCall>(none.error().value));
}

}  // namespace
}  // namespace tovrek::ua::testing
