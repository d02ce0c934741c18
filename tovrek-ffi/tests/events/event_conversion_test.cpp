// The conversion of internal events into the host's TovrekEvents: each case
// feeds agent or media events to a stack's conversion and compares the
// whole 384-byte event it becomes, texts by content.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/agent_internals.hpp"
#include "testing/stack_internals.hpp"
#include "tovrek-ffi/events/event_conversion.hpp"
#include "tovrek-ffi/tests/support/stack_fixture.hpp"
#include "tovrek-ua/agent/agent.hpp"
#include "tovrek-ua/agent/usage_context.hpp"
#include "tovrek-ua/call/call_usage.hpp"
#include "tovrek-ua/call/records.hpp"
#include "tovrek-ua/registration/records.hpp"
#include "tovrek/engine/engine.hpp"

using tovrek::stack::StackInternals;

namespace tovrek::ffi {
using tovrek::ua::testing::AgentInternals;
namespace {

namespace ev = ua::event;
using session::MediaEvent;

// Builds a message from a start line, a fixed Via and CSeq, any extra headers, a Content-Length
// and the body, then parses it. `extra` must consist of whole header lines that each end in CRLF,
// because Content-Length is appended straight after it.
core::RawMessage conv_message(std::string_view start, std::string_view extra = {}, std::string_view body = {}) {
  std::string s(start);
  s += "\r\nVia: SIP/2.0/UDP h;branch=z9hG4bK1\r\nCSeq: 1 INVITE\r\n";
  s += extra;
  // The length is worked out from the body, so the two cannot disagree: "hello" gives 5 and an
  // empty body gives 0. The second CRLF is the blank line that ends the headers.
  s += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  s += body;
  std::vector<core::HeaderSpan> index;
  auto v = core::RawMessage::parse(as_bytes(s), index, false, core::MessageLimits::written());
  // A mistake in a test's own text stops that test here, rather than showing up later as a
  // puzzling mismatch in a converted event.
  if (!v) throw std::runtime_error("test message does not parse");
  // `s` and `index` end with this function, while the tests go on reading the message's bytes and
  // comparing their address, so what is returned has to stand without either local.
  return core::RawMessage::to_shared(*v);
}

// The parse result is dereferenced unchecked, so pass only literals that are valid addresses with
// a port, IPv6 ones in brackets.
SocketAddress conv_addr(std::string_view text) { return *SocketAddress::parse(text); }
Bytes conv_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Null reads as an empty text, whatever the length says. Comparing by content alone therefore
// cannot tell a null pointer from a pointer to nothing, which is why conv_same_text checks for
// null separately.
std::string_view conv_text(const void* p, size_t n) {
  return p == nullptr ? std::string_view{} : std::string_view(static_cast<const char*>(p), n);
}

// Checks a text member of `actual` and copies its pointer into `expected`,
// so that the two events can then be compared byte for byte. An absent
// text is null with length 0.
template <class P>
void conv_same_text(const P* got, size_t got_len, const P*& want, size_t& want_len, std::string_view text) {
  // The content has to be checked before the pointer is copied below; after the copy the two
  // events agree on this member whatever it points at.
  EXPECT_EQ(conv_text(got, got_len), text);
  if (text.empty()) {
    EXPECT_EQ(got, nullptr);
  }
  // The address of a converted text is known only at run time, so the expected event takes it over
  // from the actual one. Without this the byte comparison would fail on every text that is
  // present.
  want = got;
  want_len = got_len;
}
// Works on variables that must be named `got` and `want` where it is used, and relies on each text
// member `field` having a companion `field_len`. Tests that hold several events open a block and
// bind these names anew.
#define CONV_TEXT(arm, field, text) \
  conv_same_text(got.payload.arm.field, got.payload.arm.field##_len, want.payload.arm.field, want.payload.arm.field##_len, text)

// Compares every byte, so a field the conversion fills without the test expecting it fails just
// like a wrong one. Only the first difference is reported; its offset has to be looked up in the
// layout of TovrekEvent to find the member.
void conv_expect_same_event(const TovrekEvent& got, const TovrekEvent& want) {
  const auto* a = reinterpret_cast<const unsigned char*>(&got);
  const auto* b = reinterpret_cast<const unsigned char*>(&want);
  for (size_t i = 0; i < sizeof(TovrekEvent); ++i) {
    if (a[i] != b[i]) {
      ADD_FAILURE() << "kind " << got.kind << ": byte " << i << " is " << int(a[i]) << ", expected " << int(b[i]);
      return;
    }
  }
}

// Takes a round of the stack's events and keeps none of them.
struct DroppedEvents final : stack::EventSink {
  void started() override {}
  void transport_failed(stack::TransportFailureRecord&) override {}
  void media_event(uint32_t, MediaEvent&, const std::shared_ptr<session::SharedMediaSession>&) override {}
  void agent_event(ua::Event&, const stack::AgentEventFacts&) override {}
  void nat_report(stack::NatReport&) override {}
  void relay_report(engine::RelayOutcome&) override {}
  void turn_stream(stack::TurnStream&) override {}
  void farewells(engine::FarewellQueues&) override {}
  void network_test(stack::FinishedNetworkTest&) override {}
};

// Runs one EventConversion over the fixture's stack. Tests feed it events, read the entries it
// appends to `out` and the count in `unclaimed`, and call finish() where the end of a poll
// matters. Without finish() all feeds of a test belong to the same poll.
class EventConversionTest : public testing::StackFixture {
 public:
  // Public because the case lambdas of EachFamilyFillsItsArm reach it through an
  // EventConversionTest reference, and a derived test class may not use protected members through
  // a reference to its base.
  StackInner& inner() { return stack->inner(); }

 protected:
  // Made on first use and kept until finish(), so that successive feeds share one conversion as
  // the events of one poll do. The next feed after finish() starts a new one.
  EventConversion& conversion() {
    if (!conversion_) conversion_.emplace(handle, stack->inner(), out, unclaimed);
    return *conversion_;
  }
  // Converts one event the stack knows nothing more of; the entries it made
  // are appended to `out`.
  void feed_agent(ua::Event event) { conversion().agent_event(event, stack::AgentEventFacts{}); }
  // The null session means the conversion has only the event itself to go by, with no reports of a
  // running session to add.
  void feed_media(uint32_t call, MediaEvent event) { conversion().media_event(call, event, nullptr); }
  // Agent events as a poll takes them: through the stack, which settles
  // some itself, then into the conversion. The stack's first round (its
  // start) is over before they arrive.
  void feed_through_stack(std::vector<ua::Event> events) {
    DroppedEvents first_round;
    // Both rounds are given the same instant, so no time passes between them for the stack's
    // timers.
    inner().stack.poll_events(Instant{}, first_round);
    for (ua::Event& event : events) StackInternals::agent(inner().stack).push_event(std::move(event));
    inner().stack.poll_events(Instant{}, conversion());
  }
  // The end of a poll.
  void finish() {
    // finish() does the work that waits for the end of a poll, such as retiring the handles of
    // ended calls and moving farewells into the ring, so it has to run before the conversion is
    // destroyed. The entries in `out` stay.
    conversion().finish();
    conversion_.reset();
  }
  // The starting point of each expected event: everything zero except what all events carry. A
  // test then sets just the members it expects, and those it leaves alone are thereby required to
  // be zero.
  TovrekEvent base(TovrekEventKind kind) const {
    TovrekEvent e{};
    // Written as a number rather than sizeof, so a change in the size of the event the host sees
    // makes the comparisons fail.
    e.size = 384;
    e.stack = handle;
    e.kind = kind;
    return e;
  }
  // Files the account with the agent directly and returns the agent's id. Events carry this id,
  // while the host sees the handle that the accounts table gives for it.
  ua::AccountId add_account() {
    ua::AccountConfig c(*core::Uri::parse("sip:alice@example.com"), *core::Uri::parse("sip:alice@192.0.2.1:5060"));
    return StackInternals::agent(inner().stack).add_account(std::move(c));
  }
  // Asks the same table the conversion uses, so within a poll an id gives the handle its events
  // bear. Once finish() has retired an ended call, the same id gives a different one.
  TovrekHandle call_handle(uint32_t id) { return *inner().calls.handle_for(id, "x"); }

  std::optional<EventConversion> conversion_;
  // The entries own the texts and records that their events point to, so clearing this vector ends
  // every pointer read from an event in it, except pointers to message bytes the test holds
  // itself.
  std::vector<OutboxEntry> out;
  // Rises by one for each event that the conversion takes but turns into no entry.
  uint64_t unclaimed = 0;
};

// An identity with a value in nearly every part that a call event flattens. conv_expect_identity
// spells out the result, so the two have to be changed together.
ua::CallIdentity conv_identity() {
  ua::CallIdentity id;
  id.from_uri = conv_bytes("sip:carol@c.example");
  id.from_display = conv_bytes("Carol \"C\"");
  id.to_uri = conv_bytes("sip:bob@b.example");
  id.call_id = conv_bytes("abc@c.example");
  id.caller.trusted = true;
  // The party has a URI but no display name, which is expected to come out as a null
  // `asserted_display`.
  id.caller.asserted.push_back(ua::Party{conv_bytes("tel:+15551234"), {}});
  id.caller.verstat = ua::VerificationStatus{ua::VerificationStatus::Kind::Passed, {}};
  id.caller.privacy.id = true;
  id.caller.privacy.critical = true;
  id.caller.diversions.push_back(ua::Diversion{ua::Party{conv_bytes("sip:dave@d.example"), {}}, "no-answer", {}, {}, {}});
  // A second, empty diversion: it must raise the count to 2 while the party and reason in the
  // event still come from the first.
  id.caller.diversions.push_back(ua::Diversion{});
  id.answering.answer_mode = ua::AnswerModeField{ua::AnswerMode{ua::AnswerMode::Kind::Auto, {}}, true};
  // Not a whole number of seconds, so a conversion that went through seconds would lose the 500
  // ms.
  id.answering.answer_after = Duration::from_millis(1500);
  id.answering.source = ua::Scope::External;
  id.answering.alert_info.push_back(conv_bytes("http://ring.example/1"));
  return id;
}

// Fills `want` with what conv_identity() must become. `got` is needed only for its text pointers,
// which CONV_TEXT checks and copies; the numbers are left for the byte comparison that the caller
// has to make afterwards.
void conv_expect_identity(const TovrekEvent& got, TovrekEvent& want) {
  TovrekCallEvent& c = want.payload.call;
  CONV_TEXT(call, from_uri, "sip:carol@c.example");
  CONV_TEXT(call, from_display, "Carol \"C\"");
  CONV_TEXT(call, to_uri, "sip:bob@b.example");
  CONV_TEXT(call, call_id, "abc@c.example");
  c.identity_trusted = 1;
  CONV_TEXT(call, asserted_uri, "tel:+15551234");
  CONV_TEXT(call, asserted_display, "");
  c.verstat = TOVREK_VERSTAT_PASSED;
  c.privacy = TOVREK_PRIVACY_ID | TOVREK_PRIVACY_CRITICAL;  // 24
  CONV_TEXT(call, diverted_from, "sip:dave@d.example");
  CONV_TEXT(call, diversion_reason, "no-answer");
  c.diversion_count = 2;
  c.answer_mode = TOVREK_ANSWER_MODE_AUTO;
  c.answer_mode_required = 1;
  c.has_answer_after = 1;
  c.answer_after_ms = 1500;
  c.ring_source = TOVREK_RING_SOURCE_EXTERNAL;
  CONV_TEXT(call, alert_info, "http://ring.example/1");
}

// CallProgress brings no identity of its own, yet its event must carry the full one. It can only
// come from what was kept for call 7 when IncomingCall was converted, so the order of the two
// feeds matters.
TEST_F(EventConversionTest, IncomingCallThenProgressShareOneHandleAndTheIdentity) {
  ua::AccountId account = add_account();
  const core::RawMessage invite = conv_message("INVITE sip:bob@b.example SIP/2.0");
  const core::RawMessage ringing = conv_message("SIP/2.0 180 Ringing");
  feed_agent(ev::IncomingCall{7, account, invite, conv_identity()});
  feed_agent(ev::CallProgress{7, ua::CallState::Ringing, core::StatusCode(180), ringing, false});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].event.call, out[1].event.call);
  EXPECT_NE(out[0].event.call, TOVREK_HANDLE_NONE);

