// This end's re-offers of calls SIPp answered: what each re-INVITE carries,
// and what the call's entry keeps once the exchange completed.
#include <gtest/gtest.h>

#include <string>

#include "testing/loopback/agent_host.hpp"
#include "testing/peers/sipp.hpp"
#include "testing/peers/sipp_scenario.hpp"
#include "testing/sockets.hpp"
#include "tovrek-ua/call/call_commands.hpp"
#include "tovrek/engine/call_media.hpp"
#include "tovrek/stack/media_offers.hpp"
#include "tovrek/engine/engine.hpp"
#include "tovrek/engine/reoffers.hpp"
#include "tovrek/stack/call_reactions.hpp"
#include "tovrek/stack/media_reoffers.hpp"

namespace tovrek::engine {

using session::CallMediaSettings;
using session::Codec;
using session::IcePolicy;

namespace {

using namespace tovrek::testing;
using K = session::MediaError::Kind;
using stack::send_codec_change;
using stack::send_ice_restart;
using stack::send_media_readdress;

// Appended after an m=audio line, so these become attributes of that section. The ufrag has 4
// characters and the password 24, which meets ICE's minimums of 4 and 22.
const std::string kReofferFarIce =
    "a=rtcp-mux\na=ice-ufrag:Sipp\na=ice-pwd:sippsippsippsippsippsipp\n"
    "a=candidate:1 1 UDP 2130706431 127.0.0.1 6000 typ host\n";

// Answers the INVITE and every re-INVITE with `sdp` (session lines from
// c= on) until the BYE.
std::string reoffer_answering_scenario(const std::string& sdp) {
  // Only the first 200 adds a To tag. A re-INVITE already carries that tag in its To header, which
  // [last_To:] copies back, so adding it again would double it. `version` becomes the session
  // version on the o= line: 1 for the first answer, 2 for each later one.
  const auto ok = [&](int version, bool tag) {
    return "  <send><![CDATA[\nSIP/2.0 200 OK\n[last_Via:]\n[last_From:]\n[last_To:]" +
           std::string(tag ? ";tag=[pid]SIPpTag01[call_number]" : "") +
           "\n[last_Call-ID:]\n[last_CSeq:]\nContact: <sip:sipp@[local_ip]:[local_port]>\n"
           "Content-Type: application/sdp\nContent-Length: [len]\n\n"
           "v=0\no=sipp 1 " +
           std::to_string(version) + " IN IP4 127.0.0.1\ns=-\n" + sdp + "]]></send>\n";
  };
  // After the first ACK the scenario loops at "wait". The INVITE receive is optional, so a BYE
  // arriving there falls through to the next receive and jumps to "bye". A re-INVITE jumps to
  // "again", is answered, and its ACK leads back to "wait", so a test may send as many re-offers
  // as it likes.
  return scenario::file(
      "reoffer", scenario::recv("INVITE") + ok(1, true) + scenario::recv("ACK") +
                     "  <label id=\"wait\" />\n  <recv request=\"INVITE\" optional=\"true\" next=\"again\" />\n"
                     "  <recv request=\"BYE\" next=\"bye\" />\n  <label id=\"again\" />\n" +
                     ok(2, false) + "  <recv request=\"ACK\" next=\"wait\" />\n  <label id=\"bye\" />\n" +
                     scenario::send({.status = "200 OK", .tag = false, .contact = false}));
}

// One call placed to SIPp with the engine acting on every agent event.
struct ReofferCall {
  // Members are initialised in declaration order, whatever this list says, so `agent` must stay
  // declared ahead of `host`, which is built from it. SIPp gets its scenario text and a free port
  // here, but place() is what waits for it to be ready.
  explicit ReofferCall(const std::string& answer)
      : agent(make_agent()), host(agent), engine(session::default_codec_catalogue(), ByteSpan(kReofferSeed)),
        sipp(reoffer_answering_scenario(answer), free_udp_port()) {}

  // The entropy is fixed: byte 0 is 21 and the other 31 are zero.
  static ua::Agent make_agent() {
    std::array<uint8_t, 32> entropy{};
    entropy[0] = 21;
    return std::move(*ua::Agent::create(unhurried_endpoint(), ByteSpan(entropy.data(), entropy.size())));
  }

