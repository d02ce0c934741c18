/*
 * Tests the engine's polling: the order in which it hands out events, the counters each event
 * changes and the log lines written on the way. Events come from three places, the engine's own
 * queue, the media sessions and the agent, and the tests fill these with media_events, raise and
 * push_agent_event before calling poll. The decision tests instead put entries in the endpoint's
 * decision log and compare the lines that drained returns. Several tests poll more than once,
 * because the list of ready sessions and the decision cursors carry over between polls.
 */
#include <gtest/gtest.h>

#include "tovrek/engine/decision_lines.hpp"
#include "tovrek/engine/engine.hpp"
#include "tovrek-core/tests/endpoint/endpoint_access.hpp"
#include "tovrek/tests/engine_fixture.hpp"

namespace tovrek::engine::testing {

using session::MediaEvent;
using session::SharedMediaSession;

namespace {

namespace ev = ua::event;

MediaEvent step_stalled() { return MediaEvent{MediaEvent::Stalled{Duration::from_secs(1)}}; }
MediaEvent resumed() { return MediaEvent{MediaEvent::Resumed{Duration::from_secs(1)}}; }

// Sets only the two figures that the engine adds to jitter_buffer_events; ended(3, 4) adds 7.
MediaEvent ended(uint64_t shrunk, uint64_t stretched) {
  session::StreamStatistics s;
  s.quality.shrunk = shrunk;
  s.quality.stretched = stretched;
  return MediaEvent{MediaEvent::Ended{s}};
}

using EngineStep = EngineTest;

TEST_F(EngineStep, ReadySessionsGiveOneEventEachInTurn) {
  SharedMediaSession& a = add_session(1);
  SharedMediaSession& b = add_session(2);
  SharedMediaSession& c = add_session(3);
  // add_session already leaves a Started event for each call, which this poll removes before the
  // events under test.
  EXPECT_EQ(poll(), (std::vector<std::string>{"call 1: Started", "call 2: Started", "call 3: Started"}));
  // Each session gets two events at once. All the Stalled events must come out before the first
  // Resumed, so one busy session cannot hold up the others.
  for (SharedMediaSession* s : {&a, &b, &c}) {
    raise(*s, step_stalled());
    raise(*s, resumed());
  }
  EXPECT_EQ(poll(), (std::vector<std::string>{"call 1: Stalled", "call 2: Stalled", "call 3: Stalled",
                                              "call 1: Resumed", "call 2: Resumed", "call 3: Resumed"}));
  // Drained sessions are off the list until their next event.
  raise(b, step_stalled());
  EXPECT_EQ(poll(), std::vector<std::string>{"call 2: Stalled"});
  // Three gaps from the loop and one from the later event of call 2.
  EXPECT_EQ(engine.counters.media_gaps, 4u);
  // Each Started counted one call, and none has ended.
  EXPECT_EQ(engine.counters.active_calls, 3u);
}

TEST_F(EngineStep, TheEnginesOwnQueueComesBeforeSessionsAndTheAgent) {
  SharedMediaSession& a = add_session(1);
  raise(a, step_stalled());
  push_agent_event(ev::Refreshing{4});
  // Queued last but delivered before the session's and the agent's events, so the result cannot
  // come from the order of insertion. Call 9 has no session, which an event in this queue does not
  // need.
  engine.media.media_events.push_back({9, MediaEvent{MediaEvent::Unjoined{}}});
  EXPECT_EQ(poll(), (std::vector<std::string>{"call 1: Started", "call 9: Unjoined", "call 1: Stalled", "Refreshing"}));
}

TEST_F(EngineStep, ASipInfoDigitLeavesAsAMediaDigitInTheSamePoll) {
  push_agent_event(ev::DtmfReceived{7, '#', 250});
  // Not a key of the keypad and sent without a duration, to show what is kept in that case.
  push_agent_event(ev::DtmfReceived{7, 'x', std::nullopt});
  push_agent_event(ev::Refreshing{4});
  EXPECT_EQ(poll(), (std::vector<std::string>{"call 7: DigitReceived", "call 7: DigitReceived", "Refreshing"}));
  // Only the two digits are media events; Refreshing is not among them.
  ASSERT_EQ(media_items.size(), 2u);
  const auto& hash = std::get<MediaEvent::DigitReceived>(media_items[0].event.value);
  EXPECT_EQ(hash.digit, U'#');
  // 11 is the telephone-event code of the # key.
  EXPECT_EQ(hash.event, 11);
  EXPECT_EQ(hash.held, Duration::from_millis(250));
  EXPECT_EQ(hash.source, session::DigitSource::Info);
  const auto& other = std::get<MediaEvent::DigitReceived>(media_items[1].event.value);
  EXPECT_EQ(other.digit, U'x');
  // A character without a code gets 0, which is also the code of the 0 key, so digit and not event
  // tells the two apart.
  EXPECT_EQ(other.event, 0);
  EXPECT_FALSE(other.held);
}

TEST_F(EngineStep, CountersFollowTheirEvents) {
  ev::RegistrationFailed unreachable_contact;
  // This kind of failure changes no counter: expected below has no entry for it.
  unreachable_contact.reason = ua::RegistrationFailure::UnreachableContact;
  ev::RegistrationFailed bad_credentials;
  bad_credentials.reason = ua::RegistrationFailure::BadCredentials;
  ev::CallEnded fork_lost;
  fork_lost.reason = ua::CallEndReason::ForkLost;
  ev::CallEnded expired;
  expired.reason = ua::CallEndReason::Expired;
  // Two attempts of the same account count as two.
  push_agent_event(ev::Registering{1});
  push_agent_event(ev::Registering{1});
  push_agent_event(ev::Registered{1, Duration::from_secs(60), Duration::from_secs(30), any_message(), {}});
  push_agent_event(unreachable_contact);
  push_agent_event(bad_credentials);
  push_agent_event(fork_lost);
  push_agent_event(expired);
  push_agent_event(ev::TransportWanted{});
  push_agent_event(ev::Unregistered{1});
  engine.media.media_events.push_back({1, ended(3, 4)});
  poll();

  // The whole structure is compared, so a counter not set here must still be 0. That also covers
  // the Unregistered event.
  HealthCounters expected;
  expected.registrations_attempted = 2;
  expected.registrations_succeeded = 1;
  expected.registrations_failed_bad_credentials = 1;
  expected.calls_ended_fork_lost = 1;
  expected.calls_ended_expired = 1;
  expected.stream_transport_wanted = 1;
  expected.jitter_buffer_events = 7;
  // Ended with no active call leaves the count at 0.
  EXPECT_EQ(engine.counters, expected);
}

TEST_F(EngineStep, CountersStopAtTheirLargestValue) {
  // One counter starts at its limit and the other just below it, so adding 1 and 10 would wrap
  // both. They must stay at the largest value instead.
  engine.counters.media_gaps = UINT64_MAX;
  engine.counters.jitter_buffer_events = UINT64_MAX - 1;
  engine.media.media_events.push_back({1, step_stalled()});
  engine.media.media_events.push_back({1, ended(5, 5)});
  poll();
  EXPECT_EQ(engine.counters.media_gaps, UINT64_MAX);
  EXPECT_EQ(engine.counters.jitter_buffer_events, UINT64_MAX);
}

TEST_F(EngineStep, IdsOfSessionsThatWentAreSkipped) {
  SharedMediaSession& a = add_session(1);
  SharedMediaSession& b = add_session(2);
  // Removes the Started events, so that only the Stalled ones are left to compare.
  poll();
  raise(a, step_stalled());
  raise(b, step_stalled());
  // Call 1 is already on the ready list when its session goes. The poll has to find that the id
  // leads nowhere and carry on with call 2.
  engine.media.media_sessions.erase(1);
  EXPECT_EQ(poll(), std::vector<std::string>{"call 2: Stalled"});
}

TEST_F(EngineStep, EachItemWritesItsLine) {
  attach_log(kLogDebug);
  ev::CallEnded fork_lost;
  fork_lost.call = 7;
  fork_lost.reason = ua::CallEndReason::ForkLost;
  push_agent_event(fork_lost);
  push_agent_event(ev::IncomingCall{7, std::nullopt, any_message(), std::nullopt});
  engine.media.media_events.push_back({7, step_stalled()});
  poll();
  // The lines follow the order of delivery, so the media event comes first although it was queued
  // last.
  EXPECT_EQ(drained(*log, *sink), (std::vector<std::string>{"call 7: inbound audio stopped arriving",
                                                            "call 7: ended, ForkLost", "call 7: incoming"}));
}

// Callers vary only the byte count, which then tells one decision's line from another's.
core::Decision sent_invite(uint64_t bytes) {
  core::Decision d(core::DecisionReason::RequestSent);
  d.message = core::DecisionMessage{core::MessageDirection::Out, core::Method(core::Method::Tag::Invite), bytes};
  d.address = *SocketAddress::parse("192.0.2.44:5060");
  d.protocol = core::Transport::Udp;
  return d;
}

TEST(DecisionLine, PiecesInTheirOrder) {
  core::Decision refused(core::DecisionReason::TransportRefusedSize);
  refused.message = core::DecisionMessage{core::MessageDirection::In, core::StatusCode(486), 321};
  refused.address = *SocketAddress::parse("[2001:db8::9]:5061");
  refused.protocol = core::Transport::Wss;
  refused.size = core::SizeLimit{70000, 65535};
  // Without a call id the line says "endpoint" in its place.
  EXPECT_EQ(decision_line(std::nullopt, sent_invite(612)), "request.sent endpoint out INVITE 612 bytes 192.0.2.44:5060 UDP");
  // A response shows its status code where a request shows its method. The size and limit appear
  // only when the decision has them.
  EXPECT_EQ(decision_line(std::string("abc@host"), refused),
            "transport.refused.size call-id abc@host in 486 321 bytes [2001:db8::9]:5061 WSS size 70000 limit 65535");
  // Pieces that are not set are left out, and an invalid byte in the call id becomes U+FFFD.
  EXPECT_EQ(decision_line(std::string("x\xff"), core::Decision(core::DecisionReason::DialogCreated)),
            "dialog.created call-id x\xEF\xBF\xBD");
}

TEST_F(EngineStep, DecisionLinesAtDebugOnlyAndEachRetainedDecisionOnce) {
  core::DecisionLog& decisions = core::inside(agent_endpoint()).decision_log();
  decisions.stack_record().push(now, sent_invite(500));
  // record() takes no time, unlike push(), so the log is given the current one first.
  decisions.set_now(now);
  decisions.record("call-a", sent_invite(501));

  attach_log(kLogInfo);
  EXPECT_TRUE(poll().empty());
  EXPECT_TRUE(drained(*log, *sink).empty());
  // A poll at info level must leave no cursor behind; otherwise the two decisions would count as
  // written and be missing once debug is on.
  EXPECT_TRUE(engine.decision_cursors.empty());

  log->set_sink(sink, kLogDebug);
  poll();
  EXPECT_EQ(drained(*log, *sink),
            (std::vector<std::string>{"request.sent endpoint out INVITE 500 bytes 192.0.2.44:5060 UDP",
                                      "request.sent call-id call-a out INVITE 501 bytes 192.0.2.44:5060 UDP"}));
  poll();
  EXPECT_TRUE(drained(*log, *sink).empty());

  decisions.record("call-a", sent_invite(502));
  poll();
  EXPECT_EQ(drained(*log, *sink),
            std::vector<std::string>{"request.sent call-id call-a out INVITE 502 bytes 192.0.2.44:5060 UDP"});

  // Back to info forgets the cursors: debug again writes all that is retained.
  log->set_sink(sink, kLogInfo);
  // The engine looks at the level when it polls, so this pass has to come between the two level
  // changes.
  poll();
  log->set_sink(sink, kLogDebug);
  poll();
  // The decisions with 500, 501 and 502 bytes, all written before.
  EXPECT_EQ(drained(*log, *sink).size(), 3u);
}

TEST_F(EngineStep, DecisionsPushedOutBetweenPassesStillYieldOnlyTheNewOnes) {
  attach_log(kLogDebug);
  core::DiagnosticRecord& record = core::inside(agent_endpoint()).decision_log().stack_record();
  const uint64_t capacity = record.capacity();
  // Fills the record exactly, so that each further push drops the oldest entry.
  for (uint64_t i = 0; i < capacity; ++i) record.push(now, sent_invite(i));
  poll();
  EXPECT_EQ(drained(*log, *sink).size(), capacity);
  for (uint64_t i = 0; i < 3; ++i) record.push(now, sent_invite(1000 + i));
  ASSERT_EQ(record.dropped(), 3u);
  // The record still holds as many entries as before, so a cursor that counted only the entries
  // held would see nothing new. The 3 dropped ones have to be taken into account.
  poll();
  EXPECT_EQ(drained(*log, *sink),
            (std::vector<std::string>{"request.sent endpoint out INVITE 1000 bytes 192.0.2.44:5060 UDP",
                                      "request.sent endpoint out INVITE 1001 bytes 192.0.2.44:5060 UDP",
                                      "request.sent endpoint out INVITE 1002 bytes 192.0.2.44:5060 UDP"}));
}

TEST_F(EngineStep, DecisionLinesArePseudonymisedWithoutTheDiagnosticTrace) {
  attach_log(kLogDebug);
  // attach_log leaves the diagnostic trace on, which is why the other tests here can expect plain
  // addresses.
  log->set_diagnostic_trace(false);
  core::inside(agent_endpoint()).decision_log().stack_record().push(now, sent_invite(500));
  poll();
  const auto lines = drained(*log, *sink);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("request.sent endpoint out INVITE 500 bytes ")) << lines[0];
  EXPECT_EQ(lines[0].find("192.0.2.44"), std::string::npos) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(":5060 UDP")) << lines[0];
}

}  // namespace
}  // namespace tovrek::engine::testing
