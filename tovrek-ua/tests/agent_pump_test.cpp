// The event pump's own answers: screening, OPTIONS, admission and the
// default answers, and the steps it takes on the way to the call usage.
#include <gtest/gtest.h>

#include <algorithm>

#include <optional>
#include <string>
#include <vector>

#include "pump_fixture.hpp"
#include "testing/agent_internals.hpp"
#include "tovrek-core/tests/endpoint/endpoint_access.hpp"
#include "tovrek-ua/agent/dtmf_info.hpp"
#include "tovrek-ua/agent/glare.hpp"
#include "tovrek-ua/call/call_records.hpp"
#include "tovrek-ua/call/call_reoffers.hpp"

namespace tovrek::ua {
namespace {

using namespace testing;
namespace ee = core::endpoint_event;

// Compared as one string, so the order of the methods counts as well as the set. REGISTER and
// SUBSCRIBE are absent, and the cases below expect 405 with this list for both.
const std::string kPumpAllow = "INVITE, ACK, CANCEL, BYE, OPTIONS, UPDATE, PRACK, REFER, NOTIFY, MESSAGE, INFO";

// One request and the outcome it must have. The extra text is made of whole header lines, each
// with its own line end. A to_tag makes the request claim an existing dialog. The fields must be
// listed in the order in which the answer writes them, because the test checks positions too.
struct ScreenCase {
  std::string_view name;
  std::string_view method;
  std::string_view uri;
  std::string_view extra;
  std::string_view to_tag;
  std::optional<std::string_view> status;  // none: passed up unclaimed
  std::vector<std::pair<std::string, std::string>> fields;
};

class Screening : public PumpTest, public ::testing::WithParamInterface<ScreenCase> {};

// Each request has one of two outcomes: an answer from the pump with nothing passed up, or no
// answer and an event for the application. The test checks both sides, so a request that is
// answered and also raised fails.
TEST_P(Screening, AnswersOrPassesUp) {
  const ScreenCase& c = GetParam();
  datagram(request(c.method, c.uri, "screen-1", c.extra, {}, 1, c.to_tag));
  std::vector<std::string> out = answers();
  std::vector<Event> es = events();
  if (!c.status) {
    EXPECT_TRUE(out.empty()) << out.front();
    // An INVITE the screening lets through becomes a call.
    const bool call = std::any_of(es.begin(), es.end(), [](const Event& e) { return e.get<event::IncomingCall>(); });
    EXPECT_TRUE(call || first_unclaimed<ee::IncomingOutOfDialog>(es));
    return;
  }
  ASSERT_EQ(out.size(), 1u);
  // Eleven characters cover "SIP/2.0 " (8) and the three digits of the code. The reason phrase is
  // left unchecked.
  EXPECT_EQ(status_line(out[0]).substr(0, 11), "SIP/2.0 " + std::string(*c.status));
  // Holds the position of the last field found, and each field must start after it. A missing
  // field gives the largest position and would pass that test, so it is the value comparison that
  // catches it.
  size_t from = 0;
  for (const auto& [name, value] : c.fields) {
    EXPECT_EQ(field(out[0], name), value) << name;
    size_t at = out[0].find("\r\n" + name + ":");
    EXPECT_GT(at, from) << name << " out of order";
    from = at;
  }
  EXPECT_EQ(first_unclaimed<ee::IncomingInvite>(es), nullptr);
  EXPECT_EQ(first_unclaimed<ee::IncomingOutOfDialog>(es), nullptr);
}

// Some rows settle which check comes first. FROB alone gets 501, but with a To tag it gets 481, so
// the missing dialog is judged before the method. RequireUnknown mixes the known 100rel with foo
// on one line and has gruu on a second: the answer names just the unknown ones, gathered into one
// field.
INSTANTIATE_TEST_SUITE_P(
    Requests, Screening,
    ::testing::Values(
        ScreenCase{"Options", "OPTIONS", "sip:agent@127.0.0.1", "", "", "200",
                   {{"Allow", kPumpAllow},
                    {"Accept", "application/sdp"},
                    {"Supported", "100rel, timer, replaces, norefersub, answermode"}}},
        ScreenCase{"MailtoInvite", "INVITE", "mailto:agent@example.com", "", "", "416", {}},
        ScreenCase{"MailtoOptions", "OPTIONS", "mailto:agent@example.com", "", "", "416", {}},
        ScreenCase{"TelInvite", "INVITE", "tel:+15551234567", "", "", std::nullopt, {}},
        ScreenCase{"Register", "REGISTER", "sip:127.0.0.1", "", "", "405", {{"Allow", kPumpAllow}}},
        ScreenCase{"RequireUnknown", "OPTIONS", "sip:agent@127.0.0.1", "Require: 100rel, foo\r\nRequire: gruu\r\n",
                   "", "420", {{"Unsupported", "foo, gruu"}}},
        ScreenCase{"RequireKnown", "INVITE", "sip:agent@127.0.0.1", "Require: timer, replaces\r\n", "",
                   std::nullopt, {}},
        ScreenCase{"UnknownMethod", "FROB", "sip:agent@127.0.0.1", "", "", "501", {}},
        ScreenCase{"StrayBye", "BYE", "sip:agent@127.0.0.1", "", "", "481", {}},
        ScreenCase{"StrayInfo", "INFO", "sip:agent@127.0.0.1", "", "", "481", {}},
        ScreenCase{"ReferOutside", "REFER", "sip:agent@127.0.0.1", "Refer-To: <sip:x@192.0.2.1>\r\n", "", "403", {}},
        ScreenCase{"Subscribe", "SUBSCRIBE", "sip:agent@127.0.0.1", "Event: presence\r\n", "", "405",
                   {{"Allow", kPumpAllow}}},
        ScreenCase{"TaggedMessage", "MESSAGE", "sip:agent@127.0.0.1", "", "gone", "481", {}},
        ScreenCase{"TaggedFrob", "FROB", "sip:agent@127.0.0.1", "", "gone", "481", {}}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Admission -------------------------------------------------------------

core::RawMessage parsed(const std::string& text) {
  // The parse result is dereferenced unchecked, so the text must be a readable message.
  return std::move(*core::RawMessage::from_bytes(Bytes(text.begin(), text.end())));
}

// Ten requests from 0 to 900 ms spend the burst, and the one at 1999 ms is still refused. A refill
// of one token every 200 ms would have let it in. At 2000 ms the whole burst returns at once,
// lasts until 2900 ms, and 3999 ms is refused again until 4000 ms.
TEST(Admission, TheEleventhInviteWithinTheIntervalIsRefusedAndTheNextIntervalBringsAWholeBurst) {
  RequestAdmission adm;
  core::RawMessage invite = parsed(request("INVITE", "sip:agent@127.0.0.1", "rate"));
  for (int i = 0; i < 10; ++i) {
    // Another port of the same address shares the seat.
    AdmissionSource from = sa(i % 2 ? "192.0.2.7:5060" : "192.0.2.7:5062");
    EXPECT_FALSE(adm.admit(from, invite, kStart + Duration::from_millis(100 * i))) << i;
  }
  AdmissionSource from = sa("192.0.2.7:5060");
  EXPECT_EQ(adm.admit(from, invite, kStart + Duration::from_millis(1999)), core::StatusCode(480));
  EXPECT_EQ(adm.screened_refused_by_rate, 1u);
  // Ten per two seconds, not one.
  for (int i = 0; i < 10; ++i)
    EXPECT_FALSE(adm.admit(from, invite, kStart + Duration::from_millis(2000 + 100 * i))) << i;
  EXPECT_EQ(adm.admit(from, invite, kStart + Duration::from_millis(3999)), core::StatusCode(480));
  EXPECT_EQ(adm.screened_refused_by_rate, 2u);
  EXPECT_FALSE(adm.admit(from, invite, kStart + Duration::from_secs(4)));
  EXPECT_EQ(adm.seats.size(), 1u);
}

TEST(Admission, ASixtyFifthSourceAmongBusySeatsIsRefusedUntilOneRefills) {
  RequestAdmission adm;
  core::RawMessage invite = parsed(request("INVITE", "sip:agent@127.0.0.1", "crowd"));
  for (uint8_t i = 0; i < 64; ++i)
    ASSERT_FALSE(adm.admit(SocketAddress(IpAddress::v4({10, 0, 0, i}), 5060), invite, kStart));
  AdmissionSource newcomer = sa("10.0.1.1:5060");
  EXPECT_EQ(adm.admit(newcomer, invite, kStart + Duration::from_secs(1)), core::StatusCode(480));
  EXPECT_EQ(adm.screened_refused_by_crowding, 1u);
  EXPECT_EQ(adm.screened_refused_by_rate, 0u);
  // One interval on, every bucket is full again: the first idle seat is reused.
  EXPECT_FALSE(adm.admit(newcomer, invite, kStart + Duration::from_secs(2)));
  EXPECT_EQ(adm.seats.size(), 64u);
  // The key is a bare address without a port, which is why two ports of one host draw on the same
  // bucket.
  EXPECT_EQ(std::get<IpAddress>(adm.seats[0].key), IpAddress::v4({10, 0, 1, 1}));
}

// One request leaves nine of ten tokens. After the change to two a minute, the requests at 10 and
// 20 ms pass and the one at 30 ms is refused. Had the nine been kept, the new limit would not bite
// until they were used up.
TEST(Admission, ALoweredRateHoldsASourceThatSpentLittleOfTheOldBurst) {
  RequestAdmission adm;
  core::RawMessage invite = parsed(request("INVITE", "sip:agent@127.0.0.1", "lowered"));
  const AdmissionSource from = sa("192.0.2.9:5060");
  EXPECT_FALSE(adm.admit(from, invite, kStart));
  // Two per minute from now: the nine tokens left of the burst of ten are not kept.
  adm.set_rate(Rate{true, 2, Duration::from_secs(60)});
  EXPECT_FALSE(adm.admit(from, invite, kStart + Duration::from_millis(10)));
  EXPECT_FALSE(adm.admit(from, invite, kStart + Duration::from_millis(20)));
  EXPECT_EQ(adm.admit(from, invite, kStart + Duration::from_millis(30)), core::StatusCode(480));
  EXPECT_EQ(adm.screened_refused_by_rate, 1u);
  // Unlimited, then limited again: no seat is left over to refuse the first.
  adm.set_rate(Rate::unlimited());
  // With the seats gone, the limit of one starts from a fresh bucket: 40 ms passes and 50 ms is
  // refused.
  EXPECT_TRUE(adm.seats.empty());
  adm.set_rate(Rate{true, 1, Duration::from_secs(60)});
  EXPECT_FALSE(adm.admit(from, invite, kStart + Duration::from_millis(40)));
  EXPECT_EQ(adm.admit(from, invite, kStart + Duration::from_millis(50)), core::StatusCode(480));
}

// The rate and the policy are separate gates. With the first open, the policy is still asked about
// every request and its status becomes the answer.
TEST(Admission, AnUnlimitedRateNeverRefusesAndThePolicyStillJudges) {
  RequestAdmission adm;
  adm.rate = Rate::unlimited();
  std::vector<std::optional<std::string>> asked;
  // Returning none admits the request and returning a status refuses it with that status. The
  // source is recorded before the size is compared, so the 30th call is the one that gets 603.
  adm.screen = [&](std::optional<std::string_view> source, const core::RawMessage&) -> std::optional<core::StatusCode> {
    asked.emplace_back(source ? std::optional<std::string>(std::string(*source)) : std::nullopt);
    return asked.size() == 30 ? std::optional(core::StatusCode(603)) : std::nullopt;
  };
  core::RawMessage invite = parsed(request("INVITE", "sip:agent@127.0.0.1", "open"));
  for (int i = 0; i < 29; ++i) EXPECT_FALSE(adm.admit(sa("192.0.2.7:5060"), invite, kStart)) << i;
  EXPECT_EQ(adm.admit(AdmissionSource(core::TransportId{4}), invite, kStart), core::StatusCode(603));
  EXPECT_EQ(adm.screened_refused_by_policy, 1u);
  EXPECT_EQ(adm.screened_refused_by_rate, 0u);
  // The policy is given the address with its port, unlike the seats, which are keyed without it.
  EXPECT_EQ(asked.front(), "192.0.2.7:5060");
  EXPECT_EQ(asked.back(), std::nullopt);  // a stream without a far end has no address
}

// Eleven requests arrive at the same instant against a burst of ten. Numbers 0 to 9 become calls,
// and flood-10 gets the 480 without raising a call.
TEST_F(PumpTest, ARateRefusalIsAnswered480AndReachesNoUsage) {
  for (int i = 0; i < 11; ++i)
    datagram(request("INVITE", "sip:agent@127.0.0.1", "flood-" + std::to_string(i)), kStart);
  std::vector<std::string> out = answers();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(status_line(out[0]), "SIP/2.0 480 Temporarily Unavailable");
  EXPECT_EQ(field(out[0], "Call-ID"), "flood-10");
  EXPECT_EQ(a.admission().screened_refused_by_rate, 1u);
  size_t calls = 0;
  for (const Event& e : events())
    if (e.get<event::IncomingCall>()) ++calls;
  EXPECT_EQ(calls, 10u);
}

// --- PRACK, INFO and session changes -----------------------------------------

// An incoming INVITE answered by the test as the call usage would: a reliable
// 183, or a 200 that makes the dialog.
struct CallPumpTest : PumpTest {
  // Set by take_invite(), which must run first: ring_reliably() and answer() dereference it
  // without a check.
  std::optional<core::InviteServerHandle> invite;
  // The tag the agent put in the To of its latest response. Later requests of the dialog must
  // carry it, or they would not match.
  std::string local_tag;
  // The RSeq of the reliable 183 as text, which prack() echoes in its RAck.
  std::string rseq;

  void take_invite(std::string_view call_id) {
    datagram(request("INVITE", "sip:agent@127.0.0.1", call_id, "Supported: 100rel\r\n"));
    std::vector<Event> es = events();
    // Points into es, so it is valid just as long as that vector lives unchanged.
    const event::IncomingCall* in = nullptr;
    for (const Event& e : es)
      if (const auto* c = e.get<event::IncomingCall>()) in = c;
    ASSERT_NE(in, nullptr);
    // The handle comes from the call's own record. What the agent has sent so far is then drained,
    // so that the next sent() holds the test's own response alone.
    invite = AgentInternals::calls(a).tables().calls.at(in->call).signalling.invite_transaction;
    (void)sent();
  }
  // The response must have a To with a tag as its last parameter: everything after ";tag=" (5
  // characters) is returned.
  std::string to_tag_of(const std::string& response) {
    std::string to = *field(response, "To");
    return to.substr(to.find(";tag=") + 5);
  }
  // Responds through the endpoint directly, so the call usage has no entry for this provisional. A
  // test that wants a call to own it adds the entry itself, using the returned id.
  core::ProvisionalId ring_reliably() {
    core::ResponseTemplate ringing(core::StatusCode(183));
    ringing.contact("<sip:agent@127.0.0.1:5060>");
    auto id = a.endpoint().respond_reliably(*invite, ringing, kStart);
    EXPECT_TRUE(id);
    std::vector<std::string> out = sent();
    EXPECT_EQ(out.size(), 1u);
    local_tag = to_tag_of(out.at(0));
    rseq = field(out.at(0), "RSeq").value_or("");
    return *id;
  }
  // The response makes the dialog at the endpoint but leaves the call usage's dialog table alone.
  // The result holds an optional handle, hence the double check and double dereference.
  core::DialogHandle answer() {
    core::ResponseTemplate ok(core::StatusCode(200));
    ok.contact("<sip:agent@127.0.0.1:5060>");
    auto dialog = a.endpoint().respond_invite(*invite, ok, kStart);
    EXPECT_TRUE(dialog && *dialog);
    std::vector<std::string> out = sent();
    local_tag = to_tag_of(out.at(0));
    return **dialog;
  }
  // Needs ring_reliably() first, for both the tag and the RSeq. RAck is the RSeq followed by the
  // CSeq of the INVITE, so an RSeq of 17 gives "17 1 INVITE". Returns the last answer, or an empty
  // string if there was none.
  std::string prack(std::string_view call_id, std::string_view extra = {}, std::string_view body = {}) {
    std::string rack = "RAck: " + rseq + " 1 INVITE\r\n";
    datagram(request("PRACK", "sip:agent@127.0.0.1", call_id, rack + std::string(extra), body, 2, local_tag));
    std::vector<std::string> out = answers();
    return out.empty() ? std::string() : out.back();
  }
};

// The provisional was sent past the call usage, so no call is on record for it and the pump gives
// its default answer.
TEST_F(CallPumpTest, APrackNoCallTakesGets200WithAllow) {
  take_invite("prack-1");
  ring_reliably();
  std::string answer = prack("prack-1");
  EXPECT_EQ(status_line(answer), "SIP/2.0 200 OK");
  EXPECT_EQ(field(answer, "Allow"), kPumpAllow);
}

TEST_F(CallPumpTest, APrackWithAnUnreadableSessionDescriptionGets488WithAWarning) {
  take_invite("prack-2");
  core::ProvisionalId id = ring_reliably();
  // These two entries make call 5 the owner of the provisional, so the PRACK goes to a call and
  // its body gets read. The upper-case SDP in the content type shows that the type is matched
  // without regard to case.
  AgentInternals::calls(a).tables().calls.emplace(5, CallRecord{});
  AgentInternals::calls(a).tables().provisionals.emplace(id.record, 5);
  std::string answer = prack("prack-2", "Content-Type: application/SDP\r\n", "this is not SDP\r\n");
  EXPECT_EQ(status_line(answer), "SIP/2.0 488 Not Acceptable Here");
  EXPECT_EQ(field(answer, "Warning"), "399 tovrek \"the session description could not be read\"");
}

// With call_dialog false, the dialog exists at the endpoint but no call owns it. A digit of none
// means that no DtmfReceived may be raised.
struct InfoCase {
  std::string_view name;
  std::string_view extra;
  std::string_view body;
  bool call_dialog;
  std::string_view status;
  std::vector<std::pair<std::string, std::string>> fields;
  std::optional<char> digit;
};

class InfoAnswers : public CallPumpTest, public ::testing::WithParamInterface<InfoCase> {};

TEST_P(InfoAnswers, InACallsDialog) {
  const InfoCase& c = GetParam();
  take_invite("info-1");
  core::DialogHandle dialog = answer();
  // answer() went past the call usage, so the dialog has to be tied to a call by hand, keyed by
  // its slot. Without this the INFO is answered 481, as the NotACall row expects.
  if (c.call_dialog) {
    AgentInternals::calls(a).tables().calls.emplace(9, CallRecord{});
    AgentInternals::calls(a).tables().dialogs.emplace(dialog.slot(), 9);
  }
  datagram(request("INFO", "sip:agent@127.0.0.1", "info-1", c.extra, c.body, 2, local_tag));
  std::vector<std::string> out = answers();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(status_line(out[0]).substr(0, 11), "SIP/2.0 " + std::string(c.status));
  for (const auto& [name, value] : c.fields) EXPECT_EQ(field(out[0], name), value) << name;
  // Stays none unless an event sets it, so the one comparison catches a missing digit, a wrong one
  // and an unwanted one.
  std::optional<char> digit;
  for (const Event& e : events())
    if (const auto* d = e.get<event::DtmfReceived>()) digit = d->digit;
  EXPECT_EQ(digit, c.digit);
}

// An Info-Package is judged before the body: the first row has an unknown type too, yet gets 469
// and not 415. An unknown body is let through when its disposition marks the handling as optional,
// in whatever case. A relay body of a known type that cannot be read gets 400 and raises no digit.
INSTANTIATE_TEST_SUITE_P(
    Infos, InfoAnswers,
    ::testing::Values(
        InfoCase{"InfoPackage", "Info-Package: foo\r\nContent-Type: application/foo\r\n", "x", true, "469",
                 {{"Recv-Info", ""}}, std::nullopt},
        InfoCase{"Empty", "", "", true, "200", {}, std::nullopt},
        InfoCase{"OptionalBody", "Content-Type: application/foo\r\nContent-Disposition: render;Handling=OPTIONAL\r\n",
                 "x", true, "200", {}, std::nullopt},
        InfoCase{"UnknownBody", "Content-Type: application/foo\r\n", "x", true, "415",
                 {{"Accept", "application/dtmf-relay, application/dtmf"}}, std::nullopt},
        InfoCase{"NotACall", "", "", false, "481", {}, std::nullopt},
        InfoCase{"DtmfRelay", "Content-Type: application/dtmf-relay\r\n", "Signal=5\r\nDuration=160\r\n", true,
                 "200", {}, '5'},
        InfoCase{"Dtmf", "Content-Type: application/DTMF\r\n", "#", true, "200", {}, '#'},
        InfoCase{"DtmfUnreadable", "Content-Type: application/dtmf-relay\r\n", "Signal=55\r\n", true, "400", {},
                 std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// The relay form takes bare line feeds, spaces around the equals sign and a small d, which comes
// out as D. The length is optional, but a missing or repeated Signal, or a negative Duration,
// rejects the whole body. The plain form is a single digit with blanks around it ignored, and has
// no length.
TEST(DtmfInfo, Bodies) {
  struct Row {
    std::string_view body;
    bool relay;
    std::optional<char> digit;
    std::optional<uint32_t> held;
  };
  for (const Row& r : std::vector<Row>{{"Signal=1\r\nDuration=250\r\n", true, '1', 250},
                                       {"signal = *\nduration= 80", true, '*', 80},
                                       {"Signal=d", true, 'D', std::nullopt},
                                       {"Duration=100\r\n", true, std::nullopt, std::nullopt},
                                       {"Signal=1\r\nSignal=2\r\n", true, std::nullopt, std::nullopt},
                                       {"Signal=1\r\nDuration=-5\r\n", true, std::nullopt, std::nullopt},
                                       {"Signal=E", true, std::nullopt, std::nullopt},
                                       {" 7\r\n", false, '7', std::nullopt},
                                       {"77", false, std::nullopt, std::nullopt}}) {
    SCOPED_TRACE(r.body);
    auto info = on_dtmf_info(r.relay ? "application/dtmf-relay" : "application/dtmf", r.body);
    // Rejected rows end at the continue below. For the others this assertion makes both
    // dereferences valid.
    ASSERT_EQ(info.has_value(), r.digit.has_value());
    if (!info) continue;
    EXPECT_EQ(info->digit, *r.digit);
    EXPECT_EQ(info->held_ms, r.held);
  }
}

// The first eight hex digits of the token give n. The Call-ID's owner waits 2100 ms plus (n mod
// 191) times 10, up to 4000; the other side waits (n mod 201) times 10, up to 2000. The ranges do
// not meet, so the two sides cannot retry at the same moment. In the first row ffff lies past the
// eighth digit, so n is 0. For ffffffff the remainder is 99, giving 990 ms.
TEST(Glare, TheCallIdsOwnerWaitsLongerInTenMillisecondSteps) {
  struct Row {
    std::string_view token;
    bool far_end;
    uint64_t ms;
  };
  for (const Row& r : std::vector<Row>{{"00000000ffff", false, 2100},
                                       {"000000be", false, 4000},   // 190
                                       {"000000bf", false, 2100},   // 191 wraps
                                       {"00000000", true, 0},
                                       {"000000c8", true, 2000},    // 200
                                       {"000000c9", true, 0},       // 201 wraps
                                       {"ffffffff", true, 4294967295ull % 201 * 10}}) {
    SCOPED_TRACE(r.token);
    EXPECT_EQ(glare_wait(r.token, r.far_end), Duration::from_millis(r.ms));
  }
}

// The state of an UPDATE in flight is planted by hand: a pending change, the transaction that
// carries its offer, and the table entry leading from that transaction to call 3. The 491 is then
// fed in as an endpoint event, and the pump has to find the call through the table.
TEST_F(PumpTest, A491ToAnUpdateSetsTheCallsRetryWithinItsWindow) {
  for (bool placed : {true, false}) {
    SCOPED_TRACE(placed ? "placed here" : "placed by the far end");
    CallRecord call;
    // A call placed here has a Call-ID of our own, so it takes the longer window of 2100 to 4000
    // ms. The other takes 0 to 2000 ms.
    call.placed = placed;
    core::NonInviteClientHandle update{7, 1};
    call.offer_answer.pending_change = PendingSessionChange{};
    call.offer_answer.pending_offer_transaction = update;
    // Replaces the record of the first pass, so the second starts with a change pending again.
    AgentInternals::calls(a).tables().calls.insert_or_assign(3, call);
    AgentInternals::calls(a).tables().session_changes.insert_or_assign(update, 3);
    core::inside(a.endpoint()).push_event(ee::Response{update, core::StatusCode(491), parsed(request("UPDATE", "sip:x@h", "u"))});
    a.drive(kStart);
    std::vector<event::SessionChangeFailed> failed = all_of<event::SessionChangeFailed>(events());
    ASSERT_EQ(failed.size(), 1u);
    std::optional<Instant> retry = AgentInternals::calls(a).reoffers().change_retry_at(3);
    ASSERT_TRUE(retry);
    Duration wait = *retry - kStart;
    EXPECT_EQ(failed[0].retry_in, wait);
    EXPECT_GE(wait, placed ? Duration::from_millis(2100) : Duration::zero());
    EXPECT_LE(wait, placed ? Duration::from_millis(4000) : Duration::from_millis(2000));
    // Ten million nanoseconds are 10 ms, the step of the wait.
    EXPECT_EQ(wait.as_nanos() % 10'000'000, 0u);
    // The retry must also show up as the agent's next deadline, or a caller that sleeps until then
    // would miss it.
    EXPECT_EQ(a.next_deadline(), retry);
  }
}

// The handle is the one used above, but this agent has no table entry for it. The response must go
// up rather than vanish, and as a single event.
TEST_F(PumpTest, AResponseNoUsageKnowsGoesUpUnclaimed) {
  core::inside(a.endpoint()).push_event(ee::Response{{7, 1}, core::StatusCode(200), parsed(request("UPDATE", "sip:x@h", "u"))});
  a.drive(kStart);
  std::vector<Event> es = events();
  ASSERT_EQ(es.size(), 1u);
  EXPECT_NE(first_unclaimed<ee::Response>(es), nullptr);
}

}  // namespace
}  // namespace tovrek::ua