  // Placed and answered, with media started.
  bool place(CallMediaSettings settings) {
    // SIPp has to be ready before the INVITE goes out, and its port is read only after that. A
    // false return here adds no failure of its own, so the tests print sipp.output() beside the
    // assertion.
    if (!sipp.started() || !sipp.wait_ready()) return false;
    const SocketAddress far(IpAddress::v4({127, 0, 0, 1}), sipp.port());
    ua::AccountConfig config(*core::Uri::parse("sip:alice@example.com"),
                             *core::Uri::parse("sip:alice@" + to_string(host.local())));
    config.destination = far;
    config.transport = 1;
    const ua::AccountId account = agent.add_account(std::move(config));
    auto placed = tovrek::stack::send_media_offer(engine, agent, account,
                                                  ua::CallRequest(*core::Uri::parse("sip:service@" + to_string(far))),
                                                  media, std::move(settings), host.now());
    if (!placed) {
      ADD_FAILURE() << to_string(placed.error());
      return false;
    }
    call = *placed;
    // The comma expression runs step() first and then tests `started`, so each poll handles the
    // new events before deciding whether to go on waiting.
    return host.run_until([&] { return step(), started; }, std::chrono::seconds(15));
  }

  // Hands the agent's new events to the engine, then drains the engine's media events. `seen`
  // lasts between calls, so an event is handled once, and the size is read again on each pass, so
  // events added during handling are picked up in the same call.
  void step() {
    for (; seen < host.events().size(); ++seen) {
      const ua::Event& e = host.events()[seen];
      // Counted here because answered() takes a SessionChanged as the sign that a re-INVITE
      // exchange completed.
      if (e.get<ua::event::SessionChanged>()) ++changes;
      stack::handle_call_event(engine, e, agent, host.now());
    }
    // Only Started is remembered, and the flag is not lowered again. The list is cleared
    // afterwards so that the next step() sees new events alone.
    for (auto& e : engine.media.media_events)
      if (std::holds_alternative<session::MediaEvent::Started>(e.event.value)) started = true;
    engine.media.media_events.clear();
  }

  // The next re-INVITE answered and applied.
  bool answered() {
    // The nth call waits until n session changes have been counted in total: the first needs 1,
    // the second 2. A change that came in during an earlier step() therefore still counts. The
    // scheme works only if answered() is called once for each re-INVITE, including the one a hold
    // sends.
    const size_t before = answered_count++;
    return host.run_until([&] { return step(), changes > before; }, std::chrono::seconds(15));
  }

  // Returns the bodies in sending order, so index 0 is the first offer and index 1 the first
  // re-offer. The space after INVITE keeps a header such as "CSeq: 1 INVITE", where the method
  // ends the line, from matching. The 4 skips the blank line's two CRLFs.
  std::vector<std::string> invites() const {
    std::vector<std::string> out;
    for (size_t i : host.sent_with("INVITE ")) {
      const std::string_view text = host.sent_text(i);
      out.emplace_back(text.substr(text.find("\r\n\r\n") + 4));
    }
    return out;
  }

  // True only if the agent took the hangup, SIPp ended within 15 seconds and its exit status was
  // 0. Starting `status` at -1 keeps an unset status from passing as success.
  bool hang_up() {
    int status = -1;
    return agent.call_commands().hangup(call, host.now()) &&
           host.run_until([&] { return step(), sipp.ended(status); }, std::chrono::seconds(15)) && status == 0;
  }

