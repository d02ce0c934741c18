// Calls' media from the engine's side: media start under each SRTP policy,
// the entries incoming and forked calls file, the end of a call, SIP INFO
// digits, and the ICE and TURN bookkeeping of the call operations.
#include <gtest/gtest.h>

#include <string>

#include "testing/agent_internals.hpp"
#include "tovrek-ua/agent/agent.hpp"
#include "tovrek-ua/call/call_commands.hpp"
#include "tovrek-ua/call/call_usage.hpp"
#include "tovrek/engine/call_ice.hpp"
#include "tovrek/engine/call_media.hpp"
#include "tovrek/stack/media_answers.hpp"
#include "tovrek/stack/media_offers.hpp"
#include "tovrek/engine/media_start.hpp"
#include "tovrek/engine/quality_report.hpp"
#include "testing/descriptions.hpp"
#include "tovrek-rtp/wire.hpp"
#include "tovrek/session/media_flow.hpp"
#include "tovrek/stack/call_reactions.hpp"
#include "tovrek/tests/engine_fixture.hpp"
#include "tovrek/tests/negotiation_fixture.hpp"

namespace tovrek::engine::testing {
using tovrek::ua::testing::AgentInternals;

using session::CallEntry;
using session::IcePolicy;
using session::MediaEvent;
using session::MediaSession;
using session::SrtpPolicy;

namespace {

namespace ev = ua::event;
using K = session::MediaError::Kind;

const std::string kCallMediaFingerprint =
    "sha-256 AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89";
// Includes the "inline:" prefix, so the descriptions below append it directly after the suite name
// and a space.
const std::string kCallMediaKey = "inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz";

// Builds a minimal INVITE. An empty body leaves out Content-Type and gives Content-Length 0, which
// stands for a call or re-offer without a description. The result of parsing is dereferenced
// unchecked, so the text must stay well formed.
core::RawMessage invite_with(std::string_view body) {
  std::string text =
      "INVITE sip:a@192.0.2.1 SIP/2.0\r\nVia: SIP/2.0/UDP 198.51.100.7;branch=z9hG4bK1\r\n"
      "From: <sip:b@198.51.100.7>;tag=1\r\nTo: <sip:a@192.0.2.1>\r\nCall-ID: c1\r\nCSeq: 1 INVITE\r\n";
  text += body.empty() ? "Content-Length: 0\r\n\r\n"
                       : "Content-Type: application/sdp\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  text += body;
  return *core::RawMessage::from_bytes(Bytes(text.begin(), text.end()));
}

// The events the agent queues for a received INVITE and re-offer, with the
// offer it read from the body.
ua::Event incoming_call(uint32_t call, std::string_view body) {
  core::RawMessage invite = invite_with(body);
  // The offer is read before the next line moves the message into the event; the other order would
  // read from a moved-from message.
  core::sdp::SharedDescription offer = tovrek::testing::received_description(invite);
  return ev::IncomingCall{call, std::nullopt, std::move(invite), std::nullopt, std::move(offer)};
}
// Reuses the INVITE text of a first call. That is enough here, because the event goes straight to
// the engine and no agent matches it to a dialog.
ua::Event reoffer(uint32_t call, std::string_view body) {
  core::RawMessage request = invite_with(body);
  core::sdp::SharedDescription offer = tovrek::testing::received_description(request);
  return ev::Reoffer{call, std::move(request), std::move(offer)};
}

// Lets a test set up a call from two descriptions without any signalling, start its media
// directly, and read the events that were raised.
class CallMedia : public EngineTest {
 protected:
  // Files an entry as placing a call would, with both descriptions.
  CallEntry& entry_with(uint32_t call, SrtpPolicy policy, const std::string& local, const std::string& remote) {
    // An entry already filed under the same id is replaced. Both texts must parse, as the results
    // are dereferenced unchecked. The reference returned is to the filed entry, so a test can
    // watch it change.
    CallEntry entry;
    entry.media_address = kLocal;
    entry.profile.codecs = {session::Codec::Pcmu};
    entry.profile.srtp_policy = policy;
    entry.local_description = *core::sdp::SdpLimits::default_parse(local);
    entry.remote_description = *core::sdp::SdpLimits::default_parse(remote);
    return engine.media.media_calls.insert_or_assign(call, std::move(entry)).first->second;
  }