  TovrekEvent want = base(TOVREK_EVENT_KIND_INCOMING_CALL);
  const TovrekEvent& got = out[0].event;
  want.account = *inner().accounts.handle_for(account, "x");
  want.call = out[0].event.call;
  // The address itself is compared, not only the content: the event must point into the buffer
  // that `invite` shares and not at a copy.
  want.message = invite.bytes().data();
  want.message_len = invite.bytes().size();
  conv_expect_identity(got, want);
  conv_expect_same_event(got, want);

  // The account is left at zero here, unlike in the incoming call event, because CallProgress
  // names none and the conversion is not to fill it in.
  TovrekEvent want_progress = base(TOVREK_EVENT_KIND_CALL_PROGRESS);
  want_progress.call = want.call;
  want_progress.message = ringing.bytes().data();
  want_progress.message_len = ringing.bytes().size();
  want_progress.payload.call.status_code = 180;
  {
    const TovrekEvent& got = out[1].event;  // NOLINT: the macro reads `got`
    TovrekEvent& want = want_progress;
    conv_expect_identity(got, want);
  }
  conv_expect_same_event(out[1].event, want_progress);
}

TEST_F(EventConversionTest, CallEndedCarriesTheLastCauseOfEachProtocolAndTheFirstText) {
  const core::RawMessage bye = conv_message("BYE sip:bob@b.example SIP/2.0");
  ev::CallEnded ended{4, ua::CallEndReason::RemoteHangup, std::nullopt, std::nullopt, bye, {}};
  // One cause of each protocol: 16 goes to `cause_q850` and 200 to `cause_sip`. There is room for
  // a single text, and it is the first one, so "elsewhere" must appear nowhere in the event.
  ended.causes = {ua::Reason::q850(16, "Normal call clearing"), ua::Reason::sip(200, "elsewhere")};
  feed_agent(std::move(ended));
  ASSERT_EQ(out.size(), 1u);
  const TovrekEvent& got = out[0].event;
  TovrekEvent want = base(TOVREK_EVENT_KIND_CALL_ENDED);
  // Nothing has named call 4 before, so its handle is taken from the event rather than foretold.
  want.call = got.call;
  want.message = bye.bytes().data();
  want.message_len = bye.bytes().size();
  want.payload.call.end_reason = TOVREK_CALL_END_REASON_REMOTE_HANGUP;
  want.payload.call.cause_q850 = 16;
  want.payload.call.cause_sip = 200;
  CONV_TEXT(call, cause_text, "Normal call clearing");
  conv_expect_same_event(got, want);
}

TEST_F(EventConversionTest, AnEndedCallsHandleIsStaleFromTheNextPoll) {
  feed_agent(ev::CallConfirmed{3, std::nullopt, false});
  feed_agent(ev::CallEnded{3, ua::CallEndReason::LocalHangup, core::StatusCode(200), std::nullopt, std::nullopt, {}});
  ASSERT_EQ(out.size(), 2u);
  TovrekHandle h = out[0].event.call;
  EXPECT_EQ(out[1].event.call, h);
  // The handle still resolves after the call has ended, so a host working through the rest of this
  // poll can still tell which call the event is about. Only finish() retires it.
  EXPECT_TRUE(inner().calls.lookup(h));
  finish();
  auto gone = inner().calls.lookup(h);
  ASSERT_FALSE(gone);
  // The host must learn that the handle was once valid and has expired, so the exact status is
  // checked and not just the failure.
  EXPECT_EQ(gone.error().status, TovrekStatus::StaleHandle);
  // The same id later is a new call with a new handle.
  EXPECT_NE(call_handle(3), h);
}

TEST_F(EventConversionTest, ReoffersOfPlacedCallsWhoseMediaTheStackRunsRaiseNothing) {
  const core::RawMessage reinvite = conv_message("INVITE sip:alice@a.example SIP/2.0");
  // The agent answers which calls this end placed: a placed call, its fork
  // sibling (which the agent files as placed too), a received call and a
  // placed call the application describes.
  auto file_call = [&](bool placed) {
    ua::CallRecord record;
    record.placed = placed;
    ua::Agent& agent = StackInternals::agent(inner().stack);
    auto ctx = agent.context();
    // The events below have to use the id returned here. The stack asks the agent whether a call
    // was placed, and an invented id would have no record to answer from.
    return AgentInternals::calls(agent).insert_call(ctx, std::move(record));
  };
  const uint32_t first = file_call(true), sibling = file_call(true);
  const uint32_t received = file_call(false), described = file_call(true);
  // The fork event names both calls: `first` is the event's own call and `sibling` appears as
  // `other`. It is taken out of `out` again so that the emptiness check after the re-offers is
  // about them alone.
  feed_agent(ev::CallForked{first, sibling});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].event.payload.call.other, call_handle(sibling));
  out.clear();
  // The engine answers these two itself.
  for (uint32_t call : {first, sibling}) {
    // A media entry with an address marks a call whose media the engine runs. `first` and
    // `sibling` are thus placed and have media, `described` is placed without media, and
    // `received` is neither; only the first two may have their re-offers swallowed.
    auto& calls = StackInternals::engine(inner().stack).media.media_calls;
    calls.emplace(call, session::CallEntry{});
    calls.set_media_address(call, conv_addr("127.0.0.1:40000"));
  }
  // These must go through the stack. feed_agent would hand them straight to the conversion and
  // bypass the step that settles them.
  feed_through_stack({ev::Reoffer{first, reinvite}, ev::Reoffer{sibling, reinvite}});
  EXPECT_TRUE(out.empty());
  // A re-offer settled by the stack is not an unclaimed event either, so the count must stay at
  // zero as well.
  EXPECT_EQ(unclaimed, 0u);
  // A received call's re-offer reaches the host, and so does one of a
  // placed call the application describes: nothing else would answer it.
  for (uint32_t call : {received, described}) {
    out.clear();
    feed_through_stack({ev::Reoffer{call, reinvite}});
    ASSERT_EQ(out.size(), 1u) << call;
    EXPECT_EQ(out[0].event.kind, TOVREK_EVENT_KIND_SESSION_OFFERED);
    EXPECT_EQ(out[0].event.call, call_handle(call));
    EXPECT_EQ(out[0].event.message, reinvite.bytes().data());
  }
}

