// What an incoming INVITE's header fields say about the caller and about
// how the call wants to be alerted and answered.
#include <gtest/gtest.h>

#include <string>

#include "tovrek-ua/call/caller_identity.hpp"

namespace tovrek::ua {
namespace {

// Puts `extra` between CSeq and Content-Length as raw text, so each field passed in has to end in
// its own CRLF; without it the field would run into Content-Length. The parse result is
// dereferenced unchecked, so callers pass only text that parses as a message.
core::RawMessage invite_with(std::string_view extra, std::string_view from = "<sip:caller@example.com>;tag=1") {
  std::string m = "INVITE sip:bob@example.com SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.1;branch=z9hG4bK1\r\n"
                  "From: " + std::string(from) + "\r\nTo: <sip:bob@example.com>\r\nCall-ID: id-1\r\n"
                  "CSeq: 1 INVITE\r\n" + std::string(extra) + "Content-Length: 0\r\n\r\n";
  return *core::RawMessage::from_bytes(Bytes(m.begin(), m.end()));
}

// Reads the built INVITE as if it came from a peer that is trusted or not. A failed read is
// recorded with EXPECT, since ASSERT cannot be used in a function that returns a value, and the
// empty identity then lets the test run on.
CallIdentity read(std::string_view extra, bool trusted = true, std::string_view from = "<sip:caller@example.com>;tag=1") {
  std::optional<CallIdentity> identity = read_caller_identity(invite_with(extra, from), trusted);
  EXPECT_TRUE(identity);
  return identity.value_or(CallIdentity{});
}

std::string bytes_text(const Bytes& b) { return std::string(b.begin(), b.end()); }

TEST(CallerIdentity, FromToAndCallIdAreRequiredOnce) {
  // The builder already writes one From, so this makes two, and the whole read yields nothing
  // rather than picking one of them.
  EXPECT_FALSE(read_caller_identity(invite_with("From: <sip:other@example.com>;tag=2\r\n"), true));
  // On the wire the display name is a quoted string with escaped quotes inside. The reader strips
  // the outer quotes and undoes the backslashes, which leaves Caller "One".
  CallIdentity id = read({}, true, "\"Caller \\\"One\\\"\" <sip:caller@example.com>;tag=1");
  EXPECT_EQ(bytes_text(id.from_uri), "sip:caller@example.com");
  EXPECT_EQ(bytes_text(id.from_display), "Caller \"One\"");
  EXPECT_EQ(bytes_text(id.to_uri), "sip:bob@example.com");
  EXPECT_EQ(bytes_text(id.call_id), "id-1");
}

TEST(CallerIdentity, AssertedIdentitiesAndVerstatOnlyFromATrustedPeer) {
  // The verstat parameter sits in the user part, before the @, and not among the URI's own
  // parameters. The same text is read twice below, so the trust flag alone accounts for the
  // differences.
  const std::string extra =
      "P-Asserted-Identity: \"Boss\" <sip:+15551234567;verstat=TN-Validation-Passed@example.com;user=phone>\r\n"
      "Diversion: <sip:bob@example.com>;reason=user-busy;counter=300\r\n";
  CallIdentity trusted = read(extra, true);
  ASSERT_EQ(trusted.caller.asserted.size(), 1u);
  EXPECT_EQ(bytes_text(trusted.caller.asserted[0].display), "Boss");
  ASSERT_TRUE(trusted.caller.verstat);
  EXPECT_EQ(trusted.caller.verstat->kind, VerificationStatus::Kind::Passed);
  ASSERT_TRUE(trusted.caller.reported_party());

  CallIdentity untrusted = read(extra, false);
  EXPECT_FALSE(untrusted.caller.trusted);
  EXPECT_TRUE(untrusted.caller.asserted.empty());
  EXPECT_FALSE(untrusted.caller.verstat);
  EXPECT_FALSE(untrusted.caller.reported_party());
  // Diversion is kept even from an untrusted peer. A counter that cannot be stored empties only
  // that member: the entry and its reason remain.
  ASSERT_EQ(untrusted.caller.diversions.size(), 1u);
  EXPECT_FALSE(untrusted.caller.diversions[0].counter);  // 300 does not fit
  EXPECT_EQ(untrusted.caller.diversions[0].reason, "user-busy");
}

TEST(CallerIdentity, VerstatFallsBackToTheFromAndReadsUnknownValuesAsWritten) {
  // The asserted identity is present but has no verstat, so the one in the From counts. Its
  // lower-case spelling matches as well as the mixed-case one above.
  CallIdentity id = read("P-Asserted-Identity: <sip:a@example.com>\r\n", true,
                         "<tel:+15551234567;verstat=tn-validation-passed>;tag=1");
  ASSERT_TRUE(id.caller.verstat);
  EXPECT_EQ(id.caller.verstat->kind, VerificationStatus::Kind::Passed);
  // The value ends at the next semicolon, so x=1 is not part of it. An unknown value is kept in
  // `other` with its letters as sent.
  CallIdentity other = read({}, true, "<sip:+1555;verstat=Odd;x=1@example.com>;tag=1");
  ASSERT_TRUE(other.caller.verstat);
  EXPECT_EQ(other.caller.verstat->other, "Odd");
  EXPECT_FALSE(read({}, true).caller.verstat);
}

TEST(CallerIdentity, PrivacyTokensAccumulateCaseInsensitively) {
  // Tokens are split at semicolons and at commas, and both fields add to one set of flags: id and
  // critical from the first, user and header from the second.
  Privacy p = read("Privacy: id;CRITICAL\r\nPrivacy: user, header\r\n").caller.privacy;
  EXPECT_TRUE(p.id && p.critical && p.user && p.header);
  EXPECT_FALSE(p.session || p.none);
  // An unknown token sets no flag, and the call is still read.
  Privacy unknown = read("Privacy: secret\r\n").caller.privacy;
  EXPECT_FALSE(unknown.id || unknown.user || unknown.header || unknown.session || unknown.critical || unknown.none);
}

TEST(CallerIdentity, DiversionAndHistoryEntries) {
  // The counter takes a leading plus, so +3 is 3, and a screen value other than a known one reads
  // as not screened. The escaped part of the second history URI decodes to
  // SIP;cause=486;text="Busy", which is where the entry's reason comes from.
  CallIdentity id = read(
      "Diversion: <sip:a@example.com>;counter=+3;screen=maybe;privacy=full\r\n"
      "History-Info: <sip:lost@example.com>\r\n"
      "History-Info: <sip:bob@example.com;cause=486?Reason=SIP%3Bcause%3D486%3Btext%3D%22Busy%22>;index=1.1;rc=1\r\n");
  ASSERT_EQ(id.caller.diversions.size(), 1u);
  EXPECT_EQ(id.caller.diversions[0].counter, 3);
  EXPECT_FALSE(id.caller.diversions[0].screened);
  EXPECT_EQ(id.caller.diversions[0].privacy, "full");
  ASSERT_EQ(id.caller.history.size(), 1u);  // the one without index is no entry
  const HistoryEntry& h = id.caller.history[0];
  EXPECT_EQ(h.index, "1.1");
  EXPECT_EQ(h.cause, 486);
  EXPECT_EQ(h.reason, Reason::sip(486, "Busy"));
  ASSERT_TRUE(h.target);
  // The kind comes from the parameter's name, here rc, and the second half is its value, the index
  // 1 that this entry was changed from.
  EXPECT_EQ(h.target->first, HistoryTargetKind::Changed);
  EXPECT_EQ(h.target->second, "1");
}

// Field names match in any case, and however many other fields come first.
TEST(CallerIdentity, FieldsAreFoundInAnyCaseBehindManyOthers) {
  std::string others;
  for (int i = 0; i < 20; ++i) others += "X-Filler-" + std::to_string(i) + ": " + std::to_string(i) + "\r\n";
  // The same fields are read once with nothing before them and once behind twenty fillers; the
  // size printed on failure tells which run it was.
  for (const std::string& before : {std::string(), others}) {
    CallIdentity id = read(before +
                           "p-asserted-identity: <sip:boss@example.com>\r\nPRIVACY: id\r\n"
                           "diversion: <sip:a@example.com>;reason=no-answer\r\nhistory-info: <sip:b@example.com>;index=1\r\n"
                           "answer-mode: Auto\r\nALERT-INFO: <urn:alert:source:internal>\r\n"
                           "call-info: <http://example.com/x>;answer-after=3\r\n");
    ASSERT_EQ(id.caller.asserted.size(), 1u) << before.size();
    EXPECT_TRUE(id.caller.privacy.id);
    EXPECT_EQ(id.caller.diversions.size(), 1u);
    EXPECT_EQ(id.caller.history.size(), 1u);
    ASSERT_TRUE(id.answering.answer_mode);
    EXPECT_EQ(id.answering.answer_mode->mode.kind, AnswerMode::Kind::Auto);
    // Auto asks for an answer at once and Call-Info for one after 3 seconds; the smaller delay,
    // zero, wins.
    EXPECT_EQ(id.answering.answer_after, Duration());
    EXPECT_EQ(id.answering.source, Scope::Internal);
    EXPECT_EQ(id.answering.alert_info.size(), 1u);
  }
}

TEST(CallerIdentity, RemotePartyIdWithoutPartyIsTheCaller) {
  CallIdentity id = read("Remote-Party-ID: \"Rp\" <sip:rp@example.com>;screen=yes;privacy=off\r\n");
  ASSERT_EQ(id.caller.remote_party.size(), 1u);
  // With no party parameter the entry counts as the calling side. As no P-Asserted-Identity is
  // sent, it also becomes the reported party.
  EXPECT_TRUE(id.caller.remote_party[0].calling);
  EXPECT_TRUE(id.caller.remote_party[0].screened);
  ASSERT_TRUE(id.caller.reported_party());
  EXPECT_EQ(bytes_text(id.caller.reported_party()->uri), "sip:rp@example.com");
}

TEST(CallerIdentity, AnswerAfterIsTheSmallestDelayAnyHintNames) {
  struct Case {
    std::string_view extra;
    std::optional<uint64_t> seconds;
  };
  // Each row gives the fields sent and the delay expected from them. Auto counts as 0, so it beats
  // 5 in the second row, and 4 beats 7 in the sixth. An autoanswer hint whose delay is absent or
  // unreadable also counts as 0, while Manual gives no delay at all.
  const Case cases[] = {
      {"Answer-Mode: Auto\r\n", 0},
      {"Answer-Mode: Auto\r\nCall-Info: <http://x>;answer-after=5\r\n", 0},
      {"Call-Info: <http://x>;purpose=info;answer-after=5\r\n", 5},
      {"Alert-Info: <http://x>;info=alert-autoanswer\r\n", 0},
      {"Alert-Info: <http://x>;info=alert-autoanswer;delay=soon\r\n", 0},
      {"Alert-Info: <http://x>;info=alert-autoanswer;delay=4\r\nCall-Info: <http://y>;answer-after=7\r\n", 4},
      {"Answer-Mode: Manual\r\n", std::nullopt},
  };
  for (const Case& c : cases) {
    Answering a = read(c.extra).answering;
    // The test is whether a number is present, not whether it is nonzero: a row with 0 expects a
    // zero Duration, and only nullopt expects none.
    const std::optional<Duration> expected =
        c.seconds ? std::optional(Duration::from_secs(*c.seconds)) : std::nullopt;
    EXPECT_EQ(a.answer_after, expected) << c.extra;
  }
  Answering modes = read("Answer-Mode: Auto;require\r\nPriv-Answer-Mode: Fancy\r\n").answering;
  ASSERT_TRUE(modes.answer_mode && modes.priv_answer_mode);
  EXPECT_TRUE(modes.answer_mode->required);
  EXPECT_EQ(modes.priv_answer_mode->mode.kind, AnswerMode::Kind::Other);
  EXPECT_EQ(modes.priv_answer_mode->mode.other, "Fancy");
}

TEST(CallerIdentity, AlertInfoSourceIsSetOnceAndUrisKeepTheirLetters) {
  // The two entries disagree: the URN says external, the second entry's info says internal. The
  // first one found stays, although the second still adds its URI and its name. The URN is matched
  // in any case but stored as sent.
  Answering a = read("Alert-Info: <URN:ALERT:SOURCE:EXTERNAL>, <http://r>;info=alert-internal\r\n").answering;
  EXPECT_EQ(a.source, Scope::External);
  ASSERT_EQ(a.alert_info.size(), 2u);
  EXPECT_EQ(bytes_text(a.alert_info[0]), "URN:ALERT:SOURCE:EXTERNAL");
  EXPECT_EQ(a.alert_names, std::vector<std::string>{"alert-internal"});

  // An entry without a URI still gives a source and a name, but adds nothing to alert_info.
  Answering bare = read("Alert-Info: ;info=external;delay=2\r\n").answering;
  EXPECT_EQ(bare.source, Scope::External);
  EXPECT_TRUE(bare.alert_info.empty());
  EXPECT_EQ(bare.alert_names, std::vector<std::string>{"external"});
}

}  // namespace
}  // namespace tovrek::ua