  // Takes the events and empties the queue, so each call returns just what was raised since the
  // last one. Calling it and dropping the result discards the events of a set-up step.
  std::vector<MediaEvent> take_events() {
    std::vector<MediaEvent> out;
    for (auto& e : engine.media.media_events) out.push_back(std::move(e.event));
    engine.media.media_events.clear();
    return out;
  }
};

// `local` and `remote` are the tail of a description, from the transport profile of the m= line
// on; description() puts the address and port in front.
struct StartCase {
  const char* name;
  SrtpPolicy policy;
  std::string local;
  std::string remote;
  std::optional<K> failure;  // none: Started
  bool refused;              // the call is to be hung up with 488
};

// Runs media_session_start on five pairs of descriptions. Each start raises exactly one event,
// Started or Failed; a failed one leaves no session, and srtp_refused is set for the failures that
// are to end the call.
TEST_F(CallMedia, AnswersStartOrFailByTheCallsPolicy) {
  const std::string dtls_local =
      "UDP/TLS/RTP/SAVP 0\r\na=rtpmap:0 PCMU/8000\r\na=fingerprint:" + kCallMediaFingerprint +
      "\r\na=setup:actpass\r\na=rtcp-mux\r\n";
  // Gives RTCP a port of its own and no a=rtcp-mux, though this end offered it. That is what makes
  // the DTLS start fail.
  const std::string dtls_remote =
      "UDP/TLS/RTP/SAVP 0\r\na=rtpmap:0 PCMU/8000\r\na=fingerprint:" + kCallMediaFingerprint +
      "\r\na=setup:active\r\na=rtcp:5001\r\n";
  // A crypto line under plain RTP/AVP is how best effort offers SRTP: a far end that ignores the
  // line can still answer in the clear.
  const std::string crypto_plain =
      "RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\na=crypto:1 AES_CM_128_HMAC_SHA1_80 " + kCallMediaKey + "\r\n";
  // The same shape with a suite that does not exist, so the answer claims SRTP but gives nothing
  // usable.
  const std::string unusable =
      "RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\na=crypto:1 NO_SUCH_SUITE " + kCallMediaKey + "\r\n";
  const std::string sdes =
      "RTP/SAVP 0\r\na=rtpmap:0 PCMU/8000\r\na=crypto:1 AES_CM_128_HMAC_SHA1_80 " + kCallMediaKey + "\r\n";
  const std::string plain = "RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";
  // The two best-effort rows mark the line: an answer without crypto falls back to plain RTP and
  // starts, while one with crypto that cannot be used fails and refuses the call. The DTLS row
  // fails without refusing it.
  const std::vector<StartCase> cases{
      {"plain PCMU", SrtpPolicy::NotOffered, plain, plain, std::nullopt, false},
      {"DTLS with its own RTCP port", SrtpPolicy::Dtls, dtls_local, dtls_remote, K::DtlsNeedsRtcpMux, false},
      {"best effort, unusable crypto", SrtpPolicy::BestEffort, crypto_plain, unusable, K::UnusableKeying, true},
      {"best effort, plain answer", SrtpPolicy::BestEffort, crypto_plain, plain, std::nullopt, false},
      {"required, plain answer", SrtpPolicy::Required, sdes, plain, K::SrtpRequired, true},
  };
  // Each row has its own id, so a session or entry left by one row cannot affect the next.
  uint32_t call = 1;
  for (const StartCase& c : cases) {
    SCOPED_TRACE(c.name);
    entry_with(call, c.policy, description("192.0.2.10", 4000, c.local),
               description("198.51.100.7", 5000, c.remote));
    media_session_start(engine, call, now);
    const auto events = take_events();
    ASSERT_EQ(events.size(), 1u);
    if (c.failure) {
      const auto* failed = std::get_if<MediaEvent::Failed>(&events[0].value);
      ASSERT_NE(failed, nullptr);
      EXPECT_EQ(failed->error.kind, *c.failure) << to_string(failed->error);
      // A failed start must not leave a session behind that could still send or take RTP for the
      // call.
      EXPECT_FALSE(engine.media.media_sessions.contains(call));
    } else {
      const auto* started = std::get_if<MediaEvent::Started>(&events[0].value);
      ASSERT_NE(started, nullptr);
      EXPECT_EQ(started->codec, session::Codec::Pcmu);
      EXPECT_EQ(started->direction, session::Direction::SendRecv);
    }
    EXPECT_EQ(engine.media.media_calls.at(call).srtp_refused, c.refused);
    ++call;
  }
}

// Starting a call again compares what was agreed with what runs: the same descriptions raise no
// event, and a new far address raises Changed, not a second Started.
TEST_F(CallMedia, AStartThatAgreesWhatRunsRaisesNothingAndANewAddressIsAChange) {
  const std::string plain = "RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";
  entry_with(3, SrtpPolicy::NotOffered, description("192.0.2.10", 4000, plain),
             description("198.51.100.7", 5000, plain));
  media_session_start(engine, 3, now);
  ASSERT_EQ(take_events().size(), 1u);
  media_session_start(engine, 3, now);
  EXPECT_TRUE(take_events().empty());

  engine.media.media_calls.at(3).remote_description =
      *core::sdp::SdpLimits::default_parse(description("198.51.100.8", 5002, plain));
  media_session_start(engine, 3, now);
  const auto events = take_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<MediaEvent::Changed>(events[0].value));
}

// Feeds two IncomingCall events with the same id. The second has no body, and the entry must then
// have no far description instead of keeping the one from the first.
TEST_F(CallMedia, AnIncomingCallFilesItsOfferAndASecondOneReplacesTheEntry) {
  const std::string offer = description("198.51.100.7", 5000, "RTP/AVP 0\r\n");
  stack::handle_call_event(engine, incoming_call(9, offer), agent, now);
  ASSERT_NE(engine.call_entry(9), nullptr);
  ASSERT_TRUE(engine.call_entry(9)->remote_description);
  EXPECT_EQ(engine.call_entry(9)->remote_description->media.at(0).port, 5000);

  stack::handle_call_event(engine, incoming_call(9, ""), agent, now);
  ASSERT_NE(engine.call_entry(9), nullptr);
  EXPECT_FALSE(engine.call_entry(9)->remote_description);
  // The new entry starts from the engine's default codecs, not from what the replaced one held.
  EXPECT_EQ(engine.call_entry(9)->profile.codecs, engine.media_defaults.codecs);
}

// A branch gets a copy of the entry of the call it forked from, and fork_roots maps it to the
// first call placed, however many forks lie between.
TEST_F(CallMedia, ForkedBranchesCopyTheEntryAndMapToTheFirstCall) {
  // Call 1 has no entry yet, so there is nothing to copy and the fork files none for call 2.
  stack::handle_call_event(engine, ua::Event{ev::CallForked{1, 2}}, agent, now);
  EXPECT_EQ(engine.call_entry(2), nullptr);

  engine.media.media_calls.emplace(1, CallEntry{});
  engine.media.media_calls.set_media_address(1, kLocal);
  stack::handle_call_event(engine, ua::Event{ev::CallForked{1, 2}}, agent, now);
  // Call 3 forks from call 2, itself a branch. Its root must still come out as 1, so the root is
  // looked up and not just taken from the event.
  stack::handle_call_event(engine, ua::Event{ev::CallForked{2, 3}}, agent, now);
  EXPECT_TRUE(engine.call_entry(1)->forked);
  ASSERT_NE(engine.call_entry(3), nullptr);
  EXPECT_EQ(engine.call_entry(3)->media_address, kLocal);
  EXPECT_EQ(engine.media.fork_roots.at(2), 1u);
  EXPECT_EQ(engine.media.fork_roots.at(3), 1u);
}

// A CallEnded removes both the entry and the session, raises one Ended, and leaves a datagram in
// the farewells for the far end.
TEST_F(CallMedia, TheEndOfACallTearsItsMediaDownWithAByeAndItsStatistics) {
  add_session(4);
  // Drops what setting up the session may have raised, so the count below is of the call's end
  // alone.
  engine.media.media_events.clear();
  ev::CallEnded ended;
  ended.call = 4;
  stack::handle_call_event(engine, ua::Event{std::move(ended)}, agent, now);
  EXPECT_EQ(engine.call_entry(4), nullptr);
  EXPECT_FALSE(engine.media.media_sessions.contains(4));
  const auto events = take_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<MediaEvent::Ended>(events[0].value));
  ASSERT_FALSE(engine.farewells.datagrams.empty());
  // The farewell goes to port 5001, the RTCP port one above the far end's RTP port 5000.
  EXPECT_EQ(engine.farewells.datagrams.front().destination, *SocketAddress::parse("198.51.100.7:5001"));
}