// Whether a Lifecycle event is claimed depends on its state: Recovering is only counted, while a
// default one becomes a recovery event with the outcome "running" and its other recovery members
// zero. Two of the three events fed here therefore end up in the count.
TEST_F(EventConversionTest, EventsNoFamilyClaimsAreCountedUnclaimed) {
  feed_agent(ev::Overloaded{3});
  feed_agent(ev::Lifecycle{ua::LifecycleState::Recovering, ua::RecoveryRung::Distrust, std::nullopt});
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(unclaimed, 2u);
  feed_agent(ev::Lifecycle{});
  ASSERT_EQ(out.size(), 1u);
  TovrekEvent want = base(TOVREK_EVENT_KIND_RECOVERY);
  want.payload.recovery.state = TOVREK_RECOVERY_OUTCOME_RUNNING;
  conv_expect_same_event(out[0].event, want);
}

TEST_F(EventConversionTest, RegistrationStateIsTheOneEachEventWasRaisedWithInTheHostsNumbering) {
  ua::AccountId account = add_account();
  const core::RawMessage refused = conv_message("SIP/2.0 403 Forbidden");
  // A removal went out after these were raised: the agent reads
  // "unregistered" now, and no event but Unregistered may say so.
  AgentInternals::registrations(StackInternals::agent(inner().stack)).table().at(account).state = 6;
  struct Case {
    ua::Event event;
    TovrekRegistrationState host;
  };
  // For RegistrationFailed the retry time makes the difference: with 30 s it is RETRYING, without
  // one it is FAILED. `refused` also serves as the message of Registered, which does no harm since
  // only kind, account and state are compared in this loop.
  const std::vector<Case> cases{
      {ev::Registering{account}, TOVREK_REGISTRATION_STATE_REGISTERING},
      {ev::Refreshing{account}, TOVREK_REGISTRATION_STATE_REFRESHING},
      {ev::Registered{account, Duration::from_secs(120), Duration::from_secs(90), refused, {}},
       TOVREK_REGISTRATION_STATE_REGISTERED},
      // Failed and unverified sit at other places in the two orders.
      {ev::Unverified{account}, TOVREK_REGISTRATION_STATE_UNVERIFIED},
      {ev::RegistrationFailed{account, ua::RegistrationFailure::Unreachable, std::nullopt, Duration::from_secs(30),
                              std::nullopt},
       TOVREK_REGISTRATION_STATE_RETRYING},
      {ev::RegistrationFailed{account, ua::RegistrationFailure::BadCredentials, core::StatusCode(403), std::nullopt,
                              refused},
       TOVREK_REGISTRATION_STATE_FAILED},
      {ev::Unregistered{account}, TOVREK_REGISTRATION_STATE_UNREGISTERED},
  };
  for (const Case& c : cases) {
    // Each case must leave exactly one entry, so those of the case before have to go first.
    out.clear();
    feed_agent(c.event);
    ASSERT_EQ(out.size(), 1u) << ua::kind_name(c.event);
    EXPECT_EQ(out[0].event.kind, TOVREK_EVENT_KIND_REGISTRATION_CHANGED) << ua::kind_name(c.event);
    EXPECT_EQ(out[0].event.account, *inner().accounts.handle_for(account, "x")) << ua::kind_name(c.event);
    EXPECT_EQ(out[0].event.payload.registration.state, c.host) << ua::kind_name(c.event);
  }
  out.clear();
  // Has both a 403 and a retry time, unlike the two failures above. The retry time decides the
  // state, so this is RETRYING, with the status code kept beside it.
  feed_agent(ev::RegistrationFailed{account, ua::RegistrationFailure::BadCredentials, core::StatusCode(403),
                                    Duration::from_secs(30), refused});
  ASSERT_EQ(out.size(), 1u);
  TovrekEvent want = base(TOVREK_EVENT_KIND_REGISTRATION_CHANGED);
  want.account = *inner().accounts.handle_for(account, "x");
  want.message = refused.bytes().data();
  want.message_len = refused.bytes().size();
  // Filled by position: state, failure, status code, two members that stay zero, and the retry
  // time, where 30 s becomes 30000 ms. Reordering the members of the struct would silently change
  // what this expects.
  want.payload.registration = {TOVREK_REGISTRATION_STATE_RETRYING, TOVREK_REGISTRATION_FAILURE_BAD_CREDENTIALS, 403,
                               0, 0, 30000};
  conv_expect_same_event(out[0].event, want);
  out.clear();
  // The agent has no account 99. The event is still raised, but its state is NONE rather than
  // REGISTERING.
  feed_agent(ev::Registering{99});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].event.payload.registration.state, TOVREK_REGISTRATION_STATE_NONE);
}

