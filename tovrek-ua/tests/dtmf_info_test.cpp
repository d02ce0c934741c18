// DTMF by INFO in a received, confirmed call whose far end the test plays:
// keys sent one INFO at a time in either body form, the refusals before
// anything is queued, the outcomes that stop the rest, and the INFOs read
// from the far end.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "pump_fixture.hpp"
#include "testing/agent_internals.hpp"
#include "tovrek-ua/call/call_commands.hpp"
#include "tovrek-ua/call/call_records.hpp"
#include "tovrek-ua/call/call_usage.hpp"

namespace tovrek::ua::testing {
namespace {

// Offers payload type 0 as the only audio format, with no telephone-event line. The c= address is
// the host of the fixture's peer.
const std::string kDtmfOffer =
    "v=0\r\no=- 1 1 IN IP4 127.0.0.9\r\ns=-\r\nc=IN IP4 127.0.0.9\r\nt=0 0\r\nm=audio 4000 RTP/AVP 0\r\n";
// Passed to answer() as raw bytes. The port and o= line differ from the offer's, so the two
// descriptions cannot be mistaken for each other.
const std::string kDtmfAnswer =
    "v=0\r\no=- 2 2 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 5000 RTP/AVP 0\r\n";

// The caller is on loopback, where this end's contact reaches it.
struct DtmfCall : PumpTest {
  // Source address of each datagram the fixture feeds in, both for the far end's requests and for
  // its replies to INFOs.
  const SocketAddress peer = sa("127.0.0.9:5080");
  CallHandle call = 0;
  // Tag this end put in the To of its response to the INVITE. Later far-end requests must carry it
  // to match the dialog.
  std::string local_tag;