TEST_F(CallMedia, InfoDigitsCarryTheirEventCodes) {
  // The codes are those of RTP telephone events: digits stand for themselves, * is 10, # is 11,
  // and A to D are 12 to 15. Letters count in either case, so 'b' gives 13. A character outside
  // the set gives 0, the same code as '0'.
  const std::vector<std::pair<char, uint8_t>> cases{{'5', 5}, {'*', 10}, {'#', 11}, {'b', 13}, {'D', 15}, {'x', 0}};
  for (const auto& [digit, code] : cases) {
    // The test files no entry for call 7; the digit is reported all the same, marked as having
    // come by INFO.
    stack::handle_call_event(engine, ua::Event{ev::DtmfReceived{7, digit, 120}}, agent, now);
    const auto events = take_events();
    ASSERT_EQ(events.size(), 1u);
    const auto* received = std::get_if<MediaEvent::DigitReceived>(&events[0].value);
    ASSERT_NE(received, nullptr);
    EXPECT_EQ(received->event, code) << digit;
    EXPECT_EQ(received->source, session::DigitSource::Info);
  }
}

// Follows the ICE description through three policies: none when ICE is off, fresh credentials when
// it is offered and the same ones when asked again, and for a lite end a single candidate at the
// mapped address.
TEST_F(CallMedia, IceDescriptionsKeepTheirCredentialsAndALiteEndAnswersAtItsMappedAddress) {
  const auto mapped = SocketAddress::parse("203.0.113.5:6000");
  auto off = ice_description_for_call(engine.media, false, 1, IcePolicy::Off, kLocal, mapped, true, now);
  // Success and an empty value are different things here: the outer result says that nothing went
  // wrong, the inner one that there is no ICE to describe.
  ASSERT_TRUE(off);
  EXPECT_FALSE(*off);

  auto first = ice_description_for_call(engine.media, false, 1, IcePolicy::Offered, kLocal, mapped, true, now);
  ASSERT_TRUE(first && *first);
  // Both lengths are above the minimum ICE sets, 4 characters for the ufrag and 22 for the
  // password.
  EXPECT_EQ((*first)->ufrag.size(), 8u);
  EXPECT_EQ((*first)->password.size(), 24u);
  EXPECT_EQ((*first)->controlled, 0);
  engine.media.media_calls.emplace(1, CallEntry{});
  // Files the first description with the call, as this is where the next request finds its
  // credentials. New ones in mid-call would tell the far end that ICE restarts.
  engine.media.media_calls.at(1).ice = **first;
  auto again = ice_description_for_call(engine.media, true, 1, IcePolicy::Offered, kLocal, mapped, true, now);
  ASSERT_TRUE(again && *again);
  EXPECT_EQ((*again)->ufrag, (*first)->ufrag);

  // Asked for call 2, which has no entry, so nothing carries over from call 1. A lite end makes no
  // checks of its own, so it takes the controlled role.
  auto lite = ice_description_for_call(engine.media, false, 2, IcePolicy::Lite, kLocal, mapped, true, now);
  ASSERT_TRUE(lite && *lite);
  EXPECT_EQ((*lite)->lite, 1);
  EXPECT_EQ((*lite)->controlled, 1);
  ASSERT_EQ((*lite)->candidates.size(), 1u);
  EXPECT_EQ((*lite)->candidates[0].address, *mapped);
}