// One agent event, and the event it must become.
struct AgentCase {
  // Shown through SCOPED_TRACE with any failure, since the line numbers in the shared loop do not
  // tell the cases apart.
  const char* name;
  // Builds the event when its case runs, so cases that need several steps, such as filling in a
  // challenge, can keep them in one place.
  std::function<ua::Event()> make;
  // Completes `want`, which arrives with kind 0. `got` is passed for the sake of CONV_TEXT, and
  // the test itself for looking up handles.
  std::function<void(EventConversionTest&, const TovrekEvent& got, TovrekEvent& want)> expect;
};

TEST_F(EventConversionTest, EachFamilyFillsItsArm) {
  const std::vector<AgentCase> cases{
      {"flow failed with nothing recorded",
       [] { return ua::Event(ev::FlowFailed{0}); },
       [](EventConversionTest&, const TovrekEvent& got, TovrekEvent& want) {
         want.kind = TOVREK_EVENT_KIND_TRANSPORT_FAILED;
         want.payload.transport_failed.protocol = TOVREK_TRANSPORT_UDP;
         want.payload.transport_failed.error = TOVREK_TRANSPORT_ERROR_TIMED_OUT;
         CONV_TEXT(transport_failed, detail,
                   "no answer to a keep-alive ping within ten seconds (RFC 5626 section 4.4.1)");
       }},
      {"flow failed on a transport the map does not know",
       [] { return ua::Event(ev::FlowFailed{12}); },
       [](EventConversionTest&, const TovrekEvent& got, TovrekEvent& want) {
         want.kind = TOVREK_EVENT_KIND_TRANSPORT_FAILED;
         // The number 12 is passed on as it came, and the protocol stays zero because there is no
         // known transport to take it from.
         want.payload.transport_failed.transport = 12;
         want.payload.transport_failed.error = TOVREK_TRANSPORT_ERROR_TIMED_OUT;
         CONV_TEXT(transport_failed, detail,
                   "no answer to a keep-alive ping within ten seconds (RFC 5626 section 4.4.1)");
       }},
      {"located, three addresses",
       [] {
         return ua::Event(ev::Located{0, {conv_addr("192.0.2.1:5060"), conv_addr("[2001:db8::1]:5061"),
                                          conv_addr("192.0.2.3:5080")}});
       },
       [](EventConversionTest& t, const TovrekEvent& got, TovrekEvent& want) {
         want.kind = TOVREK_EVENT_KIND_LOCATED;
         want.account = *t.inner().accounts.handle_for(0, "x");
         // The addresses are joined by commas in the order the event lists them, with IPv6 in
         // brackets so that its colons cannot be confused with the one before the port.
         CONV_TEXT(locate, targets, "192.0.2.1:5060,[2001:db8::1]:5061,192.0.2.3:5080");
       }},
      {"located, none",
       [] { return ua::Event(ev::Located{0, {}}); },
       [](EventConversionTest& t, const TovrekEvent& got, TovrekEvent& want) {
         want.kind = TOVREK_EVENT_KIND_LOCATED;
         want.account = *t.inner().accounts.handle_for(0, "x");
         CONV_TEXT(locate, targets, "");
       }},
      {"challenge declined without realms",
       [] { return ua::Event(ev::ChallengeDeclined{0, conv_addr("192.0.2.9:5060"), {}, core::DeclineReason::NotTheAccountsRealm}); },
       [](EventConversionTest& t, const TovrekEvent& got, TovrekEvent& want) {
         want.kind = TOVREK_EVENT_KIND_CHALLENGE_DECLINED;
         want.account = *t.inner().accounts.handle_for(0, "x");
         // This event states its reason. The next case leaves the reason out, and the default must
         // then come out as NOT_THE_SERVER.
         want.payload.challenge.refusal = TOVREK_CHALLENGE_REFUSAL_NOT_THE_REALM;
         CONV_TEXT(challenge, server, "192.0.2.9:5060");
         CONV_TEXT(challenge, realms, "");
       }},
      {"challenge declined with two realms",
       [] { return ua::Event(ev::ChallengeDeclined{0, conv_addr("192.0.2.9:5060"), {"a.example", "b.example"}}); },
       [](EventConversionTest& t, const TovrekEvent& got, TovrekEvent& want) {
         want.kind = TOVREK_EVENT_KIND_CHALLENGE_DECLINED;
         want.account = *t.inner().accounts.handle_for(0, "x");
         want.payload.challenge.refusal = TOVREK_CHALLENGE_REFUSAL_NOT_THE_SERVER;
         CONV_TEXT(challenge, server, "192.0.2.9:5060");
         // Realms are separated by a line feed, with none after the last; addresses in a Located
         // event are separated by commas instead.
         CONV_TEXT(challenge, realms, "a.example\nb.example");
       }},
      {"token required without an error",
       [] {
         core::BearerChallenge challenge;
         challenge.realm = std::make_shared<const std::string>("example.com");
         challenge.authz_server = std::make_shared<const std::string>("https://as.example/token");
         return ua::Event(ev::TokenRequired{0, conv_addr("192.0.2.9:5061"), challenge});
       },
       [](EventConversionTest& t, const TovrekEvent& got, TovrekEvent& want) {
         want.kind = TOVREK_EVENT_KIND_TOKEN_REQUIRED;
         want.account = *t.inner().accounts.handle_for(0, "x");
         want.payload.token.proxy = 2;
         CONV_TEXT(token, server, "192.0.2.9:5061");
         CONV_TEXT(token, realm, "example.com");
         CONV_TEXT(token, authz_server, "https://as.example/token");
         CONV_TEXT(token, error_code, "");
       }},
      {"subscription ended with a retry",
       [] {
         return ua::Event(ev::SubscriptionEnded{2, ua::SubscriptionEndReason::Timeout, std::nullopt,
                                                Duration::from_secs(5), std::nullopt});
       },
       [](EventConversionTest& t, const TovrekEvent&, TovrekEvent& want) {
         want.kind = TOVREK_EVENT_KIND_SUBSCRIPTION_CHANGED;
         // A subscription's handle travels in the payload, so the event's own call and account
         // members stay zero.
         want.payload.subscription.subscription = *t.inner().subscriptions.handle_for(2, "x");
         // A retry time turns the end into RETRYING, with 5 s given as 5000 ms and the reason
         // kept. In the next case there is none, and the state is ENDED.
         want.payload.subscription.state = TOVREK_SUBSCRIPTION_STATE_RETRYING;
         want.payload.subscription.reason = TOVREK_SUBSCRIPTION_END_TIMEOUT;
         want.payload.subscription.retry_in_ms = 5000;
       }},
      {"subscription ended for good",
       [] { return ua::Event(ev::SubscriptionEnded{2, ua::SubscriptionEndReason::Rejected, core::StatusCode(403), std::nullopt, std::nullopt}); },
       [](EventConversionTest& t, const TovrekEvent&, TovrekEvent& want) {
         want.kind = TOVREK_EVENT_KIND_SUBSCRIPTION_CHANGED;
         want.payload.subscription.subscription = *t.inner().subscriptions.handle_for(2, "x");
         want.payload.subscription.state = TOVREK_SUBSCRIPTION_STATE_ENDED;
         want.payload.subscription.reason = TOVREK_SUBSCRIPTION_END_REJECTED;
         want.payload.subscription.status_code = 403;
       }},
      {"resolve needed for an IPv6 literal",
       [] {
         core::Host host;
         host.kind = core::Host::Kind::Ip;
         host.ip = *IpAddress::parse("2001:db8::7");
         return ua::Event(ev::ResolveNeeded{core::DialogHandle{3, 1}, host, 5062, core::Transport::Tls});
       },
       [](EventConversionTest& t, const TovrekEvent& got, TovrekEvent& want) {
         want.kind = TOVREK_EVENT_KIND_RESOLVE_NEEDED;
         want.payload.resolve.dialog = *t.inner().pending_dialogs.handle_for({3, 1}, "x");
         // The host was set as a bare IP address without brackets. The conversion adds them for
         // IPv6, while the port stays in a member of its own.
         CONV_TEXT(resolve, host, "[2001:db8::7]");
         want.payload.resolve.port = 5062;
         want.payload.resolve.protocol = TOVREK_TRANSPORT_TLS;
       }},
      {"transport wanted",
       [] { return ua::Event(ev::TransportWanted{core::Transport::Tcp, conv_addr("192.0.2.5:5060"), 1400, 1300}); },
       [](EventConversionTest&, const TovrekEvent& got, TovrekEvent& want) {
         want.kind = TOVREK_EVENT_KIND_TRANSPORT_WANTED;
         want.payload.transport_wanted.protocol = TOVREK_TRANSPORT_TCP;
         CONV_TEXT(transport_wanted, destination, "192.0.2.5:5060");
         // The two sizes differ, so mixing them up would show: a request of 1400 bytes against a
         // limit of 1300.
         want.payload.transport_wanted.request_bytes = 1400;
         want.payload.transport_wanted.limit_bytes = 1300;
       }},
      {"recovery gave up",
       [] { return ua::Event(ev::RecoveryGaveUp{ua::RecoveryRung::GiveUp, ua::RecoveryFailure::Unresolved, 3}); },
       [](EventConversionTest&, const TovrekEvent&, TovrekEvent& want) {
         want.kind = TOVREK_EVENT_KIND_RECOVERY;
         want.payload.recovery = {TOVREK_RECOVERY_OUTCOME_GAVE_UP, TOVREK_RECOVERY_RUNG_GIVE_UP,
                                  TOVREK_RECOVERY_FAILURE_UNRESOLVED, 3};
       }},
  };
  for (const AgentCase& c : cases) {
    SCOPED_TRACE(c.name);
    out.clear();
    feed_agent(c.make());
    ASSERT_EQ(out.size(), 1u);
    const TovrekEvent& got = out[0].event;
    // No event has kind 0, so a case that forgets to set its kind fails the comparison.
    TovrekEvent want = base(0);
    c.expect(*this, got, want);
    conv_expect_same_event(got, want);
    EXPECT_NE(got.kind, 16u);
    EXPECT_NE(got.kind, 44u);
  }
  // One conversion has served all the cases, so this total covers every one of them.
  EXPECT_EQ(unclaimed, 0u);
}

