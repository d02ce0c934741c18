/*
 * Supplies the call, the tables and the helpers with which the session tests create media
 * sessions. The usual path is description() to negotiate(), which parses both texts and installs
 * the entry, then create(), which queues an event, and finally outcome() or failure() to take that
 * event off and session() to reach the result. prepare_plan(), when used, goes before negotiate(),
 * because it changes the entry as well.
 */
#pragma once
// A call between this end at 192.0.2.10:4000 and a peer at 198.51.100.7:5000,
// negotiated from the two descriptions' texts as the engine would.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "tovrek/session/create.hpp"

namespace tovrek::engine::testing {

inline constexpr uint32_t kCall = 7;
inline const SocketAddress kLocal = *SocketAddress::parse("192.0.2.10:4000");
inline const SocketAddress kPeer = *SocketAddress::parse("198.51.100.7:5000");

// media_lines continues the m= line, so it starts with the transport and formats, as in "RTP/AVP
// 0\r\n", and attributes follow. session_lines lands directly before m= and must end with its own
// line break, or the m= line would be swallowed.
inline std::string description(std::string_view address, uint16_t port, std::string_view media_lines,
                               std::string_view session_lines = "") {
  const std::string family = address.find(':') == std::string_view::npos ? "IP4" : "IP6";
  return fmt::format("v=0\r\no=- 1 1 IN {0} {1}\r\ns=-\r\nc=IN {0} {1}\r\nt=0 0\r\n{4}m=audio {2} {3}", family, address,
                     port, media_lines, session_lines);
}

// ICE attributes of the peer whose one candidate is its default destination.
inline constexpr std::string_view kPeerIce =
    "a=ice-ufrag:peerUfrag\r\na=ice-pwd:peerPasswordThatIsLongEnough\r\n"
    "a=candidate:1 1 UDP 2130706431 198.51.100.7 5000 typ host\r\n";

// This end's ICE credentials, as a call's set-up makes them.
inline session::IceDescription our_ice() {
  session::IceDescription d;
  d.ufrag = "ABCDabcd";
  d.password = SecretBytes(std::string_view("abcdefghijklmnopqrstuvwx"));
  d.tie_breaker = 42;
  return d;
}

// Holds one call's state for a test. entry is the working copy that tests modify; the creation
// sees what negotiate() last copied into tables.
class SessionTest : public ::testing::Test {
 protected:
  SessionTest() : tables(seed) {
    entry.media_address = kLocal;
    // Fixed values make the session predictable: 0x11223344 becomes the local SSRC and 2000 the
    // first sequence number.
    entry.random = session::CallRandomValues{1, 0x11223344, 1000, 2000, 0};
  }

  // Installs the entry with the peer's description and negotiates stream 0.
  session::NegotiatedStream negotiate(const std::string& ours, const std::string& theirs) {
    auto local = core::sdp::SdpLimits::default_parse(ours);
    auto remote = core::sdp::SdpLimits::default_parse(theirs);
    EXPECT_TRUE(local) << (local ? "" : to_string(local.error()));
    EXPECT_TRUE(remote) << (remote ? "" : to_string(remote.error()));
    // The result has two layers: an error, or an optional that is empty when the stream was
    // refused. That is why it is dereferenced twice at the end.
    auto negotiated = core::sdp::MediaDescription::negotiated(*local, *remote, 0);
    EXPECT_TRUE(negotiated && *negotiated) << (negotiated ? "refused" : to_string(negotiated.error()));
    entry.local_description = *local;
    entry.remote_description = *remote;
    // Replaces any earlier entry of the call, so negotiating again with a session in place
    // prepares a codec change.
    tables.media_calls.insert_or_assign(kCall, entry);
    return **negotiated;
  }

  session::NegotiatedStream pcmu() {
    return negotiate(description("192.0.2.10", 4000, "RTP/AVP 0 101\r\na=rtpmap:101 telephone-event/8000\r\n"),
                     description("198.51.100.7", 5000, "RTP/AVP 0 101\r\na=rtpmap:101 telephone-event/8000\r\n"));
  }
  session::NegotiatedStream opus() {
    return negotiate(description("192.0.2.10", 4000, "RTP/AVP 111\r\na=rtpmap:111 opus/48000/2\r\n"),
                     description("198.51.100.7", 5000, "RTP/AVP 111\r\na=rtpmap:111 opus/48000/2\r\n"));
  }

  // ICE prepared for the call before its session, as the call operations leave it.
  nat::IceAgent* prepare_plan() {
    entry.ice = our_ice();
    auto built = session::ice_agent_for_session(*entry.ice, kLocal, tables.media_entropy, created_at);
    if (!built) return nullptr;
    auto& full = std::get<session::SessionIce::Full>(built->value);
    // Taken before the agent is moved into the plan. Moving the owner does not move the agent, so
    // a test can later recognise it by this address.
    nat::IceAgent* agent = full.agent.get();
    tables.ice_plans.emplace(
        kCall, session::IcePlan{session::IcePlan::Full{std::move(full.agent), std::move(full.generator), full.stream,
                                                       nat::IceCredentials::make(entry.ice->ufrag, {}), std::nullopt}});
    return agent;
  }

  void create(const session::NegotiatedStream& negotiated, session::StartExtras extras = {}) {
    session::media_session_create(tables, kCall, negotiated, std::move(extras), {}, created_at, std::nullopt);
  }

  // The one event creation queued.
  session::MediaEvent outcome() {
    EXPECT_EQ(tables.media_events.size(), 1u);
    // Lets the test go on to its own checks after the failed expectation, instead of reading the
    // front of an empty queue.
    if (tables.media_events.empty()) return session::MediaEvent{session::MediaEvent::Unjoined{}};
    session::MediaEvent e = std::move(tables.media_events.front().event);
    tables.media_events.pop_front();
    return e;
  }

  // Gives the failure's sentence, or the event's name when it is no failure, so that one string
  // comparison covers both results.
  std::string failure() {
    session::MediaEvent e = outcome();
    auto* failed = std::get_if<session::MediaEvent::Failed>(&e.value);
    return failed ? to_string(failed->error) : std::string(session::media_event_name(e));
  }

  // The tables keep ownership, so the pointer is good only while the session stays filed or is
  // held elsewhere.
  session::SharedMediaSession* session() {
    auto it = tables.media_sessions.find(kCall);
    return it == tables.media_sessions.end() ? nullptr : it->second.get();
  }

  // Static, so it is initialised before the constructor passes it to tables.
  static inline const std::array<uint8_t, 32> seed{1, 2, 3};
  session::MediaTables tables;
  session::CallEntry entry;
  Instant created_at = Instant::from_millis(10'000);
};

}  // namespace tovrek::engine::testing