// Makes a handoff whose socket address has the given port. Nothing is sent to the server; the
// tests use the port to tell one handoff from another.
session::TurnRelayHandoff turn_client(uint16_t port) {
  nat::TurnSettings settings;
  settings.password = SecretBytes(std::string_view("secret"));
  return session::TurnRelayHandoff{nat::TurnClient(std::move(settings)),
                                   *SocketAddress::parse("192.0.2.10:" + std::to_string(port)),
                                   *SocketAddress::parse("192.0.2.99:3478")};
}

TEST_F(CallMedia, RelayReturnsKeepTheLatest256) {
  // Pushes ports 1000 to 1299, which is 300 handoffs. With 256 kept, the oldest 44 go, so the
  // front is 1044 and the back 1299.
  for (uint16_t i = 0; i < 300; ++i) push_relay_return(engine.media, turn_client(static_cast<uint16_t>(1000 + i)));
  ASSERT_EQ(engine.media.relay_returns.size(), 256u);
  EXPECT_EQ(engine.media.relay_returns.front().socket.port(), 1044);
  EXPECT_EQ(engine.media.relay_returns.back().socket.port(), 1299);
}

// No account 77 was added, so the agent refuses the INVITE. The call must then leave no entry and
// no ICE plan, and the TURN client moved in with the settings must come back through
// relay_returns, or its owner would lose it.
TEST_F(CallMedia, AnInviteTheAgentRefusesFilesNothingAndHandsTheTurnClientBack) {
  session::CallMediaSettings settings = default_call_settings(engine, std::nullopt);
  settings.profile.ice_policy = IcePolicy::Offered;
  // Port 4000 makes the handoff's socket equal kLocal, which the last check relies on.
  settings.turn = turn_client(4000);
  auto placed = tovrek::stack::send_media_offer(
      engine, agent, 77, ua::CallRequest(*core::Uri::parse("sip:bob@192.0.2.5")), kLocal, std::move(settings), now);
  ASSERT_FALSE(placed);
  EXPECT_EQ(placed.error().kind, K::Signalling);
  EXPECT_TRUE(engine.media.media_calls.empty());
  EXPECT_TRUE(engine.media.ice_plans.empty());
  ASSERT_EQ(engine.media.relay_returns.size(), 1u);
  EXPECT_EQ(engine.media.relay_returns.front().socket, kLocal);
}

// The body of the message the agent sent last, drained.
std::string last_body(ua::Agent& agent) {
  // Empties the agent's transmit queue and returns the body of the final message, or an empty
  // string when nothing was waiting. It also serves to discard what is queued.
  std::string body;
  while (auto out = agent.poll_transmit()) {
    const std::string text(out->bytes->begin(), out->bytes->end());
    body = text.substr(text.find("\r\n\r\n") + 4);
  }
  return body;
}

// One mix of SRTP policy, ICE policy and a text stream; `text` gives the call a second media
// address.
struct BuiltCase {
  const char* name;
  SrtpPolicy srtp;
  IcePolicy ice;
  bool text;
};

// The engine's offers and answers cross to the agent as values and are not
// read back: each goes out as its own text, which reads as it.
TEST_F(CallMedia, BuiltOffersAndAnswersGoOutAsTheirTextAndReadBackAsThemselves) {
  const SocketAddress signalling = *SocketAddress::parse("192.0.2.10:5060");
  const SocketAddress far = *SocketAddress::parse("198.51.100.7:5060");
  (void)agent.receive(core::transport_input::Bound{signalling, std::nullopt, 1, core::Transport::Udp}, now);
  ua::AccountConfig config(*core::Uri::parse("sip:alice@example.com"), *core::Uri::parse("sip:alice@192.0.2.10"));
  config.destination = far;
  // The id given to the transport in the Bound input above; the account sends over that one.
  config.transport = 1;
  const ua::AccountId account = agent.add_account(std::move(config));
  const std::vector<BuiltCase> cases{{"plain", SrtpPolicy::NotOffered, IcePolicy::Off, false},
                                     {"sdes", SrtpPolicy::Offered, IcePolicy::Off, false},
                                     {"dtls", SrtpPolicy::Dtls, IcePolicy::Off, false},
                                     {"dtls or sdes with ice", SrtpPolicy::DtlsOrSdes, IcePolicy::Offered, false},
                                     {"text", SrtpPolicy::NotOffered, IcePolicy::Off, true}};
  int n = 0;
  for (const BuiltCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Builds a new set for each use, since the offer and the answer each take one and both must be
    // made from the same choices.
    const auto settings = [&] {
      session::CallMediaSettings s = default_call_settings(engine, std::nullopt);
      s.profile.srtp_policy = c.srtp;
      s.profile.ice_policy = c.ice;
      if (c.text) s.text_address = *SocketAddress::parse("192.0.2.10:4002");
      return s;
    };
    auto placed = tovrek::stack::send_media_offer(
        engine, agent, account, ua::CallRequest(*core::Uri::parse("sip:bob@example.com")), kLocal, settings(), now);
    ASSERT_TRUE(placed) << to_string(placed.error());
    const core::sdp::SessionDescription& offer = *engine.call_entry(*placed)->local_description;
    // Draining here leaves the queue empty, so a later body cannot be mistaken for this offer.
    const std::string sent = last_body(agent);
    EXPECT_EQ(sent, offer.to_string());
    // Text equality alone would miss a description that prints well but reads back as something
    // else, so the sent text is parsed and compared as a value too.
    EXPECT_EQ(core::sdp::SdpLimits::default_parse(sent), offer);

    // The same offer received, and answered.
    const std::string id = std::to_string(++n);
    const std::string invite =
        "INVITE sip:alice@192.0.2.10 SIP/2.0\r\nVia: SIP/2.0/UDP 198.51.100.7:5060;branch=z9hG4bK-built" + id +
        "\r\nMax-Forwards: 70\r\nFrom: <sip:bob@example.com>;tag=b" + id +
        "\r\nTo: <sip:alice@example.com>\r\nCall-ID: built-" + id +
        "\r\nCSeq: 1 INVITE\r\nContact: <sip:bob@198.51.100.7:5060>\r\nContent-Type: application/sdp\r\n"
        "Content-Length: " + std::to_string(sent.size()) + "\r\n\r\n" + sent;
    // Each case's INVITE comes later than the one before: 2 s after `now` for the first, 10 s for
    // the fifth.
    const Instant at = now + Duration::from_secs(uint64_t(n) * 2);
    (void)agent.receive(core::transport_input::Datagram{far, signalling, as_bytes(invite), 1}, at);
    std::optional<uint32_t> call;
    while (auto e = agent.pop_event()) {
      if (const auto* in = e->get<ev::IncomingCall>()) call = in->call;
      // The engine has to see IncomingCall to file the entry; without it send_media_answer would
      // fail with NoSuchCall.
      stack::handle_call_event(engine, *e, agent, at);
    }
    ASSERT_TRUE(call);
    (void)last_body(agent);
    // The line above emptied the queue of whatever the agent sent on receiving the INVITE, so the
    // next body read is the answer's.
    auto answered = tovrek::stack::send_media_answer(engine, agent, *call, kLocal, settings(), at);
    ASSERT_TRUE(answered) << to_string(answered.error());
    const core::sdp::SessionDescription& answer = *engine.call_entry(*call)->local_description;
    const std::string answer_sent = last_body(agent);
    EXPECT_EQ(answer_sent, answer.to_string());
    EXPECT_EQ(core::sdp::SdpLimits::default_parse(answer_sent), answer);
  }
}