  // Brings the call to Confirmed by playing INVITE, answer and ACK, then drains the events so that
  // each test reads only its own. A fatal assertion here makes gtest skip the test body, so no
  // test runs on a half-built call.
  void SetUp() override {
    PumpTest::SetUp();
    (void)a.add_account(
        AccountConfig(*core::Uri::parse("sip:agent@127.0.0.1"), *core::Uri::parse("sip:agent@127.0.0.1:5060")));
    from_peer(request("INVITE", "sip:agent@127.0.0.1", "dtmf", "Content-Type: application/sdp\r\n", kDtmfOffer));
    std::vector<event::IncomingCall> in = all_of<event::IncomingCall>(events());
    ASSERT_EQ(in.size(), 1u);
    // The handle exists only once the agent reports the incoming call, so the event has to be read
    // before any call command can be issued.
    call = in[0].call;
    auto answered =
        a.call_commands().answer(call, std::make_shared<const Bytes>(kDtmfAnswer.begin(), kDtmfAnswer.end()), kStart);
    ASSERT_TRUE(answered) << to_string(answered.error());
    std::vector<std::string> out = answers();
    ASSERT_EQ(out.size(), 1u);
    const std::string to = *field(out[0], "To");
    // Skips the five characters of ";tag=" and takes everything to the end of the header, so the
    // tag has to be the last parameter of To.
    local_tag = to.substr(to.find(";tag=") + 5);
    // The ACK repeats the INVITE's CSeq number, 1, and adds the tag just learned. The check after
    // it shows that the call is confirmed at this point.
    from_peer(request("ACK", "sip:agent@127.0.0.1:5060", "dtmf", {}, {}, 1, local_tag));
    ASSERT_EQ(a.call_commands().call_state(call), static_cast<uint8_t>(CallState::Confirmed));
    (void)events();
  }
  void from_peer(const std::string& text) { datagram(text, kStart, peer); }
  // Keeps only messages whose first line starts with "INFO " and discards the others taken from
  // sent(), so a test that also needs another request must read it before calling this.
  std::vector<std::string> infos() {
    std::vector<std::string> out;
    for (std::string& m : sent())
      if (m.starts_with("INFO ")) out.push_back(std::move(m));
    return out;
  }
  // The one INFO sent now.
  std::string only_info() {
    // Uses EXPECT because ASSERT cannot be used in a function that returns a value. With nothing
    // sent, the empty string avoids indexing an empty vector, and the failure is already recorded.
    std::vector<std::string> out = infos();
    EXPECT_EQ(out.size(), 1u);
    return out.empty() ? std::string() : out[0];
  }
  // Builds the response from the INFO itself so that it matches that transaction, delivers it, and
  // returns the DtmfSent events. Other events raised by then are read and dropped.
  std::vector<event::DtmfSent> answer_info(const std::string& info, std::string_view status, Instant now = kStart) {
    datagram(reply(info, status), now, peer);
    return all_of<event::DtmfSent>(events());
  }
  // A request of the far end in the call's dialog.
  std::string far_info(std::string_view extra, std::string_view body, uint32_t cseq = 2) {
    // CSeq 2 follows the INVITE's 1. A second far-end request in the same test needs a higher
    // number passed in.
    return request("INFO", "sip:agent@127.0.0.1:5060", "dtmf", extra, body, cseq, local_tag);
  }
};

// The blank line ending the headers is four bytes, so a message ending in "\r\n\r\nA" gives "A".
std::string dtmf_body_of(const std::string& message) { return message.substr(message.find("\r\n\r\n") + 4); }

// One row of keys and what each should produce. bodies and digits run in parallel, one entry per
// key, and the test indexes both with the same counter.
struct SendCase {
  std::string_view name;
  std::string_view keys;
  // True sends the bare key as application/dtmf; false sends Signal and Duration lines as
  // application/dtmf-relay.
  bool plain;
  // Zero asks for the default, which appears as 100 in a relay body. A plain body has no place for
  // it, so 40 there leaves the body as "D".
  uint32_t duration_ms;
  std::string_view type;
  std::vector<std::string> bodies;
  // Keys as the event reports them, in upper case: "1a#" comes back as '1', 'A', '#'.
  std::vector<char> digits;
};
// gtest finds this by argument-dependent lookup and prints the row's name in place of its raw
// bytes.
void PrintTo(const SendCase& c, std::ostream* os) { *os << c.name; }

class DtmfSending : public DtmfCall, public ::testing::WithParamInterface<SendCase> {};

// For "1a#" the first pass sees only the INFO for 1, and its 200 releases the one for A. Because
// only_info() demands exactly one message each time, a key sent early would fail the pass before
// it.
TEST_P(DtmfSending, EachKeyGoesOnlyAfterThePreviousOnes2xx) {
  const SendCase& c = GetParam();
  ASSERT_TRUE(a.call_commands().send_dtmf(call, c.keys, c.plain, c.duration_ms, kStart));
  for (size_t i = 0; i < c.bodies.size(); ++i) {
    SCOPED_TRACE(i);
    std::string info = only_info();
    EXPECT_EQ(field(info, "Content-Type"), std::string(c.type));
    EXPECT_EQ(dtmf_body_of(info), c.bodies[i]);
    std::vector<event::DtmfSent> done = answer_info(info, "200 OK");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].call, call);
    EXPECT_EQ(done[0].digit, c.digits[i]);
    EXPECT_EQ(done[0].status, core::StatusCode(200));
  }
  // After the last 200 the call's entry must be gone from the table, not merely left empty.
  EXPECT_TRUE(infos().empty());
  EXPECT_FALSE(AgentInternals::calls(a).tables().dtmf_queues.contains(call));
}

// The relay rows cover the default duration and the upper limit of 10000 ms. The name function
// turns each row's name into part of the test name, so names must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Forms, DtmfSending,
    ::testing::Values(
        SendCase{"RelayAtTheDefaultDuration", "1a#", false, 0, "application/dtmf-relay",
                 {"Signal=1\r\nDuration=100\r\n", "Signal=A\r\nDuration=100\r\n", "Signal=#\r\nDuration=100\r\n"},
                 {'1', 'A', '#'}},
        SendCase{"RelayAtTheLongestDuration", "*", false, 10000, "application/dtmf-relay",
                 {"Signal=*\r\nDuration=10000\r\n"}, {'*'}},
        SendCase{"Plain", "A", true, 0, "application/dtmf", {"A"}, {'A'}},
        SendCase{"PlainUpperCasesEveryLetter", "d0", true, 40, "application/dtmf", {"D", "0"}, {'D', '0'}}),
    [](const auto& info) { return std::string(info.param.name); });

