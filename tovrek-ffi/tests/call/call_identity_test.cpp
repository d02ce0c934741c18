// Who is calling, through the exports: SIPp's INVITEs carry Diversions, a
// P-Asserted-Identity with a byte that is not UTF-8 and an Identity signed
// under a root, intermediate and signer chain the openssl command line made
// (the user agent's test chain);
// the host hands the chain (or nothing) back and reads the verdict and the
// texts. A second stack signs its own call and the first verifies it.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "testing/peers/sipp.hpp"
#include "testing/peers/sipp_scenario.hpp"
#include "testing/stacks/stack_pair.hpp"
#include "tovrek-ffi/tests/support/account_host.hpp"
#include "tovrek-identity/numbers/origination_id.hpp"
#include "tovrek-identity/numbers/passport_dest.hpp"
#include "tovrek-identity/passport/signing.hpp"
#include "tovrek-ua/tests/stir_pki.hpp"

namespace tovrek::ffi {
namespace {

using testing::AccountHost;
using testing::AccountTexts;
using testing::HostEvent;
using testing::last_error_text;
using tovrek::testing::Sipp;

using ua::testing::kSignerNumber;
using ua::testing::kSignerUrl;
using ua::testing::StirPki;

// The caller is the number the test signer signs for, which lets the signed origin and the
// certificate agree. It is written without a plus, and the SIP URIs below add one.
constexpr const char* kCallerNumber = kSignerNumber;
constexpr const char* kCalledNumber = "15550001111";
constexpr const char* kChainUrl = kSignerUrl;

// Builds the Identity header value that both SIPp INVITEs carry. The origin and destination claims
// have to match the numbers in the request, and the origination id is fixed so that the test can
// read the same text back after verification.
std::string signed_identity() {
  identity::Claims c;
  c.orig = kCallerNumber;
  c.dest = identity::PassportDest::from_tn(*identity::canonical_tn(kCalledNumber));
  // The issue time comes from the clock that trust_the_root hands to the stack, so the token is as
  // old as the test run and not as the machine's own time would make it.
  c.iat = StirPki::get().unix_time();
  c.attestation = identity::Attestation::A;
  c.origid = *identity::parse_origid("123e4567-e89b-12d3-a456-426655440000");
  return *identity::sign(StirPki::get().signer(), c);
}

// The anchor and the wall clock of the certificates, waiting at most a minute for a chain.
void trust_the_root(TovrekHandle stack, uint64_t now_ms) {
  // The configuration only points at these bytes, so the variable has to live until
  // tovrek_stack_stir returns.
  const Bytes anchor = StirPki::get().root_pem();
  TovrekStirConfig stir{};
  stir.size = sizeof stir;
  stir.anchors = anchor.data();
  stir.anchors_len = anchor.size();
  stir.unix_seconds = StirPki::get().unix_time();
  // This is 60 seconds, longer than the 30 seconds the SIPp test runs at most, so the wait for a
  // chain can't run out there and produce a verdict by itself.
  stir.certificate_wait_ms = 60000;
  ASSERT_EQ(tovrek_stack_stir(stack, &stir, now_ms), TOVREK_STATUS_OK) << last_error_text();
}

// The called account of the stack at `ip`:`port`, which trusts what
// `trusted` asserts.
TovrekHandle called_account(TovrekHandle stack, const std::string& ip, uint16_t port, const std::string& trusted,
                            AccountTexts& texts) {
  TovrekAccountConfig c{};
  c.size = sizeof c;
  ACCOUNT_TEXT(texts, c, aor, std::string("sip:") + kCalledNumber + "@" + ip);
  ACCOUNT_TEXT(texts, c, registrar, "sip:" + ip);
  ACCOUNT_TEXT(texts, c, contact, std::string("sip:") + kCalledNumber + "@" + ip + ":" + std::to_string(port));
  ACCOUNT_TEXT(texts, c, registrar_address, ip + ":9");
  ACCOUNT_TEXT(texts, c, trusted_peers, trusted);
  TovrekHandle account = TOVREK_HANDLE_NONE;
  // EXPECT is used because an ASSERT can't return from a function with a value. On a failure the
  // caller gets the handle as the export left it.
  EXPECT_EQ(tovrek_account_add(stack, &c, &account), TOVREK_STATUS_OK) << last_error_text();
  return account;
}

// Two INVITEs of one Call-ID, each its own call with its own From tag, each
// refused by the host with 486.
std::string identity_caller_scenario(const std::string& identity) {
  // The steps for both INVITEs are laid end to end, so SIPp sends the second only after the first
  // was refused and acknowledged. That fixes the order in which the host meets the two calls.
  std::string steps;
  for (int n = 1; n <= 2; ++n) {
    // The tag, the branch and the CSeq all carry n. The second INVITE is thus a new call and a new
    // transaction, not a retransmission of the first, although the Call-ID is the same.
    const std::string tag = "[pid]SIPpTag" + std::to_string(n);
    const std::string head = "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=z9hG4bK-[call_number]-id" +
                             std::to_string(n) + "\nFrom: <sip:+" + kCallerNumber + "@[local_ip]>;tag=" + tag +
                             "\nTo: <sip:" + kCalledNumber + "@[remote_ip]:[remote_port]>";
    // The \xff in the display name can't occur in UTF-8 and tests how the library hands out such
    // text. The two Diversions differ on purpose: the first has no display name, the second has
    // one.
    steps += "  <send><![CDATA[\nINVITE sip:" + std::string(kCalledNumber) + "@[remote_ip]:[remote_port] SIP/2.0\n" +
             head + "\nCall-ID: [call_id]\nCSeq: " + std::to_string(n) +
             " INVITE\nContact: <sip:caller@[local_ip]:[local_port]>\nMax-Forwards: 70\n"
             "P-Asserted-Identity: \"Caf\xff\" <sip:+" + kCallerNumber + "@example.com>\n"
             "Diversion: <sip:desk@example.com>;reason=deflection\n"
             "Diversion: \"Bob\" <sip:bob@example.com>;reason=user-busy\n"
             "Identity: " + identity + "\nContent-Length: 0\n\n]]></send>\n";
    // The 100 is optional because the stack may answer with or without it, but the scenario can't
    // go on without the 486.
    steps += "  <recv response=\"100\" optional=\"true\" />\n  <recv response=\"486\" />\n";
    // An ACK for a refusal belongs to the INVITE's transaction, so it repeats that INVITE's branch
    // and CSeq number. Its To line is copied from the 486, because the tag in it was chosen by the
    // called side.
    steps += "  <send><![CDATA[\nACK sip:" + std::string(kCalledNumber) + "@[remote_ip]:[remote_port] SIP/2.0\n" +
             "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=z9hG4bK-[call_number]-id" + std::to_string(n) +
             "\nFrom: <sip:+" + kCallerNumber + "@[local_ip]>;tag=" + tag + "\n[last_To:]\nCall-ID: [call_id]\nCSeq: " +
             std::to_string(n) + " ACK\nMax-Forwards: 70\nContent-Length: 0\n\n]]></send>\n";
  }
  return tovrek::testing::scenario::file("identity", steps);
}

// On a successful read `needed` counts the closing zero byte and `text` leaves it out, so the two
// differ by one.
struct IdentityRead {
  uint32_t status = 0;
  std::string text;
  size_t needed = 0;
};

// Reads in two steps: a call without a buffer learns the size, and a second one fills a buffer of
// just that size. For "Bob" the first reports 4 bytes and the text kept is 3 long. An empty entry
// also takes both steps, as it still needs one byte.
IdentityRead read_text(TovrekHandle stack, TovrekHandle call, uint32_t kind, size_t index) {
  IdentityRead out;
  out.status = tovrek_call_identity_text(stack, call, index, kind, nullptr, 0, &out.needed);
  // Too small is the expected answer to a null buffer. Other statuses, such as the one for an
  // index past the end, go back to the caller with an empty text.
  if (out.status != TOVREK_STATUS_BUFFER_TOO_SMALL) return out;
  std::string buffer(out.needed, 'x');
  out.status = tovrek_call_identity_text(stack, call, index, kind, buffer.data(), buffer.size(), nullptr);
  if (out.status == TOVREK_STATUS_OK) out.text = buffer.substr(0, out.needed - 1);
  return out;
}

size_t identity_count_of(TovrekHandle stack, TovrekHandle call, uint32_t kind) {
  // Starting at 99 keeps a count that was never written from passing for "no entries".
  size_t count = 99;
  EXPECT_EQ(tovrek_call_identity_count(stack, call, kind, &count), TOVREK_STATUS_OK) << kind << last_error_text();
  return count;
}

TEST(CallIdentityExports, ArgumentsAreJudgedBeforeTheStack) {
  size_t count = 7;
  // The kinds run from 1 to 15, so 0 and 16 are the nearest values on either side. Both handles
  // are empty as well, and the error still names the kind, which shows that it is judged first.
  for (uint32_t kind : {0u, 16u}) {
    EXPECT_EQ(tovrek_call_identity_count(TOVREK_HANDLE_NONE, TOVREK_HANDLE_NONE, kind, &count),
              TOVREK_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(last_error_text(), std::to_string(kind) + " is not a TOVREK_IDENTITY_TEXT this library names");
    EXPECT_EQ(tovrek_call_identity_text(TOVREK_HANDLE_NONE, TOVREK_HANDLE_NONE, 0, kind, nullptr, 0, nullptr),
              TOVREK_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(last_error_text(), std::to_string(kind) + " is not a TOVREK_IDENTITY_TEXT this library names");
  }
  // None of the refused calls wrote to the count.
  EXPECT_EQ(count, 7u);
  // Kind 0 is wrong here too, yet the error speaks of the null pointer, so that is tested before
  // the kind.
  EXPECT_EQ(tovrek_call_identity_count(TOVREK_HANDLE_NONE, TOVREK_HANDLE_NONE, 0, nullptr),
            TOVREK_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error_text(), "out_count is null");
  // A good kind reaches the stack handle.
  EXPECT_EQ(tovrek_call_identity_count(TOVREK_HANDLE_NONE, TOVREK_HANDLE_NONE, 15, &count), TOVREK_STATUS_INVALID_HANDLE);

  // One byte more than 4 MiB (4 * 1024 * 1024 = 4194304). The same buffer serves for the refused
  // length and, with its last byte left out, for the largest one accepted.
  static const std::vector<uint8_t> kLargest(4194305, 'x');
  EXPECT_EQ(tovrek_call_stir_certificate(TOVREK_HANDLE_NONE, TOVREK_HANDLE_NONE, kLargest.data(), 4194305, 0),
            TOVREK_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error_text(), "chain is 4194305 bytes, and this ABI takes at most 4194304");
  // A null pointer is refused only together with a length. Null with length zero has a meaning of
  // its own, namely that the host has no certificate to give.
  EXPECT_EQ(tovrek_call_stir_certificate(TOVREK_HANDLE_NONE, TOVREK_HANDLE_NONE, nullptr, 12, 0),
            TOVREK_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error_text(), "chain is null and says it is 12 bytes long");
  // The largest chain and no chain at all both pass to the stack handle.
  EXPECT_EQ(tovrek_call_stir_certificate(TOVREK_HANDLE_NONE, TOVREK_HANDLE_NONE, kLargest.data(), 4194304, 0),
            TOVREK_STATUS_INVALID_HANDLE);
  EXPECT_EQ(tovrek_call_stir_certificate(TOVREK_HANDLE_NONE, TOVREK_HANDLE_NONE, nullptr, 0, 0),
            TOVREK_STATUS_INVALID_HANDLE);
}

// What the host saw of one incoming call while it was offered.
struct OfferedCall {
  // Ties the two stages together: the entry is made when the certificate is asked for and found
  // again by this handle when the call is offered.
  TovrekHandle call = TOVREK_HANDLE_NONE;
  uint32_t waiting_count_status = 0;  // the count while the verification waited
  std::string waiting_error;
  // The answer to a chain given after the request was already settled by the first one.
  uint32_t second_chain_status = 0;
  std::string second_chain_error;
  // Kind k is found at index k - 1, since the kinds start at one.
  std::vector<std::vector<IdentityRead>> kinds;  // by kind 1..15, every entry
  IdentityRead short_reason;                     // kind 7 index 0 with a null buffer
  // A read at index 2 of a list that holds two Diversions.
  IdentityRead past_end;
};

// SIPp places two calls with the same headers and the same signed Identity. The host answers the
// first request for a certificate with the chain and the second with nothing, so whatever differs
// between the calls afterwards comes from the chain alone. Results are collected while the calls
// live and compared once SIPp has ended.
TEST(CallIdentityExports, SippCallersIdentitiesAndTheVerdictOfTheChainTheHostFetched) {
  if (!Sipp::available()) GTEST_SKIP() << "sipp is not installed";
  TOVREK_REQUIRE_STIR_PKI();
  AccountHost host;
  AccountTexts texts;
  (void)called_account(host.stack, "127.0.0.1", host.port(), "127.0.0.1", texts);
  trust_the_root(host.stack, host.now());

  // SIPp sends over UDP from a single socket, to the port where the host's stack listens.
  Sipp sipp(identity_caller_scenario(signed_identity()), tovrek::testing::free_udp_port(),
            {"-t", "u1", "127.0.0.1:" + std::to_string(host.port())});
  ASSERT_TRUE(sipp.started());
  const Bytes chain = StirPki::get().chain();
  std::vector<OfferedCall> offered;
  // Index of the first event not yet handled. It outlives each run of `step`, so no event is acted
  // on twice.
  size_t seen = 0;
  int status = -1;
  auto step = [&] {
    for (; seen < host.events.size(); ++seen) {
      // A copy stays valid even if the exports called below make the event list grow and move.
      const HostEvent e = host.events[seen];
      if (e.kind == TOVREK_EVENT_KIND_CALLER_VERIFICATION &&
          e.verification.stage == TOVREK_VERIFICATION_STAGE_CERTIFICATE_WANTED) {
        OfferedCall o;
        o.call = e.call;
        size_t count = 0;
        // Asked before the chain is handed over, because the identity can't be read while the
        // verification is waiting. The error text is saved at once, before the next export
        // replaces it.
        o.waiting_count_status = tovrek_call_identity_count(host.stack, e.call, 1, &count);
        o.waiting_error = last_error_text();
        // The first call gets the chain, the second nothing at all.
        const bool first = offered.empty();
        EXPECT_EQ(tovrek_call_stir_certificate(host.stack, e.call, first ? chain.data() : nullptr,
                                               first ? chain.size() : 0, host.now()),
                  TOVREK_STATUS_OK)
            << last_error_text();
        // This follows the first answer directly, for both calls. Even the answer "no certificate"
        // uses up the request, so a good chain coming after it is refused and can't change the
        // verdict.
        o.second_chain_status = tovrek_call_stir_certificate(host.stack, e.call, chain.data(), chain.size(), host.now());
        o.second_chain_error = last_error_text();
        offered.push_back(std::move(o));
      }
      // The offer comes after the verdict, so by now the identity can be read. Everything has to
      // be read here, before the hang-up below ends the call.
      if (e.kind == TOVREK_EVENT_KIND_INCOMING_CALL) {
        for (OfferedCall& o : offered) {
          if (o.call != e.call) continue;
          for (uint32_t kind = 1; kind <= 15; ++kind) {
            std::vector<IdentityRead> entries;
            for (size_t i = 0, n = identity_count_of(host.stack, e.call, kind); i < n; ++i)
              entries.push_back(read_text(host.stack, e.call, kind, i));
            o.kinds.push_back(std::move(entries));
          }
          // A null buffer of size zero reports the size needed, and the message is kept for
          // comparison.
          o.short_reason.status = tovrek_call_identity_text(host.stack, e.call, 0, TOVREK_IDENTITY_TEXT_DIVERSION_REASON,
                                                            nullptr, 0, &o.short_reason.needed);
          o.short_reason.text = last_error_text();
          o.past_end.status = tovrek_call_identity_text(host.stack, e.call, 2, TOVREK_IDENTITY_TEXT_DIVERSION_URI,
                                                        nullptr, 0, &o.past_end.needed);
          o.past_end.text = last_error_text();
        }
        // Hanging up a call that was never answered refuses it, which gives SIPp the 486 it waits
        // for before it sends the next INVITE.
        EXPECT_EQ(tovrek_call_hangup(host.stack, e.call, host.now()), TOVREK_STATUS_OK) << last_error_text();
      }
    }
    return sipp.ended(status);
  };
  ASSERT_TRUE(host.run_until(step, std::chrono::seconds(30))) << sipp.output();
  // SIPp exits with 0 only if its scenario went through, so this also checks both refusals from
  // the caller's side.
  EXPECT_EQ(status, 0) << sipp.output();
  ASSERT_EQ(offered.size(), 2u);

  std::vector<HostEvent> verdicts;
  for (const HostEvent& e : host.events_of(TOVREK_EVENT_KIND_CALLER_VERIFICATION)) verdicts.push_back(e);
  // Each call raises two events, the request for a certificate and then the verdict. Indexes 0 and
  // 2 are therefore the requests, and 1 and 3 the verdicts of the first and the second call.
  ASSERT_EQ(verdicts.size(), 4u);
  for (size_t i = 0; i < 4; i += 2) {
    EXPECT_EQ(verdicts[i].verification.stage, TOVREK_VERIFICATION_STAGE_CERTIFICATE_WANTED);
    EXPECT_EQ(verdicts[i].certificate_url, kChainUrl);
    EXPECT_EQ(verdicts[i + 1].verification.stage, TOVREK_VERIFICATION_STAGE_VERDICT);
    EXPECT_EQ(verdicts[i + 1].certificate_url, kChainUrl);
  }
  // The chain verifies; no chain is a certificate that could not be had.
  EXPECT_EQ(verdicts[1].verification.outcome, TOVREK_VERIFICATION_OUTCOME_VALID);
  EXPECT_EQ(verdicts[1].verification.attestation, TOVREK_ATTESTATION_A);
  EXPECT_EQ(verdicts[1].orig, kCallerNumber);
  EXPECT_EQ(verdicts[1].verification.response_code, 0u);
  EXPECT_EQ(verdicts[3].verification.outcome, TOVREK_VERIFICATION_OUTCOME_INVALID);
  EXPECT_EQ(verdicts[3].verification.failure, TOVREK_VERIFICATION_FAILURE_CERTIFICATE_UNAVAILABLE);
  // 436 is the SIP response for Identity information that can't be fetched. It is only reported
  // here: `refused` is 0, and the call is still offered to the host with an invalid verdict.
  EXPECT_EQ(verdicts[3].verification.response_code, 436u);
  EXPECT_EQ(verdicts[3].verification.refused, 0u);
  std::vector<HostEvent> calls = host.events_of(TOVREK_EVENT_KIND_INCOMING_CALL);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].call_verification, TOVREK_VERIFICATION_OUTCOME_VALID);
  EXPECT_EQ(calls[1].call_verification, TOVREK_VERIFICATION_OUTCOME_INVALID);

  // Both calls must give the same texts, since what the headers say doesn't depend on how the
  // verification ended.
  for (const OfferedCall& o : offered) {
    EXPECT_EQ(o.waiting_count_status, TOVREK_STATUS_WRONG_STATE);
    EXPECT_EQ(o.waiting_error,
              "this call has no identity read yet: it is a referral, or its request could not be read");
    EXPECT_EQ(o.second_chain_status, TOVREK_STATUS_STALE_HANDLE);
    EXPECT_EQ(o.second_chain_error, "no such call");
    ASSERT_EQ(o.kinds.size(), 15u);
    auto texts_of = [&](uint32_t kind) {
      std::vector<std::string> out;
      // Each entry is checked for its status and for the size rule before its text is compared, so
      // an entry that failed to read can't pass as an empty one.
      for (const IdentityRead& r : o.kinds[kind - 1]) {
        EXPECT_EQ(r.status, TOVREK_STATUS_OK) << kind;
        EXPECT_EQ(r.needed, r.text.size() + 1) << kind;
        out.push_back(r.text);
      }
      return out;
    };
    using Texts = std::vector<std::string>;
    EXPECT_EQ(texts_of(TOVREK_IDENTITY_TEXT_ASSERTED_URI), Texts{"sip:+15551234567@example.com"});
    // The byte that is not UTF-8 comes out as U+FFFD, and the length counts its three bytes.
    EXPECT_EQ(texts_of(TOVREK_IDENTITY_TEXT_ASSERTED_DISPLAY), Texts{"Caf\xEF\xBF\xBD"});
    // Index 1 is kind 2. "Caf" takes 3 bytes, the replacement character 3 and the closing zero 1,
    // which makes 7.
    EXPECT_EQ(o.kinds[1][0].needed, 7u);
    EXPECT_EQ(texts_of(TOVREK_IDENTITY_TEXT_DIVERSION_URI), (Texts{"sip:desk@example.com", "sip:bob@example.com"}));
    // The Diversion without a display name still has an entry, an empty one. One index therefore
    // names the same Diversion in the lists of URIs, names and reasons.
    EXPECT_EQ(texts_of(TOVREK_IDENTITY_TEXT_DIVERSION_DISPLAY), (Texts{"", "Bob"}));
    EXPECT_EQ(texts_of(TOVREK_IDENTITY_TEXT_DIVERSION_REASON), (Texts{"deflection", "user-busy"}));
    // The INVITEs carry none of these headers, and a missing header counts as zero entries, not as
    // an error.
    EXPECT_TRUE(texts_of(TOVREK_IDENTITY_TEXT_REMOTE_PARTY_URI).empty());
    EXPECT_TRUE(texts_of(TOVREK_IDENTITY_TEXT_HISTORY_URI).empty());
    EXPECT_TRUE(texts_of(TOVREK_IDENTITY_TEXT_ALERT_INFO).empty());
    EXPECT_EQ(texts_of(TOVREK_IDENTITY_TEXT_CERTIFICATE_URL), Texts{kChainUrl});
    // Ten bytes with no buffer: 5, and 11 needed.
    EXPECT_EQ(o.short_reason.status, TOVREK_STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(o.short_reason.needed, 11u);
    EXPECT_EQ(o.short_reason.text, "11 bytes are needed to hold this and 0 were given");
    EXPECT_EQ(o.past_end.status, TOVREK_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(o.past_end.text, "index 2 is past the 2 entries there are");
  }
  // The valid verdict names the number it was signed for; the other has its reason.
  EXPECT_EQ(offered[0].kinds[TOVREK_IDENTITY_TEXT_VERIFIED_ORIG - 1].size(), 1u);
  EXPECT_EQ(offered[0].kinds[TOVREK_IDENTITY_TEXT_VERIFIED_ORIG - 1].at(0).text, kCallerNumber);
  EXPECT_EQ(offered[0].kinds[TOVREK_IDENTITY_TEXT_VERIFIED_ORIGID - 1].at(0).text,
            "123e4567-e89b-12d3-a456-426655440000");
  // Detail and verified number exclude each other here: the valid call has a number and no detail,
  // the invalid one a detail and no number.
  EXPECT_TRUE(offered[0].kinds[TOVREK_IDENTITY_TEXT_VERIFICATION_DETAIL - 1].empty());
  EXPECT_TRUE(offered[1].kinds[TOVREK_IDENTITY_TEXT_VERIFIED_ORIG - 1].empty());
  EXPECT_EQ(offered[1].kinds[TOVREK_IDENTITY_TEXT_VERIFICATION_DETAIL - 1].size(), 1u);
}

// The signing stack and the verifying one on the in-memory wire; the called
// account trusts what the caller's host asserts.
TEST(CallIdentityExports, ACallSignedByAnAccountsKeyVerifiesAtAStackHoldingTheAnchor) {
  TOVREK_REQUIRE_STIR_PKI();
  const SocketAddress called_at = *SocketAddress::parse("198.51.100.2:5060");
  const SocketAddress caller_at = *SocketAddress::parse("198.51.100.1:5060");
  const std::string called_ip = to_string(called_at.ip());
  const std::string caller_ip = to_string(caller_at.ip());
  // The first side of the pair is the called stack and the second the caller. The references below
  // give them names, because everything after this depends on which is which.
  tovrek::testing::StackPair<tovrek::testing::AbiSide> pair({testing::stack_test_config(nullptr, nullptr), called_at},
                                                           {testing::stack_test_config(nullptr, nullptr), caller_at});
  tovrek::testing::AbiSide& called = pair.a;
  tovrek::testing::AbiSide& caller = pair.b;
  AccountTexts texts;
  (void)called_account(called.stack, called_ip, called_at.port(), caller_ip, texts);
  trust_the_root(called.stack, pair.now_ms);
  // Both stacks are given the same wall clock at the same pair time, so signing and verifying go
  // by one time.
  trust_the_root(caller.stack, pair.now_ms);

  // The account configuration points at these bytes, so they have to stay alive until the account
  // has been added.
  const Bytes key = StirPki::get().signer_key_file();
  TovrekAccountConfig c{};
  c.size = sizeof c;
  ACCOUNT_TEXT(texts, c, aor, std::string("sip:+") + kCallerNumber + "@" + caller_ip);
  ACCOUNT_TEXT(texts, c, registrar, "sip:" + caller_ip);
  ACCOUNT_TEXT(texts, c, contact, "sip:caller@" + to_string(caller_at));
  ACCOUNT_TEXT(texts, c, registrar_address, to_string(called_at));
  // The caller's account names the address where its certificate can be found. The called side's
  // host gets the same text back with the request for the certificate.
  ACCOUNT_TEXT(texts, c, stir_certificate_url, kChainUrl);
  c.stir_key = key.data();
  c.stir_key_len = key.size();
  const TovrekHandle account = caller.add_account(c);
  ASSERT_NE(account, TOVREK_HANDLE_NONE);

  const std::string sdp = "v=0\r\no=- 1 1 IN IP4 " + caller_ip + "\r\ns=-\r\nc=IN IP4 " + caller_ip +
                          "\r\nt=0 0\r\nm=audio 40000 RTP/AVP 0\r\n";
  TovrekCallConfig call{};
  call.size = sizeof call;
  ACCOUNT_TEXT(texts, call, target, std::string("sip:") + kCalledNumber + "@" + to_string(called_at));
  // The length is taken from the string itself, so the closing zero byte is not part of the body.
  call.sdp = reinterpret_cast<const uint8_t*>(texts(sdp));
  call.sdp_len = sdp.size();
  ASSERT_NE(caller.place(account, call, pair.now_ms), TOVREK_HANDLE_NONE);

  const Bytes chain = StirPki::get().chain();
  // events_of returns the whole list on each pass, so this index keeps the chain from being handed
  // over again, which would be refused as stale.
  size_t handled = 0;
  ASSERT_TRUE(pair.run_until([&] {
    std::vector<HostEvent> seen = called.events_of(TOVREK_EVENT_KIND_CALLER_VERIFICATION);
    for (; handled < seen.size(); ++handled) {
      if (seen[handled].verification.stage != TOVREK_VERIFICATION_STAGE_CERTIFICATE_WANTED) continue;
      EXPECT_EQ(seen[handled].certificate_url, kChainUrl);
      EXPECT_EQ(tovrek_call_stir_certificate(called.stack, seen[handled].call, chain.data(), chain.size(), pair.now_ms),
                TOVREK_STATUS_OK)
          << last_error_text();
      // The chain came from the host and not over the wire, so the called stack is woken to go on
      // with the waiting call.
      called.wake(pair.now_ms);
    }
    // The offer follows the verdict, so once it is there both verification events have been raised
    // and can be counted.
    return !called.events_of(TOVREK_EVENT_KIND_INCOMING_CALL).empty();
  }, 20000));
  std::vector<HostEvent> verdicts = called.events_of(TOVREK_EVENT_KIND_CALLER_VERIFICATION);
  // One request for the certificate and one verdict, in that order.
  ASSERT_EQ(verdicts.size(), 2u);
  EXPECT_EQ(verdicts[1].verification.outcome, TOVREK_VERIFICATION_OUTCOME_VALID);
  EXPECT_EQ(verdicts[1].orig, kCallerNumber);
  EXPECT_EQ(called.events_of(TOVREK_EVENT_KIND_INCOMING_CALL).at(0).call_verification,
            TOVREK_VERIFICATION_OUTCOME_VALID);
}

TEST(CallIdentityExports, StirAndRecordingToAServerAreClaimed) {
  TovrekCapabilities capabilities{};
  capabilities.size = sizeof capabilities;
  ASSERT_EQ(tovrek_capabilities(&capabilities), TOVREK_STATUS_OK);
  // The flags are tested one at a time, so a failure names the one that is missing.
  for (uint32_t feature : {TOVREK_FEATURE_STIR, TOVREK_FEATURE_RECORDING_SERVER})
    EXPECT_NE(capabilities.features & feature, 0u) << feature;
}

}  // namespace
}  // namespace tovrek::ffi