TEST_F(EventConversionTest, AMessageKeepsItsTypeAndBodyAndASendsHandleEndsWithThePoll) {
  const core::RawMessage msg =
      conv_message("MESSAGE sip:bob@b.example SIP/2.0", "Content-Type: text/plain;charset=UTF-8\r\n", "hello");
  feed_agent(ev::MessageReceived{std::nullopt, std::nullopt, msg});
  ASSERT_EQ(out.size(), 1u);
  const TovrekEvent& got = out[0].event;
  TovrekEvent want = base(TOVREK_EVENT_KIND_MESSAGE_RECEIVED);
  want.message = msg.bytes().data();
  want.message_len = msg.bytes().size();
  // The parameter after the semicolon belongs to the type and must be kept; cutting at
  // "text/plain" would fail here.
  CONV_TEXT(message, content_type, "text/plain;charset=UTF-8");
  CONV_TEXT(message, body, "hello");
  conv_expect_same_event(got, want);

  // This feed appends to `out` and may reallocate it, so `got` from above must not be used past
  // this point.
  feed_agent(ev::MessageSent{4, core::StatusCode(202), std::nullopt});
  ASSERT_EQ(out.size(), 2u);
  // Copied out of the entry so that it can be looked up once the poll is over. The answer to a
  // send is the last event about it, so finish() retires its handle.
  TovrekHandle send = out[1].event.payload.message.message;
  EXPECT_EQ(out[1].event.payload.message.status_code, 202u);
  finish();
  EXPECT_FALSE(inner().message_sends.lookup(send));
}

