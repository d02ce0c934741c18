/*
 * Checks how call and media events become log lines: which target and level each gets, what text
 * is written, and which lines a given log level lets through. One table of signalling events feeds
 * both the direct checks of place and text and the checks through a real log into a KeepingSink,
 * so the two cannot drift apart. Further tests cover the warnings about SDES keys, which depend on
 * a flag held by the caller, and the text set helpers that compare names and options.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tovrek/engine/event_lines.hpp"
#include "tovrek/engine/text_sets.hpp"
#include "tovrek/tests/engine_fixture.hpp"

namespace tovrek::engine {

using session::Codec;
using session::MediaEvent;

namespace {

namespace ev = ua::event;
using testing::drained;
using testing::kept_log;
using testing::KeepingSink;
using testing::any_message;

const Instant kEventLinesNow = Instant::from_millis(1'000);

// Leaves the verification at its defaults; the cases fill in only the parts whose effect on the
// line they test.
ev::CallerVerified verified(ua::CallHandle call) { return ev::CallerVerified{call, std::nullopt, {}, any_message()}; }

ua::Event refused_verification() {
  ev::CallerVerified e = verified(7);
  e.verification.outcome = ua::VerificationOutcome::Invalid;
  e.verification.attestation = identity::Attestation::B;
  e.verification.failure = identity::VerificationFailure{};
  // The refused flag raises the line to warn, and the response supplies the closing "refused 438".
  // The two are set apart, and a later case has the flag without a response.
  e.verification.refused = true;
  e.verification.response = std::pair<uint16_t, std::string>{438, "Invalid Identity Header"};
  return e;
}

// One event with everything expected of its line; the name serves only to identify the case in a
// failure message.
struct LineCase {
  std::string name;
  ua::Event event;
  std::string target;
  uint8_t level;
  std::string text;
};

std::vector<LineCase> line_cases() {
  ev::RegistrationFailed unreachable_contact;
  // Neither status nor retry time is set, so the line leaves out the status and ends in "not
  // retrying".
  unreachable_contact.account = 3;
  unreachable_contact.reason = ua::RegistrationFailure::UnreachableContact;
  ev::RegistrationFailed retrying;
  retrying.account = 4;
  retrying.reason = ua::RegistrationFailure::BadCredentials;
  retrying.status = core::StatusCode(403);
  // Durations are cut to whole seconds, not rounded: 61,900 ms reads as 61 s.
  retrying.retry_in = Duration::from_millis(61'900);
  // The first duration is the registration's lifetime and the second the time to the refresh;
  // 1,800,500 ms is cut to 1800 s.
  ev::Registered registered{2, Duration::from_secs(3600), Duration::from_millis(1'800'500), any_message(), {}};
  ev::CallEnded fork_lost;
  fork_lost.call = 7;
  fork_lost.reason = ua::CallEndReason::ForkLost;
  ev::CallEnded refused;
  refused.call = 8;
  refused.reason = ua::CallEndReason::Refused;
  refused.status = core::StatusCode(486);
  ev::IncomingCall incoming{7, std::nullopt, any_message(), std::nullopt};
  ev::IncomingCall on_account = incoming;
  // Account 0 is a real account and must be printed, so the text has to depend on whether an
  // account is present and not on its being non-zero.
  on_account.account = 0;
  ev::CallerVerified valid = verified(9);
  valid.verification.outcome = ua::VerificationOutcome::Valid;
  valid.verification.attestation = identity::Attestation::A;
  ev::CallerVerified refused_no_response = verified(9);
  refused_no_response.verification.outcome = ua::VerificationOutcome::Absent;
  // Refused but with no response to name: the line is still a warning, yet its text stops after
  // the outcome, as there is no attestation or failure either.
  refused_no_response.verification.refused = true;
  // Taken from the identity code itself, so the expected line follows its wording if that sentence
  // changes.
  const std::string failure_sentence = identity::to_string(identity::VerificationFailure{});

  return {
      {"FailedNotRetrying", unreachable_contact, "registration", kLogWarn,
       "account 3: registration failed, UnreachableContact, not retrying"},
      {"FailedRetrying", retrying, "registration", kLogWarn,
       "account 4: registration failed, BadCredentials, status 403, retrying in 61 s"},
      {"Registered", registered, "registration", kLogInfo, "account 2: registered for 3600 s, refreshing in 1800 s"},
      {"Unregistered", ev::Unregistered{5}, "registration", kLogInfo, "account 5: unregistered"},
      {"Incoming", incoming, "call", kLogInfo, "call 7: incoming"},
      {"IncomingOnAccount", on_account, "call", kLogInfo, "call 7: incoming on account 0"},
      {"Confirmed", ev::CallConfirmed{7, std::nullopt, false}, "call", kLogInfo, "call 7: confirmed"},
      {"EndedForkLost", fork_lost, "call", kLogInfo, "call 7: ended, ForkLost"},
      {"EndedWithStatus", refused, "call", kLogInfo, "call 8: ended, Refused, status 486"},
      {"CallerValid", valid, "identity", kLogInfo, "call 9: caller Valid, attestation A"},
      {"CallerRefused", refused_verification(), "identity", kLogWarn,
       "call 7: caller Invalid, attestation B, " + failure_sentence + ", refused 438"},
      {"CallerRefusedNoResponse", refused_no_response, "identity", kLogWarn, "call 9: caller Absent"},
      {"Refreshing", ev::Refreshing{1}, "signalling", kLogDebug, "Refreshing"},
      {"DtmfReceived", ev::DtmfReceived{7, '5', std::nullopt}, "signalling", kLogDebug, "DtmfReceived"},
      {"Overloaded", ev::Overloaded{3}, "signalling", kLogDebug, "Overloaded"},
  };
}

// Each case is checked twice, first through the functions that give place and text, then as the
// record that reaches the sink, which must carry the same three values.
TEST(EventLines, EachKindHasItsTargetLevelAndText) {
  for (const LineCase& c : line_cases()) {
    SCOPED_TRACE(c.name);
    const LinePlace place = event_line_place(c.event);
    EXPECT_EQ(place.target, c.target);
    EXPECT_EQ(place.level, c.level);
    EXPECT_EQ(event_line_text(c.event), c.text);

    // A fresh sink and log for every case, so that exactly one record is expected each time.
    auto sink = std::make_shared<KeepingSink>();
    auto log = kept_log(sink, kLogTrace);
    log->set_diagnostic_trace(true);
    event_log_line(log.get(), c.event, kEventLinesNow);
    drain_log_records(*log);
    ASSERT_EQ(sink->records.size(), 1u);
    EXPECT_EQ(sink->records[0].message, c.text);
    EXPECT_EQ(sink->records[0].target, c.target);
    EXPECT_EQ(sink->records[0].level, c.level);
  }
}

// Tries the three strictest levels. At off and error nothing may be written; at warn the table
// yields its four warnings, and the stalled media line makes a fifth.
TEST(EventLines, AtWarnOnlyWarnLinesAreWrittenAndBelowWarnNone) {
  for (uint8_t level : {kLogOff, kLogError, kLogWarn}) {
    SCOPED_TRACE(static_cast<int>(level));
    auto sink = std::make_shared<KeepingSink>();
    auto log = kept_log(sink, level);
    std::vector<std::string> expected;
    for (const LineCase& c : line_cases()) {
      event_log_line(log.get(), c.event, kEventLinesNow);
      // The expected list grows in the order the events are logged, so the comparison also checks
      // that order is kept.
      if (level == kLogWarn && c.level == kLogWarn) expected.push_back(c.text);
    }
    media_log_line(log.get(), 7, MediaEvent{MediaEvent::Stalled{Duration::from_secs(2)}}, kEventLinesNow);
    media_log_line(log.get(), 7, MediaEvent{MediaEvent::Resumed{Duration::from_secs(2)}}, kEventLinesNow);
    // Of the two media events only the stall is a warning; the resumption is at info and stays
    // hidden even at warn.
    if (level == kLogWarn) expected.push_back("call 7: inbound audio stopped arriving");
    log->set_diagnostic_trace(true);
    EXPECT_EQ(drained(*log, *sink), expected);
  }
}

// A null log is allowed and simply means no logging, so callers need not test for one.
TEST(EventLines, NoLogWritesNothing) { event_log_line(nullptr, ua::Event{ev::Refreshing{1}}, kEventLinesNow); }

// Started, Stalled, Resumed and Ended have sentences of their own; other kinds fall back to the
// bare kind name at debug level. A new kind given its own sentence needs a row here and perhaps a
// new count below.
TEST(MediaLines, TheFourOwnTextsAndTheKindNameForTheRest) {
  session::StreamStatistics stats;
  // The codec is written as encoding name and clock rate, here L16/16000, and not as the
  // enumerator's name.
  stats.codec = Codec::L16Wideband;
  stats.packets_sent = 1500;
  stats.quality.received = 1490;
  stats.quality.lost = 10;
  const std::vector<std::pair<MediaEvent, std::pair<uint8_t, std::string>>> cases{
      {MediaEvent{MediaEvent::Started{Codec::Pcmu, session::Direction::SendRecv}}, {kLogInfo, "call 7: media started"}},
      {MediaEvent{MediaEvent::Stalled{}}, {kLogWarn, "call 7: inbound audio stopped arriving"}},
      {MediaEvent{MediaEvent::Resumed{}}, {kLogInfo, "call 7: inbound audio resumed"}},
      {MediaEvent{MediaEvent::Ended{stats}}, {kLogInfo, "call 7: media ended, L16/16000, sent 1500, received 1490, lost 10"}},
      {MediaEvent{MediaEvent::Changed{Codec::Opus, session::Direction::SendOnly}}, {kLogDebug, "call 7: Changed"}},
      {MediaEvent{MediaEvent::DigitReceived{U'5', 5, std::nullopt, session::DigitSource::Info}},
       {kLogDebug, "call 7: DigitReceived"}},
      {MediaEvent{MediaEvent::Unjoined{}}, {kLogDebug, "call 7: Unjoined"}},
  };
  for (const auto& [event, expected] : cases) {
    EXPECT_EQ(media_line_place(event).target, "media");
    EXPECT_EQ(media_line_place(event).level, expected.first) << expected.second;
    EXPECT_EQ(media_line_text(7, event), expected.second);
  }

  // At info the kind-name lines stay out.
  auto sink = std::make_shared<KeepingSink>();
  auto log = kept_log(sink, kLogInfo);
  for (const auto& [event, expected] : cases) media_log_line(log.get(), 7, event, kEventLinesNow);
  // Three info lines and one warning pass, while the three debug lines do not.
  EXPECT_EQ(drained(*log, *sink).size(), 4u);
}

// The flag belongs to the caller, one for each call, and is set the first time the warning is due
// whether or not the log level lets it out.
TEST(SdesWarning, GivenOncePerCallEvenWhenTheLevelHidItFirst) {
  auto sink = std::make_shared<KeepingSink>();
  auto log = kept_log(sink, kLogError);
  bool warned = false;
  warn_sdes_in_clear(log.get(), warned, 7, kEventLinesNow);
  EXPECT_TRUE(warned);
  // Lowers the threshold so that a warning would now be written; the second call still adds
  // nothing, because the flag is already set.
  log->set_sink(sink, kLogWarn);
  warn_sdes_in_clear(log.get(), warned, 7, kEventLinesNow);
  EXPECT_TRUE(drained(*log, *sink).empty());

  // A separate flag stands for another call, which gets its own warning. Two calls with it leave
  // one line, and the earlier call adds none.
  bool other = false;
  warn_sdes_in_clear(log.get(), other, 8, kEventLinesNow);
  warn_sdes_in_clear(log.get(), other, 8, kEventLinesNow);
  EXPECT_EQ(drained(*log, *sink),
            std::vector<std::string>{"call 8: its SDES keys travel in signalling that is not encrypted, readable on "
                                     "every hop that carries it (RFC 4568 8.3)"});
}

TEST(SdesWarning, ForkRekeyAndRecordingLines) {
  auto sink = std::make_shared<KeepingSink>();
  auto log = kept_log(sink, kLogInfo);
  // Without a reason the re-offer is reported as going out; with one, as in the next call, the
  // line says that it did not go and ends with that reason.
  note_fork_rekey(log.get(), 7, std::nullopt, kEventLinesNow);
  note_fork_rekey(log.get(), 7, std::string("no such call"), kEventLinesNow);
  // The recording's number comes before the call's, so 12 and 7 read as "recording 12 of call 7".
  warn_recording_sdes_in_clear(log.get(), 12, 7, kEventLinesNow);
  EXPECT_EQ(drained(*log, *sink),
            (std::vector<std::string>{
                "call 7: its INVITE forked; offering the branch that answered a key of its own (RFC 4568 7.3)",
                "call 7: its INVITE forked, and the re-offer with a key of its own did not go: no such call",
                "recording 12 of call 7: its SDES keys travel in signalling that is not encrypted, readable on every "
                "hop that carries it (RFC 4568 8.3)"}));
}

// The function answers the negative question, so false means that the name is an ICE attribute.
TEST(TextSets, IceAttributeNamesCompareByteForByte) {
  for (std::string_view name : {"candidate", "ice-ufrag", "ice-pwd", "ice-options", "ice-mismatch",
                                "remote-candidates", "end-of-candidates"})
    EXPECT_FALSE(is_not_ice_attribute(name)) << name;
  // Upper case, a missing final s and the empty name all count as other attributes, since there is
  // no folding or prefix matching.
  for (std::string_view name : {"CANDIDATE", "remote-candidate", "rtpmap", ""})
    EXPECT_TRUE(is_not_ice_attribute(name)) << name;
}

TEST(TextSets, NormalisedSetsAreLowerCaseSortedAndWithoutRepeats) {
  // Lowering gives b, a, b; sorting gives a, b, b; dropping the repeat leaves a, b. Lowering has
  // to come first, or "B" and "b" would both remain.
  EXPECT_EQ(normalise_text_set({"B", "a", "b"}), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(normalise_text_set({}), std::vector<std::string>{});
  EXPECT_EQ(normalise_text_set({"Trickle"}), std::vector<std::string>{"trickle"});
  // Both sides reduce to ice2, trickle, so order, case and repeats make no difference.
  EXPECT_TRUE(same_text_set({"trickle", "ICE2"}, {"ice2", "Trickle", "TRICKLE"}));
  // A subset is not enough: the sets must hold the same names in full.
  EXPECT_FALSE(same_text_set({"trickle"}, {"trickle", "ice2"}));
}

}  // namespace
}  // namespace tovrek::engine