struct DtmfRefusalCase {
  std::string_view name;
  // An owning string, since one row builds its 65 keys at run time and a view of that temporary
  // would dangle.
  std::string keys;
  uint32_t duration_ms;
  std::string_view text;
};
void PrintTo(const DtmfRefusalCase& c, std::ostream* os) { *os << c.name; }

class DtmfRefusals : public DtmfCall, public ::testing::WithParamInterface<DtmfRefusalCase> {};

// The keys are checked as a whole before anything leaves: "12e" starts with two valid keys, yet
// neither an INFO nor a queue entry may appear.
TEST_P(DtmfRefusals, NothingIsQueuedOrSent) {
  const DtmfRefusalCase& c = GetParam();
  auto sent = a.call_commands().send_dtmf(call, c.keys, false, c.duration_ms, kStart);
  ASSERT_FALSE(sent);
  EXPECT_TRUE(sent.error().get<error::InvalidDtmf>());
  EXPECT_EQ(to_string(sent.error()), c.text);
  EXPECT_TRUE(infos().empty());
  EXPECT_FALSE(AgentInternals::calls(a).tables().dtmf_queues.contains(call));
}

// Also the answer for an empty string and for too many keys, not only for a character outside the
// keypad.
constexpr std::string_view kUnknownDigit = "cannot send that digit: not one of the sixteen keys a keypad has";

// 39 and 10001 sit just outside the accepted 40 to 10000 ms, while 0 passes because it means the
// default. The byte escapes give a two-byte and a three-byte UTF-8 character and then 0xFF, which
// never occurs in valid UTF-8.
INSTANTIATE_TEST_SUITE_P(
    Checks, DtmfRefusals,
    ::testing::Values(
        DtmfRefusalCase{"ShorterThanEquipmentRecognises", "1", 39,
                    "cannot send that digit: a tone of 39 ms is shorter than the 40 ms equipment recognises"},
        DtmfRefusalCase{"LongerThanAnyKeyIsHeld", "1", 10001,
                    "cannot send that digit: a tone of 10001 ms is longer than any key is held"},
        // The duration is checked first.
        DtmfRefusalCase{"DurationBeforeKeys", "x", 39,
                    "cannot send that digit: a tone of 39 ms is shorter than the 40 ms equipment recognises"},
        DtmfRefusalCase{"Empty", "", 0, kUnknownDigit},
        DtmfRefusalCase{"SixtyFiveKeys", std::string(65, '5'), 0, kUnknownDigit},
        DtmfRefusalCase{"ALetterPastD", "12e", 0, kUnknownDigit},
        DtmfRefusalCase{"LatinOneLetter", "1\xC3\xA9", 0, kUnknownDigit},
        DtmfRefusalCase{"AboveLatinOne", "1\xE2\x82\xAC", 0, kUnknownDigit},
        DtmfRefusalCase{"NotUtf8", "1\xFF", 0, kUnknownDigit}),
    [](const auto& info) { return std::string(info.param.name); });