// The frequencies are parameters so that a test can choose fractions that show the rounding; the
// durations and the time are whole milliseconds already.
MediaEvent conv_sit(double a, double b, double c) {
  session::ProgressEvent::SpecialInformation sit;
  sit.frequencies = {a, b, c};
  sit.durations_ms = {274, 274, 380};
  sit.at = Duration::from_millis(1200);
  return MediaEvent{MediaEvent::Progress{session::ProgressEvent{sit}}};
}

TEST_F(EventConversionTest, MediaEventsOfACallWithoutASession) {
  feed_media(8, MediaEvent{MediaEvent::Started{session::Codec::G729, core::sdp::Direction::RecvOnly}});
  feed_media(8, MediaEvent{MediaEvent::Secured{core::SrtpSuite::AeadAes256Gcm, std::nullopt}});
  // The event holds whole hertz rounded to the nearest: 913.5 becomes 914, 1370.49 becomes 1370
  // and 1776.7 becomes 1777. Cutting off the fraction would give 913 and 1776.
  feed_media(8, conv_sit(913.5, 1370.49, 1776.7));
  feed_media(8,
             MediaEvent{MediaEvent::DigitReceived{U'5', 5, Duration::from_millis(160), session::DigitSource::InBand}});
  feed_media(8, MediaEvent{MediaEvent::Failed{session::MediaError::of(session::MediaError::Kind::IcePathLost)}});
  // The escaped bytes must pass through unchanged, and the count of 1 goes into `missing`.
  feed_media(8, MediaEvent{MediaEvent::TextReceived{"hi \xEF\xBF\xBD", 1}});
  ASSERT_EQ(out.size(), 6u);
  TovrekHandle call = call_handle(8);
  // No event announced call 8 beforehand. The first media event is enough to give it a handle, and
  // the later ones must share it.
  for (const OutboxEntry& e : out) EXPECT_EQ(e.event.call, call);

  TovrekEvent want = base(TOVREK_EVENT_KIND_MEDIA_STARTED);
  want.call = call;
  want.payload.media.codec = TOVREK_CODEC_G729;
  want.payload.media.direction = TOVREK_DIRECTION_RECVONLY;
  conv_expect_same_event(out[0].event, want);

  // With no encryption report, only the event's own suite.
  want = base(TOVREK_EVENT_KIND_MEDIA_SECURED);
  want.call = call;
  want.payload.media.suite = TOVREK_SRTP_SUITE_AEAD_AES_256_GCM;
  conv_expect_same_event(out[1].event, want);

  want = base(TOVREK_EVENT_KIND_PROGRESS_DETECTED);
  want.call = call;
  want.payload.progress.what = TOVREK_PROGRESS_WHAT_SIT;
  want.payload.progress.tone = TOVREK_PROGRESS_TONE_SPECIAL_INFORMATION;
  want.payload.progress.at_ms = 1200;
  want.payload.progress.sit_hz_1 = 914;
  want.payload.progress.sit_hz_2 = 1370;
  want.payload.progress.sit_hz_3 = 1777;
  want.payload.progress.sit_ms_1 = 274;
  want.payload.progress.sit_ms_2 = 274;
  want.payload.progress.sit_ms_3 = 380;
  conv_expect_same_event(out[2].event, want);

  want = base(TOVREK_EVENT_KIND_IN_BAND_DIGIT);
  want.call = call;
  // The digit is given twice: as the character '5' and, in `event_code`, as the number 5.
  want.payload.media.digit = '5';
  want.payload.media.event_code = 5;
  want.payload.media.held_ms = 160;
  want.payload.media.source = TOVREK_DIGIT_SOURCE_AUDIO;
  conv_expect_same_event(out[3].event, want);

  {
    const TovrekEvent& got = out[4].event;
    want = base(TOVREK_EVENT_KIND_MEDIA_FAILED);
    want.call = call;
    want.payload.media.fault = TOVREK_MEDIA_FAULT_ICE;
    // The expected reason is made by the same to_string, so this checks that the text is passed
    // on, not how it is worded.
    CONV_TEXT(media, reason, to_string(session::MediaError::of(session::MediaError::Kind::IcePathLost)));
    conv_expect_same_event(got, want);
  }
  {
    const TovrekEvent& got = out[5].event;
    want = base(TOVREK_EVENT_KIND_TEXT_RECEIVED);
    want.call = call;
    CONV_TEXT(text, text, "hi \xEF\xBF\xBD");
    want.payload.text.missing = 1;
    conv_expect_same_event(got, want);
  }
}