// The far end's 200 to the INVITE the agent sent last, carrying `body`.
std::string ok_to_last_invite(ua::Agent& agent, const std::string& body) {
  // Drains the queue and keeps the last message, so the INVITE must be the latest thing the agent
  // sent.
  std::string invite;
  while (auto out = agent.poll_transmit()) invite.assign(out->bytes->begin(), out->bytes->end());
  // Matches a whole header name in either case: the colon must follow it directly. The size check
  // comes first, as it keeps line[name.size()] within the line.
  const auto starts = [](std::string_view line, std::string_view name) {
    return line.size() > name.size() && ascii_iequals(line.substr(0, name.size()), name) && line[name.size()] == ':';
  };
  std::string out = "SIP/2.0 200 OK\r\n";
  // Starts after the request line and goes on line by line until a CRLF is found right at `at`,
  // which is the blank line before the body. The body is therefore never searched for headers.
  for (size_t at = invite.find("\r\n") + 2, end; (end = invite.find("\r\n", at)) != at; at = end + 2) {
    const std::string line = invite.substr(at, end - at);
    // A response has to repeat these headers unchanged for the agent to match it to its INVITE. To
    // is copied as well, but with a tag added, which sets up the dialog.
    if (starts(line, "Via") || starts(line, "From") || starts(line, "Call-ID") || starts(line, "CSeq"))
      out += line + "\r\n";
    else if (starts(line, "To"))
      out += line + ";tag=far\r\n";
  }
  return out + "Contact: <sip:bob@198.51.100.7:5060>\r\nContent-Type: application/sdp\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The media side takes the far end's description only as the agent read
// it: a body over the agent's configured limit is no description to the
// media either, though it is well within the limits an SDP parse takes by
// default.
TEST_F(CallMedia, ABodyOverTheAgentsSdpLimitIsNoDescriptionToTheMedia) {
  const SocketAddress signalling = *SocketAddress::parse("192.0.2.10:5060");
  const SocketAddress far = *SocketAddress::parse("198.51.100.7:5060");
  const std::string offer = description("198.51.100.7", 5000, "RTP/AVP 0\r\n");
  // Two rounds, one with the default limit and one with 64 bytes. The offer is the same in both,
  // and `readable` is worked out from its size, so the same checks serve either outcome.
  for (const uint32_t body_bytes : {core::sdp::SdpLimits{}.body_bytes, uint32_t{64}}) {
    SCOPED_TRACE(body_bytes);
    const bool readable = offer.size() <= body_bytes;
    core::EndpointConfig endpoint;
    endpoint.sdp_limits.body_bytes = body_bytes;
    std::array<uint8_t, 32> entropy{};
    entropy[0] = 9;
    // The limit is part of the configuration the agent is created with, so each round makes an
    // agent of its own, and an engine to go with it.
    ua::Agent limited = std::move(*ua::Agent::create(endpoint, ByteSpan(entropy.data(), entropy.size())));
    Engine media(session::default_codec_catalogue(), ByteSpan(kSeed));
    (void)limited.receive(core::transport_input::Bound{signalling, std::nullopt, 1, core::Transport::Udp}, now);
    ua::AccountConfig config(*core::Uri::parse("sip:alice@example.com"), *core::Uri::parse("sip:alice@192.0.2.10"));
    config.destination = far;
    config.transport = 1;
    const ua::AccountId account = limited.add_account(std::move(config));
    // Feeds one datagram to the agent and passes every event it queues to the engine. Returns the
    // id of a call that came in, or nothing, as for a response.
    const auto deliver = [&](const std::string& text, Instant at) {
      (void)limited.receive(core::transport_input::Datagram{far, signalling, as_bytes(text), 1}, at);
      std::optional<uint32_t> incoming;
      while (auto e = limited.pop_event()) {
        if (const auto* in = e->get<ev::IncomingCall>()) incoming = in->call;
        stack::handle_call_event(media, *e, limited, at);
      }
      return incoming;
    };

    // A received call's offer.
    const std::string invite =
        "INVITE sip:alice@192.0.2.10 SIP/2.0\r\nVia: SIP/2.0/UDP 198.51.100.7:5060;branch=z9hG4bK-limit\r\n"
        "Max-Forwards: 70\r\nFrom: <sip:bob@example.com>;tag=b1\r\nTo: <sip:alice@example.com>\r\n"
        "Call-ID: limit-1\r\nCSeq: 1 INVITE\r\nContact: <sip:bob@198.51.100.7:5060>\r\n"
        "Content-Type: application/sdp\r\nContent-Length: " + std::to_string(offer.size()) + "\r\n\r\n" + offer;
    const std::optional<uint32_t> received = deliver(invite, now);
    ASSERT_TRUE(received);
    ASSERT_NE(media.call_entry(*received), nullptr);
    // The call is filed either way; an unreadable body costs it just its description.
    EXPECT_EQ(media.call_entry(*received)->remote_description.has_value(), readable);

    // A placed call's answer in the 200.
    auto placed = tovrek::stack::send_media_offer(media, limited, account,
                                                  ua::CallRequest(*core::Uri::parse("sip:bob@example.com")), kLocal,
                                                  default_call_settings(media, std::nullopt), now);
    ASSERT_TRUE(placed) << to_string(placed.error());
    (void)deliver(ok_to_last_invite(limited, offer), now + Duration::from_secs(1));
    ASSERT_NE(media.call_entry(*placed), nullptr);
    // The signalling does not depend on the SDP: the 200 confirms the call even when its body was
    // over the limit. The checks after this one show that only the description and the session are
    // missing.
    EXPECT_EQ(limited.call_commands().call_state(*placed), static_cast<uint8_t>(ua::CallState::Confirmed));
    EXPECT_EQ(limited.call_commands().call_has_both_sdp(*placed), readable);
    EXPECT_EQ(media.call_entry(*placed)->remote_description.has_value(), readable);
    EXPECT_EQ(media.media.media_sessions.contains(*placed), readable);
  }
}

// Two different refusals. Without an entry there is no call to answer. With an entry filed from an
// INVITE without a body, an early answer fails too, as there is no offer for it to answer.
TEST_F(CallMedia, AnswersNeedTheCallsEntry) {
  auto answered = tovrek::stack::send_media_answer(engine, agent, 5, kLocal, std::nullopt, now);
  ASSERT_FALSE(answered);
  EXPECT_EQ(answered.error().kind, K::NoSuchCall);
  stack::handle_call_event(engine, incoming_call(5, ""), agent, now);
  auto rung = tovrek::stack::send_media_ring(engine, agent, 5, kLocal, std::nullopt, now);
  ASSERT_FALSE(rung);
  EXPECT_EQ(rung.error().kind, K::NoDescription);
}

struct ReofferCase {
  const char* name;
  SrtpPolicy policy;
  std::string offer;         // empty: a re-INVITE without a body
  std::optional<K> refusal;  // the Failed it raises; none: no media event
};

// Starts a call on SDES keys, then offers it something new. A re-offer that the running keys or
// the policy cannot take raises Failed with its kind; the others raise no media event.
TEST_F(CallMedia, ReoffersTheRunningKeysCannotTakeAreRefusedWithTheirReason) {
  const std::string theirs = "inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz";
  // This end's key in the entry. The "a new key" row offers the same string as the far end's,
  // where it matters only that it differs from `theirs`.
  const std::string ours = "inline:MTIzNDU2Nzg5MDEyMzQ1Njc4OTAxMjM0NTY3ODkw";
  const auto sdes = [](const std::string& suite, const std::string& key) {
    return "RTP/SAVP 0\r\na=rtpmap:0 PCMU/8000\r\na=crypto:1 " + suite + " " + key + "\r\n";
  };
  // The first two rows keep the far key and change the suite. The 32-bit tag shortens the
  // authentication but leaves the AES-CM cipher and its key as they were, so it passes; AEAD is
  // another cipher and is refused.
  const std::vector<ReofferCase> cases{
      {"same key under AEAD", SrtpPolicy::Offered, sdes("AEAD_AES_128_GCM", theirs), K::UnusableKeying},
      {"same key under the 32-bit tag", SrtpPolicy::Offered, sdes("AES_CM_128_HMAC_SHA1_32", theirs), std::nullopt},
      {"a new key", SrtpPolicy::Offered, sdes("AES_CM_128_HMAC_SHA1_80", ours), std::nullopt},
      {"plain under required", SrtpPolicy::Required, "RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n", K::SrtpRequired},
      {"no description", SrtpPolicy::Offered, "", std::nullopt},
  };
  uint32_t call = 20;
  for (const ReofferCase& c : cases) {
    SCOPED_TRACE(c.name);
    CallEntry& entry = entry_with(call, c.policy,
                                  description("192.0.2.10", 4000, sdes("AES_CM_128_HMAC_SHA1_80", ours)),
                                  description("198.51.100.7", 5000, sdes("AES_CM_128_HMAC_SHA1_80", theirs)));
    // The keys must be running before the re-offer comes, and the Started this raises is taken out
    // of the way.
    media_session_start(engine, call, now);
    ASSERT_EQ(take_events().size(), 1u);
    const uint64_t version = entry.session_version;
    const std::string body = c.offer.empty() ? "" : description("198.51.100.7", 5000, c.offer);
    stack::handle_call_event(engine, reoffer(call, body), agent, now);
    const auto events = take_events();
    if (c.refusal) {
      ASSERT_EQ(events.size(), 1u);
      const auto* failed = std::get_if<MediaEvent::Failed>(&events[0].value);
      ASSERT_NE(failed, nullptr);
      EXPECT_EQ(failed->error.kind, *c.refusal) << to_string(failed->error);
    } else {
      EXPECT_TRUE(events.empty());
    }
    // Holds for refused and accepted rows alike: handling the event leaves the version of this
    // end's description where it was.
    EXPECT_EQ(engine.call_entry(call)->session_version, version);
    ++call;
  }
}

// The re-offer has an m=video line and no audio at all. It is turned away without a media event,
// as the running audio has not failed.
TEST_F(CallMedia, AVideoOnlyReofferIsRefusedWithoutAMediaEvent) {
  entry_with(30, SrtpPolicy::Offered, description("192.0.2.10", 4000, "RTP/AVP 0\r\n"),
             description("198.51.100.7", 5000, "RTP/AVP 0\r\n"));
  media_session_start(engine, 30, now);
  take_events();
  const std::string video =
      "v=0\r\no=- 1 2 IN IP4 198.51.100.7\r\ns=-\r\nc=IN IP4 198.51.100.7\r\nt=0 0\r\nm=video 5002 RTP/AVP 96\r\n"
      "a=rtpmap:96 H264/90000\r\n";
  stack::handle_call_event(engine, reoffer(30, video), agent, now);
  EXPECT_TRUE(take_events().empty());
}

// A 200 without a body, so the confirmation brings no new description and the entry keeps the one
// the test filed.
core::RawMessage ok_response() {
  const std::string text =
      "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 192.0.2.10;branch=z9hG4bK1\r\nFrom: <sip:a@192.0.2.10>;tag=1\r\n"
      "To: <sip:b@198.51.100.7>;tag=2\r\nCall-ID: c1\r\nCSeq: 1 INVITE\r\nContent-Length: 0\r\n\r\n";
  return *core::RawMessage::from_bytes(Bytes(text.begin(), text.end()));
}

// The branches of a forked INVITE all received the same SDES key, so a confirmed call offers a key
// of its own, once. With DTLS each branch gets its keys from its own handshake, so no such
// re-offer is due. The log tells the two apart.
TEST_F(CallMedia, AForkedSdesCallReoffersAKeyOfItsOwnOnceAndADtlsForkDoesNot) {
  attach_log(kLogInfo);
  const std::string sdes =
      "RTP/SAVP 0\r\na=rtpmap:0 PCMU/8000\r\na=crypto:1 AES_CM_128_HMAC_SHA1_80 " + kCallMediaKey + "\r\n";
  const std::string ours = "RTP/SAVP 0\r\na=rtpmap:0 PCMU/8000\r\na=crypto:1 AES_CM_128_HMAC_SHA1_80 "
                           "inline:MTIzNDU2Nzg5MDEyMzQ1Njc4OTAxMjM0NTY3ODkw\r\n";
  entry_with(40, SrtpPolicy::Offered, description("192.0.2.10", 4000, ours), description("198.51.100.7", 5000, sdes));
  // Marks the call as CallForked would, without filing a second branch.
  engine.media.media_calls.at(40).forked = true;
  ev::CallConfirmed confirmed;
  confirmed.call = 40;
  confirmed.response = ok_response();
  stack::handle_call_event(engine, ua::Event{confirmed}, agent, now);
  // The same confirmation again. The first one cleared `forked`, so this one must not try another
  // re-offer; the count of one below depends on that.
  stack::handle_call_event(engine, ua::Event{confirmed}, agent, now);
  EXPECT_FALSE(engine.call_entry(40)->forked);
  // The test's agent knows no such call, so the re-offer does not go; the line says so, once.
  const auto lines = drained(*log, *sink);
  // Comparing the position with 0 asks for lines that begin with this text.
  const auto forked = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("call 40: its INVITE forked, and the re-offer with a key of its own did not go: ") == 0;
  });
  EXPECT_EQ(forked, 1) << ::testing::PrintToString(lines);

  const std::string dtls_local =
      "UDP/TLS/RTP/SAVP 0\r\na=rtpmap:0 PCMU/8000\r\na=fingerprint:" + kCallMediaFingerprint +
      "\r\na=setup:actpass\r\na=rtcp-mux\r\n";
  const std::string dtls_remote =
      "UDP/TLS/RTP/SAVP 0\r\na=rtpmap:0 PCMU/8000\r\na=fingerprint:" + kCallMediaFingerprint +
      "\r\na=setup:active\r\na=rtcp-mux\r\n";
  entry_with(41, SrtpPolicy::Dtls, description("192.0.2.10", 4000, dtls_local),
             description("198.51.100.7", 5000, dtls_remote));
  engine.media.media_calls.at(41).forked = true;
  confirmed.call = 41;
  stack::handle_call_event(engine, ua::Event{confirmed}, agent, now);
  for (const std::string& line : drained(*log, *sink)) EXPECT_EQ(line.find("call 41:"), std::string::npos) << line;
}