// The limit counts the key awaiting its answer as well as those waiting. Of 64 keys one goes out
// at once and 63 stay; the 486 then empties the queue for the second half.
TEST_F(DtmfCall, SixtyFourKeysAtMostIncludingTheOneInFlight) {
  ASSERT_TRUE(a.call_commands().send_dtmf(call, std::string(64, '1'), false, 0, kStart));
  std::string first = only_info();
  ASSERT_EQ(AgentInternals::calls(a).tables().dtmf_queues.at(call).size(), 63u);
  ASSERT_EQ(answer_info(first, "486 Busy Here").size(), 1u);

  ASSERT_TRUE(a.call_commands().send_dtmf(call, std::string(11, '2'), false, 0, kStart));
  first = only_info();
  // One key in flight, 10 waiting and 54 more would make 65. The whole string is refused and the
  // queue stays at 10, with no partial fill; 53 more makes exactly 64.
  EXPECT_FALSE(a.call_commands().send_dtmf(call, std::string(54, '3'), false, 0, kStart));
  EXPECT_EQ(AgentInternals::calls(a).tables().dtmf_queues.at(call).size(), 10u);
  EXPECT_TRUE(a.call_commands().send_dtmf(call, std::string(53, '3'), false, 0, kStart));
  EXPECT_EQ(AgentInternals::calls(a).tables().dtmf_queues.at(call).size(), 63u);
  EXPECT_TRUE(infos().empty());
  EXPECT_FALSE(a.call_commands().send_dtmf(call, "4", false, 0, kStart));
}

// A final response outside 2xx ends the run: keys 2 to 5 are dropped without events of their own,
// so only '1' is reported.
TEST_F(DtmfCall, AFailureToTheFirstOfFiveReportsItAndSendsNothingMore) {
  ASSERT_TRUE(a.call_commands().send_dtmf(call, "12345", false, 0, kStart));
  std::vector<event::DtmfSent> done = answer_info(only_info(), "486 Busy Here");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].digit, '1');
  EXPECT_EQ(done[0].status, core::StatusCode(486));
  EXPECT_TRUE(infos().empty());
  EXPECT_FALSE(AgentInternals::calls(a).tables().dtmf_queues.contains(call));
  // The call can send again.
  ASSERT_TRUE(a.call_commands().send_dtmf(call, "9", false, 0, kStart));
  EXPECT_NE(only_info().find("Signal=9"), std::string::npos);
}

// The 408 is made by this end, as no response ever arrives. The plain form is used so that a body
// is just the key and can be compared whole.
TEST_F(DtmfCall, AnInfoThatTimesOutReports408AndDropsTheRest) {
  ASSERT_TRUE(a.call_commands().send_dtmf(call, "123", true, 0, kStart));
  (void)only_info();
  std::vector<event::DtmfSent> done;
  // Nobody answers: the retransmissions run out on the virtual clock.
  for (int step = 1; step <= 600 && done.empty(); ++step) {
    // Advances one virtual second at a time and stops at the first report; 600 is only a ceiling
    // that keeps a missing timeout from looping forever.
    a.handle_timeout(kStart + Duration::from_secs(step));
    done = all_of<event::DtmfSent>(events());
  }
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].digit, '1');
  EXPECT_EQ(done[0].status, core::StatusCode(408));
  for (const std::string& m : infos()) EXPECT_EQ(dtmf_body_of(m), "1");  // its retransmissions only
  EXPECT_FALSE(AgentInternals::calls(a).tables().dtmf_queues.contains(call));
}

// The queue goes at hangup, before the INFO is answered. The late 200 still yields the report for
// '1', but must not release '2'.
TEST_F(DtmfCall, HangingUpDropsTheQueueButTheInfoInFlightStillReports) {
  ASSERT_TRUE(a.call_commands().send_dtmf(call, "12", false, 0, kStart));
  std::string info = only_info();
  ASSERT_TRUE(a.call_commands().hangup(call, kStart));
  EXPECT_FALSE(AgentInternals::calls(a).tables().dtmf_queues.contains(call));
  std::vector<event::DtmfSent> done = answer_info(info, "200 OK");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].digit, '1');
  EXPECT_TRUE(infos().empty());
}

TEST_F(DtmfCall, AnUnknownCallIsRefused) {
  // The fixture holds a single call, so the next number names none. The refusal must not leave a
  // queue entry behind for that handle either.
  auto sent = a.call_commands().send_dtmf(call + 1, "1", false, 0, kStart);
  ASSERT_FALSE(sent);
  EXPECT_TRUE(sent.error().get<error::NoSuchCall>());
  EXPECT_TRUE(AgentInternals::calls(a).tables().dtmf_queues.empty());
}