TEST_F(EventConversionTest, TextsSurviveTheEntrysMoves) {
  // Short texts are where a string keeps its bytes inside itself.
  feed_agent(ev::TransportWanted{core::Transport::Tcp, conv_addr("192.0.2.5:5060"), 1400, 1300});
  std::vector<OutboxEntry> moved;
  for (int i = 0; i < 50; ++i) moved.push_back(OutboxEntry{});
  // The address is 14 characters long, short enough for the inline buffer of the common string
  // implementations. Moving such a string puts its bytes at a new address, so an event pointing
  // into the string itself would be left pointing at the old entry.
  moved.push_back(std::move(out[0]));
  // Destroys the entry moved from, so the text read below cannot be leaning on it.
  out.clear();
  const TovrekTransportWantedEvent& w = moved.back().event.payload.transport_wanted;
  EXPECT_EQ(conv_text(w.destination, w.destination_len), "192.0.2.5:5060");
}

TEST_F(EventConversionTest, MediaStatisticsPointAtTheEntrysSnapshot) {
  session::StreamStatistics stats;
  stats.codec = session::Codec::Opus;
  stats.packets_sent = 50;
  feed_media(2, MediaEvent{MediaEvent::Ended{stats}});
  ASSERT_EQ(out.size(), 1u);
  const TovrekMediaEvent& m = out[0].event.payload.media;
  ASSERT_NE(m.statistics, nullptr);
  EXPECT_EQ(m.codec, TOVREK_CODEC_OPUS);
  EXPECT_EQ(m.statistics->size, sizeof(TovrekStreamStats));
  EXPECT_EQ(m.statistics->packets_sent, 50u);
  // The event only borrows the statistics; this slot of the entry owns them. The pointer is good
  // for as long as the entry lives.
  EXPECT_EQ(out[0].records[1].get(), m.statistics);
}