// Ten PCMU packets from the far end, which lock its source.
void receive_voice(MediaSession& s, Instant from) {
  // 160 bytes are 20 ms of PCMU, and 0xFF is silence in mu-law.
  const std::vector<uint8_t> payload(160, 0xFF);
  // Sequence, timestamp and arrival advance together: packet 1 has timestamp 160 and arrives 20 ms
  // after `from`, packet 10 has 1600 and arrives after 200 ms. The stream thus shows neither loss
  // nor jitter.
  for (uint16_t seq = 1; seq <= 10; ++seq) {
    rtp::RtpPacket packet;
    packet.payload = payload;
    packet.sequence = seq;
    packet.timestamp = 160u * seq;
    packet.ssrc = 0x5EED;
    // 12 bytes are the fixed RTP header without CSRC entries, which makes a packet of 172 bytes.
    Bytes wire(12 + payload.size(), 0);
    ASSERT_TRUE(rtp::write_rtp_packet(packet, wire));
    session::media_receive(s, wire, *SocketAddress::parse("198.51.100.7:5000"), from + Duration::from_millis(20 * seq));
  }
}

// There is no report before the far end has been heard. After ten packets the report names the
// source's SSRC and address and has the local R factor and MOS, while the remote half stays empty
// because no RTCP came from the far end.
TEST_F(CallMedia, AQualityReportNeedsALockedSourceAndCarriesPcmusRFactorAndMos) {
  session::SharedMediaSession& shared = add_session(50);
  MediaSession::Guard s = MediaSession::lock(shared);
  EXPECT_FALSE(call_quality_report(*s, now));
  receive_voice(*s, now);
  auto report = call_quality_report(*s, now + Duration::from_secs(1));
  ASSERT_TRUE(report);
  EXPECT_EQ(report->payload_description, "PCMU");
  EXPECT_EQ(report->remote_ssrc, 0x5EEDu);
  EXPECT_EQ(report->remote_addr, *SocketAddress::parse("198.51.100.7:5000"));
  EXPECT_TRUE(report->local.r_factor);
  EXPECT_TRUE(report->local.mos_lq);
  EXPECT_FALSE(report->remote);
}