// One INFO from the far end with the expected answer. An unset digit means no event is expected,
// which can go with a 200 as well as with a refusal.
struct ReceiveCase {
  std::string_view name;
  std::string_view type;  // empty: no Content-Type
  std::string body;
  std::string_view status;
  std::optional<char> digit;
  // Unset when the body gives no duration; no default is filled in on receipt.
  std::optional<uint32_t> held_ms;
};
void PrintTo(const ReceiveCase& c, std::ostream* os) { *os << c.name; }

class DtmfReceiving : public DtmfCall, public ::testing::WithParamInterface<ReceiveCase> {};

// Each INFO gets exactly one response, whether or not its body is accepted, and a DtmfReceived
// event only when a key was read.
TEST_P(DtmfReceiving, AnsweredAndReported) {
  const ReceiveCase& c = GetParam();
  std::string extra = c.type.empty() ? std::string() : "Content-Type: " + std::string(c.type) + "\r\n";
  from_peer(far_info(extra, c.body));
  std::vector<std::string> out = answers();
  ASSERT_EQ(out.size(), 1u);
  // "SIP/2.0 " is eight characters and the code three, so the first eleven are compared and the
  // reason phrase is left free.
  EXPECT_EQ(status_line(out[0]).substr(0, 11), "SIP/2.0 " + std::string(c.status)) << out[0];
  std::vector<event::DtmfReceived> got = all_of<event::DtmfReceived>(events());
  if (!c.digit) {
    EXPECT_TRUE(got.empty());
    return;
  }
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].call, call);
  EXPECT_EQ(got[0].digit, *c.digit);
  EXPECT_EQ(got[0].held_ms, c.held_ms);
}

// A repeated Signal is a 400 rather than a choice between the two. The overlong body is 310 bytes,
// refused although its Signal line is well formed. An INFO with no type and no body gets a plain
// 200 and no event, whereas a foreign type gets 415.
INSTANTIATE_TEST_SUITE_P(
    Bodies, DtmfReceiving,
    ::testing::Values(
        ReceiveCase{"RelayAnyCaseSpacesAroundEquals", "application/dtmf-relay",
                    "SIGNAL = 5\r\n  duration  =  250 \r\n", "200", '5', 250},
        ReceiveCase{"RelayTypeAnyCase", "Application/DTMF-Relay", "Signal=b\r\n", "200", 'B', std::nullopt},
        ReceiveCase{"RelayOtherLinesIgnored", "application/dtmf-relay", "hello\r\nVolume=3\r\nSignal=#\r\n", "200",
                    '#', std::nullopt},
        ReceiveCase{"RelayLongestDuration", "application/dtmf-relay", "Signal=0\r\nDuration=10000\r\n", "200", '0',
                    10000},
        ReceiveCase{"RelaySecondSignal", "application/dtmf-relay", "Signal=1\r\nsignal=2\r\n", "400", std::nullopt,
                    std::nullopt},
        ReceiveCase{"RelayDurationTooLong", "application/dtmf-relay", "Signal=1\r\nDuration=10001\r\n", "400",
                    std::nullopt, std::nullopt},
        ReceiveCase{"RelayTwoCharacterSignal", "application/dtmf-relay", "Signal=12\r\n", "400", std::nullopt,
                    std::nullopt},
        ReceiveCase{"RelayNoSignal", "application/dtmf-relay", "Duration=100\r\n", "400", std::nullopt,
                    std::nullopt},
        ReceiveCase{"RelayOverlong", "application/dtmf-relay", "Signal=1\r\n" + std::string(300, ' '), "400",
                    std::nullopt, std::nullopt},
        ReceiveCase{"PlainLowerCaseLetterAndLineBreak", "application/dtmf", "a\r\n", "200", 'A', std::nullopt},
        ReceiveCase{"PlainTwoKeys", "application/dtmf", "12", "400", std::nullopt, std::nullopt},
        ReceiveCase{"OtherTypeIsNotDtmf", "text/dtmf", "1", "415", std::nullopt, std::nullopt},
        ReceiveCase{"NoTypeIsNotDtmf", "", "", "200", std::nullopt, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tovrek::ua::testing