TEST_F(EventConversionTest, FarewellsMoveIntoTheRingAtTheEndOfThePoll) {
  auto& queues = StackInternals::engine(inner().stack).farewells;
  for (uint32_t i = 0; i < 257; ++i) {
    // The index is stored in two bytes, low byte first, because 257 packets do not fit one: packet
    // 2 is {2, 0} and packet 256 is {0, 1}. The calls cycle through 0, 1 and 2.
    queues.datagrams.push_back(engine::Farewell{i % 3, Bytes{uint8_t(i), uint8_t(i >> 8)}, conv_addr("192.0.2.4:4000")});
  }
  queues.streams.push_back(engine::StreamFarewell{engine::Farewell{1, Bytes{7}, conv_addr("192.0.2.4:4001")},
                                                  core::Transport::Tcp});
  // The stack's round hands them over.
  inner().stack.poll_events(Instant{}, conversion());
  finish();
  FarewellRing& ring = inner().event_state.farewells;
  EXPECT_EQ(ring.waiting(), 256u);
  // 257 datagrams and one stream packet make 258, two more than the 256 the ring holds, so packets
  // 0 and 1 are pushed out.
  EXPECT_EQ(ring.dropped(), 2u);
  EXPECT_TRUE(queues.datagrams.empty());
  EXPECT_TRUE(queues.streams.empty());
  // The two oldest went; the stream packet came last, with its protocol.
  EXPECT_EQ(ring.front()->packet, (Bytes{2, 0}));
  // Packet 2 is now the oldest, and 2 % 3 puts it on call 2. The ring stores the host's handle,
  // not the engine's number.
  EXPECT_EQ(ring.front()->call, call_handle(2));
  StackFarewell last;
  while (auto f = ring.pop()) last = std::move(*f);
  EXPECT_EQ(last.packet, Bytes{7});
  EXPECT_EQ(last.protocol, TOVREK_TRANSPORT_TCP);
}

}  // namespace
}  // namespace tovrek::ffi