  static inline const std::array<uint8_t, 32> kReofferSeed{3, 1, 4};
  ua::Agent agent;
  AgentHost host;
  Engine engine;
  Sipp sipp;
  // The address the first offer names for media. The ICE tests replace it before place(), which is
  // when it is used.
  SocketAddress media{IpAddress::v4({127, 0, 0, 1}), free_udp_port()};
  uint32_t call = 0;
  size_t seen = 0;
  size_t changes = 0;
  size_t answered_count = 0;
  bool started = false;
};

// Leaves the rest of the profile at its defaults; the SDES test sets its SRTP policy on the
// returned value.
CallMediaSettings reoffer_settings(std::vector<Codec> codecs, IcePolicy ice) {
  CallMediaSettings s;
  s.profile.codecs = std::move(codecs);
  s.profile.ice_policy = ice;
  return s;
}

// Text that does not parse gives 0. Two unreadable bodies then compare as 0 against 0 + 1, so the
// tests' "one higher" checks fail instead of passing by accident.
uint64_t origin_version(const std::string& sdp) {
  auto parsed = core::sdp::SdpLimits::default_parse(sdp);
  return parsed ? parsed->origin.session_version : 0;
}

// The search resumes one character after each hit, so overlapping matches would count too: "aa"
// occurs twice in "aaa". The attribute prefixes searched for here cannot overlap themselves.
size_t count_in_text(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(ReofferSipp, ACodecChangeKeepsEveryNumberTheCallUsedAndTakesTheLowestFreeOne) {
  if (!Sipp::available()) GTEST_SKIP() << "sipp is not installed";
  ReofferCall c("c=IN IP4 127.0.0.1\nt=0 0\nm=audio 6000 RTP/AVP 0 97\na=rtpmap:0 PCMU/8000\n"
                "a=rtpmap:97 telephone-event/8000\n");
  ASSERT_TRUE(c.place(reoffer_settings({Codec::Pcmu, Codec::Opus}, IcePolicy::Off))) << c.sipp.output();
  const std::string first = c.invites().at(0);
  ASSERT_NE(first.find("m=audio " + std::to_string(c.media.port()) + " RTP/AVP 0 96 97 98"), std::string::npos)
      << first;
  // The first offer must use 97 and 98 for telephone-event at 8000 and 48000, but the order is
  // left open. Whichever number the 8000 form did not get belongs to the 48000 form.
  const bool low_events_8k = first.find("a=rtpmap:97 telephone-event/8000") != std::string::npos;
  const std::string events_48k = low_events_8k ? "98" : "97";

  // Opus returns on 96 although SIPp's answer left it out. L16 and its 16000 Hz telephone-event
  // are new and take 99 and 100. The number of the 8000 Hz event is not reused, even though this
  // order no longer needs that format.
  ASSERT_TRUE(send_codec_change(c.engine, c.agent, c.call, "opus, L16/16000", c.host.now()));
  ASSERT_TRUE(c.answered()) << c.sipp.output();
  const std::string second = c.invites().at(1);
  EXPECT_NE(second.find("a=rtpmap:96 opus/48000/2"), std::string::npos) << second;
  EXPECT_NE(second.find("a=rtpmap:99 L16/16000"), std::string::npos) << second;
  EXPECT_NE(second.find("a=rtpmap:" + events_48k + " telephone-event/48000"), std::string::npos) << second;
  EXPECT_NE(second.find("a=rtpmap:100 telephone-event/16000"), std::string::npos) << second;
  EXPECT_EQ(origin_version(second), origin_version(first) + 1);

  // 96 to 127 all named: nothing is sent.
  session::CallEntry& entry = c.engine.media.media_calls.at(c.call);
  // The 32 added entries cover the whole dynamic range under a name that matches no codec asked
  // for. PCMU has static number 0, so it is L16/8000 that finds nothing free.
  for (unsigned pt = 96; pt <= 127; ++pt)
    entry.payload_map.push_back(core::sdp::Rtpmap{static_cast<uint8_t>(pt), "x-codec", pt * 10, std::nullopt});
  auto refused = send_codec_change(c.engine, c.agent, c.call, "PCMU,L16/8000", c.host.now());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, K::NoPayloadType);
  EXPECT_EQ(to_string(refused.error()), "every dynamic payload type has already named another codec on this call");
  EXPECT_EQ(c.invites().size(), 2u);
  // Takes off exactly the 32 entries pushed above, which relies on the refused change having added
  // none behind them.
  entry.payload_map.resize(entry.payload_map.size() - 32);

  // A held call stays held through a codec change.
  ASSERT_TRUE(c.agent.call_commands().hold(c.call, c.host.now()));
  ASSERT_TRUE(c.answered()) << c.sipp.output();
  ASSERT_TRUE(send_codec_change(c.engine, c.agent, c.call, "PCMU", c.host.now()));
  ASSERT_TRUE(c.answered()) << c.sipp.output();
  const auto all = c.invites();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_NE(all[3].find("a=sendonly\r\n"), std::string::npos) << all[3];
  const std::string events_8k = low_events_8k ? "97" : "98";
  // The CRLF right after the event number shows that the list ends there: with events on 97 the
  // line reads "RTP/AVP 0 97", and neither opus nor L16 is left in it.
  EXPECT_NE(all[3].find("m=audio " + std::to_string(c.media.port()) + " RTP/AVP 0 " + events_8k + "\r\n"),
            std::string::npos)
      << all[3];
  EXPECT_EQ(origin_version(all[3]), origin_version(all[2]) + 1);
  EXPECT_TRUE(c.hang_up()) << c.sipp.output();
}

TEST(ReofferSipp, AReaddressRenewsTheSdesKeyOnlyWhenTheAddressChanged) {
  if (!Sipp::available()) GTEST_SKIP() << "sipp is not installed";
  // The answer's tag 2 selects the offered line with that tag, so the session runs on it and not
  // on the first one.
  ReofferCall c("c=IN IP4 127.0.0.1\nt=0 0\nm=audio 6000 RTP/SAVP 0\na=rtpmap:0 PCMU/8000\n"
                "a=crypto:2 AES_CM_128_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz\n");
  CallMediaSettings settings = reoffer_settings({Codec::Pcmu}, IcePolicy::Off);
  settings.profile.srtp_policy = session::SrtpPolicy::Required;
  ASSERT_TRUE(c.place(std::move(settings))) << c.sipp.output();
  // Returns the first crypto line without its CRLF, or an empty string if there is none. Later
  // crypto lines are not looked at, which is why the last offer's lines are counted separately.
  const auto crypto_of = [](const std::string& sdp) {
    const size_t at = sdp.find("a=crypto:");
    return at == std::string::npos ? std::string() : sdp.substr(at, sdp.find("\r\n", at) - at);
  };
  const std::string running = "a=crypto:2 AES_CM_128_HMAC_SHA1_80 ";
  // The agreed description keeps both offered lines; the re-offer carries the running key alone.
  ASSERT_TRUE(send_media_readdress(c.engine, c.agent, c.call, c.media, std::nullopt, c.host.now()));
  ASSERT_TRUE(c.answered()) << c.sipp.output();
  const SocketAddress moved(c.media.ip(), static_cast<uint16_t>(c.media.port() + 2));
  ASSERT_TRUE(send_media_readdress(c.engine, c.agent, c.call, moved, std::nullopt, c.host.now()));
  ASSERT_TRUE(c.answered()) << c.sipp.output();
  const auto all = c.invites();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(crypto_of(all[1]), crypto_of(all[0])) << all[1];
  // rfind with position 0 can match only at the start, so this is a prefix test: the surviving
  // line keeps the tag and suite the answer chose.
  EXPECT_EQ(crypto_of(all[2]).rfind(running, 0), 0u) << all[2];
  EXPECT_NE(crypto_of(all[2]), crypto_of(all[1]));
  EXPECT_EQ(count_in_text(all[2], "a=crypto:"), 1u) << all[2];
  EXPECT_NE(all[2].find("m=audio " + std::to_string(moved.port()) + " RTP/SAVP"), std::string::npos) << all[2];
  EXPECT_EQ(origin_version(all[2]), origin_version(all[1]) + 1);
  EXPECT_TRUE(c.hang_up()) << c.sipp.output();
}

TEST(ReofferSipp, AnIceRestartRenewsTheCredentialsOfTheFirstActiveSectionOnly) {
  if (!Sipp::available()) GTEST_SKIP() << "sipp is not installed";
  ReofferCall c("c=IN IP4 127.0.0.1\nt=0 0\nm=audio 6000 RTP/AVP 0\na=rtpmap:0 PCMU/8000\n" + kReofferFarIce);
  // ICE takes no loopback host; nothing is sent to this address here.
  c.media = SocketAddress(IpAddress::v4({192, 0, 2, 10}), 4000);
  ASSERT_TRUE(c.place(reoffer_settings({Codec::Pcmu}, IcePolicy::Offered))) << c.sipp.output();
  // A copy, because the entry's ICE description is replaced once the restart is answered and the
  // old ufrag is needed for comparison.
  const session::IceDescription before = *c.engine.call_entry(c.call)->ice;
  // A section this end answered with a role: the re-offer says actpass again.
  session::CallEntry& entry = c.engine.media.media_calls.at(c.call);
  // The stored local description is edited in place, since the restart offer is built from it. The
  // video section has port 0, so it is inactive, and the new credentials must appear in the audio
  // section alone.
  entry.local_description->media.front().attributes.push_back(core::sdp::Attribute::make("fingerprint", "sha-256 AB"));
  entry.local_description->media.front().attributes.push_back(core::sdp::Attribute::make("setup", "active"));
  entry.local_description->media.push_back(core::sdp::MediaDescription::make("video", 0, "RTP/AVP", {"31"}));

  ASSERT_TRUE(send_ice_restart(c.engine, c.agent, c.call, c.host.now()));
  // The new credentials wait in pending_ice while the re-INVITE is open. Once it is answered they
  // become the call's own and pending_ice is empty again.
  ASSERT_TRUE(c.engine.call_entry(c.call)->pending_ice.has_value());
  ASSERT_TRUE(c.answered()) << c.sipp.output();
  const std::string offer = c.invites().at(1);
  const session::IceDescription& after = *c.engine.call_entry(c.call)->ice;
  EXPECT_NE(after.ufrag, before.ufrag);
  EXPECT_FALSE(c.engine.call_entry(c.call)->pending_ice.has_value());
  EXPECT_NE(offer.find("a=ice-ufrag:" + after.ufrag + "\r\n"), std::string::npos) << offer;
  EXPECT_EQ(count_in_text(offer, "a=ice-ufrag:"), 1u) << offer;
  EXPECT_EQ(count_in_text(offer, "a=ice-pwd:"), 1u) << offer;
  EXPECT_EQ(offer.find(before.ufrag), std::string::npos) << offer;
  EXPECT_NE(offer.find("a=setup:actpass\r\n"), std::string::npos) << offer;
  EXPECT_EQ(offer.find("a=setup:active"), std::string::npos) << offer;
  EXPECT_NE(offer.find("a=ice-pacing:50\r\n"), std::string::npos) << offer;

  // ICE moves by restarts, not by a new address.
  auto moved = send_media_readdress(c.engine, c.agent, c.call, SocketAddress(IpAddress::v4({127, 0, 0, 1}), 7000),
                                     std::nullopt, c.host.now());
  ASSERT_FALSE(moved);
  EXPECT_EQ(to_string(moved.error()), "this call runs ICE, which moves by a restart and not a new address");
  EXPECT_TRUE(c.hang_up()) << c.sipp.output();
}

TEST(ReofferSipp, AReaddressOfACallWhosePeerDeclinedIceDropsEveryIceLine) {
  if (!Sipp::available()) GTEST_SKIP() << "sipp is not installed";
  ReofferCall c("c=IN IP4 127.0.0.1\nt=0 0\nm=audio 6000 RTP/AVP 0\na=rtpmap:0 PCMU/8000\n");
  // ICE takes no loopback host; nothing is sent to this address here.
  c.media = SocketAddress(IpAddress::v4({192, 0, 2, 10}), 4000);
  ASSERT_TRUE(c.place(reoffer_settings({Codec::Pcmu}, IcePolicy::Offered))) << c.sipp.output();
  // Makes sure the first offer did carry ICE, since otherwise finding no ICE lines in the re-offer
  // would prove nothing. SIPp's answer has none, so the call ends up without an ICE description.
  ASSERT_NE(c.invites().at(0).find("a=ice-ufrag:"), std::string::npos);
  auto restart = send_ice_restart(c.engine, c.agent, c.call, c.host.now());
  ASSERT_FALSE(restart);
  EXPECT_EQ(to_string(restart.error()), "this call runs no ICE agent to restart");

  const SocketAddress moved(IpAddress::v4({192, 0, 2, 10}), 7002);
  ASSERT_TRUE(send_media_readdress(c.engine, c.agent, c.call, moved, std::nullopt, c.host.now()));
  ASSERT_TRUE(c.answered()) << c.sipp.output();
  const std::string offer = c.invites().at(1);
  EXPECT_NE(offer.find("m=audio 7002 "), std::string::npos) << offer;
  // The prefix "a=ice-" covers the ufrag, password, options and pacing lines together.
  for (const char* line : {"a=ice-", "a=candidate", "a=end-of-candidates"})
    EXPECT_EQ(offer.find(line), std::string::npos) << line << "\n" << offer;
  EXPECT_EQ(c.engine.call_entry(c.call)->media_address, moved);
  EXPECT_FALSE(c.engine.call_entry(c.call)->ice.has_value());
  EXPECT_TRUE(c.hang_up()) << c.sipp.output();
}

}  // namespace
}  // namespace tovrek::engine