// Dated by the full Unix time, which runs on where NTP's 32-bit seconds wrap
// in 2036; the wall clock reaches the running session from the engine.
TEST_F(CallMedia, AQualityReportIsDatedByTheWallClockPast2036) {
  session::SharedMediaSession& shared = add_session(50);
  // Counted from 1900, as NTP does, this time is 4,408,988,800 seconds, which is past 2^32 and
  // would wrap to 114,021,504. The report must show the full Unix value instead.
  engine.set_media_wall_clock(ua::WallClock{now, 2'200'000'000});  // 2039-09-18 06:13:20 UTC
  MediaSession::Guard s = MediaSession::lock(shared);
  receive_voice(*s, now);
  // 1250 ms after the start gives a stop one second on with 250,000,000 ns over. The start is the
  // session's own, not the first packet's 20 ms later, so its nanoseconds are 0.
  auto report = call_quality_report(*s, now + Duration::from_millis(1250));
  ASSERT_TRUE(report);
  EXPECT_EQ(report->start.secs, 2'200'000'000);
  EXPECT_EQ(report->start.nanos, 0u);
  EXPECT_EQ(report->stop.secs, 2'200'000'001);
  EXPECT_EQ(report->stop.nanos, 250'000'000u);
}

// ICE lines go into a description when there is an ICE description to write and either no offer is
// being answered or the offer itself named ICE.
TEST(CallIceAttributes, WrittenOnlyWithADescriptionAndForAnOfferThatNamedIce) {
  const auto ours = parse_sdp(description("192.0.2.10", 4000, "RTP/AVP 0\r\n"));
  const auto plain_offer = parse_sdp(description("198.51.100.7", 5000, "RTP/AVP 0\r\n"));
  const auto ice_offer = parse_sdp(description("198.51.100.7", 5000, std::string("RTP/AVP 0\r\n") + std::string(kPeerIce)));
  const std::optional<session::IceDescription> ice = our_ice();
  struct Case {
    const char* name;
    std::optional<session::IceDescription> ice;
    // Null means that the description is our own offer, so there is no far offer to look at.
    const core::sdp::SessionDescription* offer;
    bool written;
  };
  for (const Case& c : std::vector<Case>{{"no description", std::nullopt, &ice_offer, false},
                                         {"offer without ICE", ice, &plain_offer, false},
                                         {"offer with ICE", ice, &ice_offer, true},
                                         {"our own offer", ice, nullptr, true}}) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each row, because the attributes are written into it and would otherwise
    // still be there for the next one.
    auto d = ours;
    add_ice_answer_attributes(d, c.ice, c.offer);
    const std::string text = d.to_string();
    // The ufrag and the pacing must appear together or not at all, so a half-written set fails.
    EXPECT_EQ(text.find("a=ice-ufrag:ABCDabcd") != std::string::npos, c.written);
    EXPECT_EQ(text.find("a=ice-pacing:50") != std::string::npos, c.written);
  }
}

}  // namespace
}  // namespace tovrek::engine::testing
