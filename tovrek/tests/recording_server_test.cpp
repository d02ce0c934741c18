// Recording calls to a recording server: the suites the copies are keyed
// with, the description of the copy streams, and a recorded call to SIPp
// with a second SIPp as the recording server.
#include <gtest/gtest.h>

#include <string>

#include "testing/loopback/agent_host.hpp"
#include "testing/peers/sipp.hpp"
#include "testing/peers/sipp_scenario.hpp"
#include "testing/sockets.hpp"
#include "tovrek-ua/call/call_commands.hpp"
#include "tovrek/engine/call_media.hpp"
#include "tovrek/stack/media_offers.hpp"
#include "tovrek/stack/media_recordings.hpp"
#include "tovrek/engine/engine.hpp"
#include "tovrek/engine/recording_server.hpp"
#include "tovrek/engine/reoffers.hpp"
#include "tovrek/stack/media_reoffers.hpp"
#include "tovrek/session/capture_pipeline.hpp"
#include "tovrek/tests/engine_log_fixture.hpp"
#include "tovrek/tests/libsrtp_peer.hpp"
#include "tovrek-base/base64.hpp"
#include "tovrek/stack/call_reactions.hpp"

namespace tovrek::engine {

using session::MediaSession;

namespace {

using namespace tovrek::testing;
using K = session::MediaError::Kind;
using core::SrtpSuite;

// An empty allowed means that no list was configured, and an empty call that the call's suite is
// not known. The order in want matters, because the vectors are compared element by element and
// the order is the order of preference in the offer.
struct SuiteCase {
  const char* name;
  std::optional<std::vector<SrtpSuite>> allowed;
  std::optional<SrtpSuite> call;
  std::vector<SrtpSuite> want;
};

class CopyStreamSuites : public ::testing::TestWithParam<SuiteCase> {};

// The result depends on both the permitted list and the call's own suite. In the Aes256 case
// AesCm80 falls out for its shorter key and Aes256Cm32 for its shorter tag, and the two that
// remain keep the order of the list. In the Gcm128 case AesCm80 falls out although it was
// configured.
TEST_P(CopyStreamSuites, KeepTheCopiesAtLeastAsStronglyProtectedAsTheCall) {
  const SuiteCase& c = GetParam();
  EXPECT_EQ(copy_stream_suites(c.allowed, c.call), c.want);
}

// The last argument turns each case's name into the suffix of its test name, so names must be
// unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Suites, CopyStreamSuites,
    ::testing::Values(
        SuiteCase{"Cm80Defaults", std::nullopt, SrtpSuite::AesCm80, {SrtpSuite::AeadAes256Gcm, SrtpSuite::AesCm80}},
        SuiteCase{"Cm32Alone", std::nullopt, SrtpSuite::AesCm32, {SrtpSuite::AesCm32}},
        SuiteCase{"Gcm128Configured",
                  std::vector<SrtpSuite>{SrtpSuite::AesCm80, SrtpSuite::AeadAes128Gcm},
                  SrtpSuite::AeadAes128Gcm,
                  {SrtpSuite::AeadAes128Gcm}},
        SuiteCase{"Aes256TagsAtLeastAsLong",
                  std::vector<SrtpSuite>{SrtpSuite::Aes256Cm32, SrtpSuite::AesCm80, SrtpSuite::Aes256Cm80,
                                         SrtpSuite::AeadAes256Gcm},
                  SrtpSuite::Aes256Cm80,
                  {SrtpSuite::Aes256Cm80, SrtpSuite::AeadAes256Gcm}},
        SuiteCase{"NoSuiteKnown", std::nullopt, std::nullopt, {SrtpSuite::AeadAes256Gcm, SrtpSuite::AesCm80}}),
    [](const ::testing::TestParamInfo<SuiteCase>& info) { return std::string(info.param.name); });

// The two addresses are the ones the copy streams are described with: this end's for label 1, the
// far end's for label 2. start_recorded_call sets destination and transport on the result before
// it sends. The port must give a URI that parses, as the result is dereferenced unchecked.
RecordConfig record_config_to(uint16_t server_port, const SocketAddress& this_end, const SocketAddress& far_end) {
  return RecordConfig{*core::Uri::parse("sip:srs@127.0.0.1:" + std::to_string(server_port)), std::nullopt, 0, this_end,
                      far_end};
}

TEST(RecordingSessionSdp, TwoLabelledSendOnlySectionsWithAConnectionLineOnlyWhereTheAddressDiffers) {
  const RecordedCodec opus{*core::sdp::Rtpmap::parse("96 opus/48000/2"), std::string("useinbandfec=1")};
  const SocketAddress one(IpAddress::v4({192, 0, 2, 1}), 7000);
  const auto plain = recording_session_sdp(opus, record_config_to(5060, one, {one.ip(), 7002}), 42, std::nullopt);
  EXPECT_EQ(plain.to_string(),
            "v=0\r\no=- 42 1 IN IP4 192.0.2.1\r\ns=-\r\nc=IN IP4 192.0.2.1\r\nt=0 0\r\n"
            "m=audio 7000 RTP/AVP 96\r\na=rtpmap:96 opus/48000/2\r\na=fmtp:96 useinbandfec=1\r\na=sendonly\r\na=label:1\r\n"
            "m=audio 7002 RTP/AVP 96\r\na=rtpmap:96 opus/48000/2\r\na=fmtp:96 useinbandfec=1\r\na=sendonly\r\na=label:2\r\n");

  // A fixed seed makes the drawn keys the same on each run. Both lists draw from the one generator
  // in turn, so the second stream's keys come out different from the first's, which the last check
  // relies on.
  std::array<uint8_t, 32> seed{1};
  crypto::Entropy generator(seed);
  std::array<std::vector<session::SdesOfferKey>, 2> keys;
  for (auto& list : keys)
    for (SrtpSuite s : {SrtpSuite::AeadAes256Gcm, SrtpSuite::AesCm80})
      list.push_back(session::SdesOfferKey{s, session::draw_sdes_key(s, generator)});
  const RecordedCodec pcmu{*core::sdp::Rtpmap::parse("0 PCMU/8000"), std::nullopt};
  // Giving keys turns the sections into RTP/SAVP with a=crypto lines. The far end's address now
  // differs from this end's, so the second section needs its own connection line.
  const auto keyed =
      recording_session_sdp(pcmu, record_config_to(5060, one, {IpAddress::v4({192, 0, 2, 9}), 7002}), 42, keys);
  ASSERT_EQ(keyed.media.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const auto& m = keyed.media[i];
    EXPECT_EQ(m.protocol, "RTP/SAVP");
    std::vector<std::string> crypto;
    // Cuts the value before the key, leaving the tag and the suite. The tags number the suites
    // from 1 within a section, in the order the keys were given.
    for (const auto& a : m.attributes)
      if (a.name == "crypto") crypto.push_back(a.value->substr(0, a.value->find(" inline:")));
    EXPECT_EQ(crypto, (std::vector<std::string>{"1 AEAD_AES_256_GCM", "2 AES_CM_128_HMAC_SHA1_80"}));
  }
  // The first section's address is the one at session level, so repeating it would add nothing.
  EXPECT_FALSE(keyed.media[0].connection.has_value());
  ASSERT_TRUE(keyed.media[1].connection.has_value());
  EXPECT_EQ(keyed.media[1].connection->address, "192.0.2.9");
  // Each stream has keys of its own.
  EXPECT_NE(keyed.media[0].attributes, keyed.media[1].attributes);
}

// Starts at c= because recording_test_ok writes the v=, o= and s= lines before it. Without a
// direction attribute SDP takes the stream as sendrecv.
const std::string kPlainPcmuAnswer = "c=IN IP4 127.0.0.1\nt=0 0\nm=audio 6000 RTP/AVP 0\na=rtpmap:0 PCMU/8000\n";
// The server takes stream 1 only.
const std::string kServerTakesOne =
    "c=IN IP4 127.0.0.1\nt=0 0\nm=audio 9000 RTP/AVP 0\na=recvonly\na=label:1\n"
    "m=audio 0 RTP/AVP 0\na=recvonly\na=label:2\n";

// A 200 OK carrying `sdp` (session lines from c= on) at o= version `version`.
std::string recording_test_ok(const std::string& who, const std::string& sdp, size_t version, bool tag) {
  // Pass tag as true just for the answer that sets up the dialog. On a re-INVITE the To header
  // copied by [last_To:] already carries the tag, and a second one would spoil it. SIPp fills in
  // [len] itself, so the SDP can be of any length.
  return "  <send><![CDATA[\nSIP/2.0 200 OK\n[last_Via:]\n[last_From:]\n[last_To:]" +
         std::string(tag ? ";tag=[pid]SIPpTag01[call_number]" : "") +
         "\n[last_Call-ID:]\n[last_CSeq:]\nContact: <sip:" + who +
         "@[local_ip]:[local_port]>\nContent-Type: application/sdp\nContent-Length: [len]\n\nv=0\no=" + who + " 1 " +
         std::to_string(version) + " IN IP4 127.0.0.1\ns=-\n" + sdp + "]]></send>\n";
}

// Each re-INVITE after the first exchange, answered with the next of `answers`.
std::string recording_test_reinvites(const std::string& who, const std::vector<std::string>& answers) {
  std::string out;
  // Starts at 1 because answers[0] was used for the first INVITE. The o= version is i + 1, so
  // answers[1] goes out as version 2 and each answer has a higher version than the one before.
  for (size_t i = 1; i < answers.size(); ++i)
    out += scenario::recv("INVITE") + recording_test_ok(who, answers[i], i + 1, false) + scenario::recv("ACK");
  return out;
}

// The recorded call's far end: answers the INVITE with answers[0], then
// exactly one re-INVITE per further answer, and waits for the BYE.
std::string recorded_far_end_scenario(const std::vector<std::string>& answers) {
  // The steps are strictly in order, so the number of answers is itself a check. With one
  // re-INVITE too few SIPp meets the BYE where it wants an INVITE, and with one too many it meets
  // an INVITE where it wants the BYE; either way it doesn't end with status 0. A single answer
  // means that no re-INVITE is expected.
  return scenario::file("recorded", scenario::recv("INVITE") + recording_test_ok("sipp", answers[0], 1, true) +
                                        scenario::recv("ACK") + recording_test_reinvites("sipp", answers) +
                                        scenario::recv("BYE") +
                                        scenario::send({.status = "200 OK", .tag = false, .contact = false}));
}

// The recording server: checks the multipart INVITE, answers it and
// exactly one re-INVITE per further answer; then the BYE, from whichever
// end sends it.
std::string recording_server_scenario(bool server_hangs_up, const std::vector<std::string>& answers) {
  // An ereg with a header name looks in that header; those with an empty name search the whole
  // message, which is how the part headers inside the multipart body are reached. The log line
  // also uses each captured variable, since SIPp rejects a scenario with a variable that is set
  // and never used. When the server is to hang up, its ACK step also keeps the From header for the
  // BYE.
  std::string steps =
      "  <recv request=\"INVITE\">\n    <action>\n" +
      scenario::ereg("Content-Type:", "multipart/mixed.*boundary=.*", "ct") +
      scenario::ereg("", "Content-Type: *application/sdp", "sd") +
      scenario::ereg("", "Content-Type: *application/rs-metadata\\+xml", "md") +
      scenario::ereg("", "Content-Disposition: *recording-session", "cd") +
      scenario::ereg("Contact:", "sip:[^>]*", "contact") +
      "      <log message=\"[$ct] [$sd] [$md] [$cd] [$contact]\" />\n    </action>\n  </recv>\n" +
      recording_test_ok("srs", answers[0], 1, true) +
      (server_hangs_up ? "  <recv request=\"ACK\">\n    <action>\n" +
                             scenario::ereg("From:", ".*", "ours") + "    </action>\n  </recv>\n"
                       : scenario::recv("ACK")) +
      recording_test_reinvites("srs", answers);
  // The server answered the call, so for its own BYE the roles turn round: From is the server with
  // the very tag its 200 OK gave, To is the From header kept from the ACK, and the request goes to
  // the Contact kept from the INVITE. If either tag differed, the agent could not match the BYE to
  // the recording dialog.
  if (server_hangs_up)
    return scenario::file("srs", steps +
                                     "  <send><![CDATA[\nBYE [$contact] SIP/2.0\n"
                                     "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
                                     "From: <sip:srs@[local_ip]:[local_port]>;tag=[pid]SIPpTag01[call_number]\n"
                                     "To:[$ours]\n[last_Call-ID:]\nCSeq: 2 BYE\n"
                                     "Max-Forwards: 70\nContent-Length: 0\n\n]]></send>\n" +
                                     scenario::recv_response(200));
  return scenario::file("srs", steps + scenario::recv("BYE") +
                                   scenario::send({.status = "200 OK", .tag = false, .contact = false}));
}

// Everything a recorded call needs in one process: the agent and the host that carries its
// datagrams, the media engine, and two SIPps, one as the called party and one as the recording
// server. Events move only while a test runs the host with step() in its condition; the lists of
// ids are what the tests wait on.
struct RecordedCallRig {
  // The answers fix how many exchanges each SIPp goes through, so a test that causes re-INVITEs
  // must pass one more answer for each. By default each SIPp answers one INVITE and then expects
  // the end of the call.
  explicit RecordedCallRig(bool server_hangs_up, const std::vector<std::string>& far_answers = {kPlainPcmuAnswer},
                           const std::vector<std::string>& server_answers = {kServerTakesOne})
      : agent(make()), host(agent), engine(session::default_codec_catalogue(), ByteSpan(kRigSeed)),
        far(recorded_far_end_scenario(far_answers), free_udp_port()),
        srs(recording_server_scenario(server_hangs_up, server_answers), free_udp_port()) {}

  // The fixed entropy makes the agent's random choices the same on each run. The result of create
  // is dereferenced unchecked, so a configuration it refuses is a fault in the rig and not a test
  // failure.
  static ua::Agent make() {
    std::array<uint8_t, 32> entropy{};
    entropy[0] = 33;
    // The multipart INVITE outgrows 1300 bytes; loopback's MTU carries it in one datagram.
    core::EndpointConfig config = unhurried_endpoint();
    config.path_mtu = 65535;
    return std::move(*ua::Agent::create(config, ByteSpan(entropy.data(), entropy.size())));
  }

  // Hands each agent event on once, resuming at seen. The size is read afresh on every pass, so
  // events that arrive during the handling are taken in the same call.
  void step() {
    for (; seen < host.events().size(); ++seen) {
      const ua::Event& e = host.events()[seen];
      if (const auto* c = e.get<ua::event::CallConfirmed>()) confirmed.push_back(c->call);
      if (const auto* c = e.get<ua::event::CallEnded>()) ended.push_back(c->call);
      if (const auto* c = e.get<ua::event::SessionChanged>()) changed.push_back(c->call);
      // The engine takes the event first, so that the recording's follow-up in the next call works
      // from the media state this event has left behind.
      stack::handle_call_event(engine, e, agent, host.now());
      tovrek::stack::send_recording_changes(engine, agent, e, host.now());
    }
    // The tests here do not read the media events, so they are dropped and do not pile up.
    engine.media.media_events.clear();
  }
  // A recording dialog is a call of its own to the agent, so this and ended_call take the id of
  // either the recorded call or the recording.
  bool confirmed_call(uint32_t id) { return std::find(confirmed.begin(), confirmed.end(), id) != confirmed.end(); }
  bool ended_call(uint32_t id) { return std::find(ended.begin(), ended.end(), id) != ended.end(); }
  // Waits until `call` completed its `count`th exchange after the first.
  bool changes_reach(uint32_t call, size_t count) {
    // The comma runs step() before the count is taken. The count covers the whole test, so a
    // second wait on the same call must ask for 2, not for 1 more. Returns false if 15 seconds
    // pass first.
    return host.run_until([&] { return step(), size_t(std::count(changed.begin(), changed.end(), call)) >= count; },
                          std::chrono::seconds(15));
  }
  // In the order sent: the first is the offer that started the recording, later ones are
  // re-INVITEs. Those match as well because the server's Contact also has the user srs. The text
  // is copied out, so the result stays valid while the host sends more.
  std::vector<std::string> server_invites() {
    std::vector<std::string> out;
    for (size_t i : host.sent_with("INVITE sip:srs@")) out.emplace_back(host.sent_text(i));
    return out;
  }
  // Hangs the recorded call up; both SIPps finish their scenarios.
  void hang_up_and_finish(uint32_t call) {
    // Ending the recorded call also has to end the recording, or the server's SIPp would go on
    // waiting for its BYE and the run would time out.
    ASSERT_TRUE(agent.call_commands().hangup(call, host.now()));
    // -1 cannot pass for success if a SIPp never reports. An exit status of 0 means that its whole
    // scenario was played, the number of re-INVITEs included.
    int srs_status = -1;
    int far_status = -1;
    ASSERT_TRUE(host.run_until([&] { return step(), srs.ended(srs_status) && far.ended(far_status); },
                               std::chrono::seconds(15)))
        << srs.output() << far.output();
    EXPECT_EQ(srs_status, 0) << srs.output();
    EXPECT_EQ(far_status, 0) << far.output();
  }

  // Frames of silence captured on the recorded call; what the recording copies.
  std::vector<RecordingDatagram> capture_and_drain(uint32_t call, size_t frames) {
    // The copies go to two places: the returned datagrams tell the destination and the side, and
    // drained keeps the bytes. drained and call_packets grow over the whole test, so their indexes
    // match the returned list only on the first call.
    std::vector<RecordingDatagram> out;
    std::vector<int16_t> silence(160, 0);
    // The session stays locked until the function returns, so the capture and the drain see no
    // other change in between. The call must still have a media session, as at() throws otherwise.
    MediaSession::Guard s = MediaSession::lock(*engine.media.media_sessions.at(call));
    // A frame is 160 samples, 20 ms at 8000 Hz. A capture that fails or yields no packet is passed
    // over here, so callers that need packets check the counts themselves.
    for (size_t i = 0; i < frames; ++i)
      if (auto sent = session::capture_entry(*s, silence, host.now()); sent && *sent)
        call_packets.emplace_back((*sent)->payload.begin(), (*sent)->payload.end());
    while (auto d = recording_poll(*s)) {
      drained.emplace_back(d->bytes.begin(), d->bytes.end());
      out.push_back(*d);
    }
    return out;
  }

  // Static, so it exists before the constructor hands the engine a view of it.
  static inline const std::array<uint8_t, 32> kRigSeed{2, 7, 1};
  // Members are built in the order declared, so agent must stay above host, which is constructed
  // from it.
  ua::Agent agent;
  AgentHost host;
  Engine engine;
  Sipp far;
  Sipp srs;
  // Index of the next host event that step() has not handled.
  size_t seen = 0;
  std::vector<uint32_t> confirmed;
  std::vector<uint32_t> ended;
  std::vector<uint32_t> changed;
  std::vector<Bytes> drained;
  std::vector<Bytes> call_packets;  // what the call itself sent
};

// A plain call placed to SIPp, then recorded to the second SIPp; with
// `held`, this end holds the call before the recording starts.
struct RecordingStart {
  // Two ids from the same agent: the call being recorded, and the separate dialog with the
  // recording server. Hold, codec changes and captures use the first; waits for the server's side
  // use the second.
  uint32_t call = 0;
  uint32_t dialog = 0;
};

// Returns nothing when any stage fails or times out, and the callers then print what the SIPps
// wrote. A refused recording offer also reports its error here, since the SIPps' output would not
// show it.
std::optional<RecordingStart> start_recorded_call(RecordedCallRig& rig, const SocketAddress& this_end,
                                                  const SocketAddress& far_end, bool sdes = false, bool held = false) {
  // Both SIPps must be listening before the first INVITE goes out. The server is checked now as
  // well, so that a missing one doesn't show up later as a timeout.
  if (!rig.far.started() || !rig.far.wait_ready() || !rig.srs.started() || !rig.srs.wait_ready()) return std::nullopt;
  const SocketAddress far(IpAddress::v4({127, 0, 0, 1}), rig.far.port());
  ua::AccountConfig config(*core::Uri::parse("sip:alice@example.com"),
                           *core::Uri::parse("sip:alice@" + to_string(rig.host.local())));
  // Sends straight to the SIPp on loopback, so the account's example.com domain is never looked
  // up.
  config.destination = far;
  config.transport = 1;
  const ua::AccountId account = rig.agent.add_account(std::move(config));
  const SocketAddress media(IpAddress::v4({127, 0, 0, 1}), free_udp_port());
  session::CallMediaSettings settings;
  // Offering PCMU alone fixes the payload type at 0, which the tests look for in the recording's
  // sections and copies.
  settings.profile.codecs = {session::Codec::Pcmu};
  if (sdes) settings.profile.srtp_policy = session::SrtpPolicy::Required;
  auto call = tovrek::stack::send_media_offer(rig.engine, rig.agent, account,
                                              ua::CallRequest(*core::Uri::parse("sip:service@" + to_string(far))),
                                              media, std::move(settings), rig.host.now());
  if (!call) return std::nullopt;
  // The recording is built on the call's negotiated media, so it waits for the media session and
  // not just for the INVITE to be sent.
  if (!rig.host.run_until([&] { return rig.step(), rig.engine.media.media_sessions.contains(*call); },
                          std::chrono::seconds(15)))
    return std::nullopt;
  // The hold is one exchange after the first and must be complete before the recording is offered,
  // so that the first metadata document already shows it. The far end needs a second answer for
  // it.
  if (held && (!rig.agent.call_commands().hold(*call, rig.host.now()) || !rig.changes_reach(*call, 1)))
    return std::nullopt;
  RecordConfig rc = record_config_to(rig.srs.port(), this_end, far_end);
  rc.destination = SocketAddress(IpAddress::v4({127, 0, 0, 1}), rig.srs.port());
  rc.transport = 1;
  auto dialog = tovrek::stack::send_recording_offer(rig.engine, rig.agent, *call, std::move(rc), rig.host.now());
  if (!dialog) {
    ADD_FAILURE() << to_string(dialog.error());
    return std::nullopt;
  }
  // Waits for the server's answer to be taken in. Before that the ports it gave, and which streams
  // it took, are not known, so a test could not count copies.
  if (!rig.host.run_until([&] { return rig.step(), rig.confirmed_call(*dialog); }, std::chrono::seconds(15)))
    return std::nullopt;
  return RecordingStart{*call, *dialog};
}

// The plain path from start to end. The offer has both streams without keys, the server takes one,
// copies flow to it, and hanging up the recorded call sends the BYE to the server too.
TEST(RecordingServerSipp, CopiesGoToTheStreamTheServerTookAndTheRecordingEndsWithTheCall) {
  if (!Sipp::available()) GTEST_SKIP() << "sipp is not installed";
  RecordedCallRig rig(false);
  const SocketAddress this_end(IpAddress::v4({127, 0, 0, 1}), 7100);
  auto started = start_recorded_call(rig, this_end, {this_end.ip(), 7102});
  ASSERT_TRUE(started) << rig.srs.output() << rig.far.output();

  const auto invites = rig.host.sent_with("INVITE sip:srs@");
  ASSERT_EQ(invites.size(), 1u);
  const std::string invite(rig.host.sent_text(invites[0]));
  EXPECT_NE(invite.find("m=audio 7100 RTP/AVP 0\r\n"), std::string::npos) << invite;
  EXPECT_NE(invite.find("a=label:1\r\n"), std::string::npos) << invite;
  EXPECT_NE(invite.find("m=audio 7102 RTP/AVP 0\r\n"), std::string::npos) << invite;
  EXPECT_EQ(invite.find("a=crypto"), std::string::npos) << invite;

  // The config here has no destination or transport set, which does not matter: a call that is
  // already being recorded is turned down first.
  auto again = tovrek::stack::send_recording_offer(rig.engine, rig.agent, started->call,
                                record_config_to(rig.srs.port(), this_end, {this_end.ip(), 7102}), rig.host.now());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, K::AlreadyRecording);

  // Only this end's audio is copied, with sequence numbers that run on.
  const auto copies = rig.capture_and_drain(started->call, 3);
  // Three captured frames make exactly three copies. The server answered stream 2 with port 0, so
  // nothing is marked as the far end's, and the destination is port 9000 from the answer to stream
  // 1, not the 7100 in the offer.
  ASSERT_EQ(copies.size(), 3u);
  for (const auto& c : copies) {
    EXPECT_FALSE(c.far_end);
    EXPECT_EQ(c.destination, SocketAddress(IpAddress::v4({127, 0, 0, 1}), 9000));
  }
  // Bytes 2 and 3 of an RTP packet are the sequence number, high byte first. The cast lets 65535
  // be followed by 0, which matters because the first number may be close to the top.
  for (size_t i = 1; i < rig.drained.size(); ++i) {
    const uint16_t a = static_cast<uint16_t>(rig.drained[i - 1][2] << 8 | rig.drained[i - 1][3]);
    const uint16_t b = static_cast<uint16_t>(rig.drained[i][2] << 8 | rig.drained[i][3]);
    EXPECT_EQ(static_cast<uint16_t>(a + 1), b);
  }
  // 101 undrained copies: the newest 100 stay.
  {
    std::vector<int16_t> silence(160, 0);
    // The inner block releases the session before the host runs again. The captures are made
    // directly because capture_and_drain would empty the queue that is to overflow. It was drained
    // above, so it starts from 0 and stops at 100 after 101 frames.
    MediaSession::Guard s = MediaSession::lock(*rig.engine.media.media_sessions.at(started->call));
    for (int i = 0; i < 101; ++i) (void)session::capture_entry(*s, silence, rig.host.now());
    EXPECT_EQ(s->taps.recording_copy->queue.size(), 100u);
  }

  ASSERT_TRUE(rig.agent.call_commands().hangup(started->call, rig.host.now()));
  int status = -1;
  ASSERT_TRUE(rig.host.run_until([&] { return rig.step(), rig.srs.ended(status); }, std::chrono::seconds(15)))
      << rig.srs.output();
  EXPECT_EQ(status, 0) << rig.srs.output();
  // With the call gone the engine has also forgotten its recording, so a stop that comes late is
  // told so and sends nothing.
  EXPECT_EQ(find_recording_for_call(rig.engine, started->call), std::nullopt);
  EXPECT_EQ(tovrek::stack::send_recording_stop(rig.engine, rig.agent, started->call, rig.host.now()).error().kind,
            K::NotRecording);
}

TEST(RecordingServerSipp, TheServersByeStopsTheCopies) {
  if (!Sipp::available()) GTEST_SKIP() << "sipp is not installed";
  RecordedCallRig rig(true);
  const SocketAddress this_end(IpAddress::v4({127, 0, 0, 1}), 7200);
  auto started = start_recorded_call(rig, this_end, {this_end.ip(), 7202});
  ASSERT_TRUE(started) << rig.srs.output() << rig.far.output();
  // Waits for the recording dialog's end, not the call's. The recorded call must outlive its
  // recording.
  ASSERT_TRUE(rig.host.run_until([&] { return rig.step(), rig.ended_call(started->dialog); }, std::chrono::seconds(15)))
      << rig.srs.output();
  // Frames are still captured on the call, but none is queued for the server that has left.
  EXPECT_TRUE(rig.capture_and_drain(started->call, 2).empty());
  EXPECT_EQ(find_recording_for_call(rig.engine, started->call), std::nullopt);
  ASSERT_TRUE(rig.agent.call_commands().hangup(started->call, rig.host.now()));
  int status = -1;
  // Just the far end is waited for here. Its status of 0 shows that the call itself went on
  // undisturbed until this hang-up.
  ASSERT_TRUE(rig.host.run_until([&] { return rig.step(), rig.far.ended(status); }, std::chrono::seconds(15)))
      << rig.far.output();
  EXPECT_EQ(status, 0) << rig.far.output();
}

#if TOVREK_HAVE_LIBSRTP2
// The key and salt of the first a=crypto line of `suite` in `text`.
Bytes recording_test_offered_key(const std::string& text, const std::string& suite) {
  // Takes the text between inline: and the first bar or line end, so a lifetime after the key is
  // left off. A suite that is not there and a value that is not base64 both give an empty result,
  // which the callers catch by checking for 30 bytes: a 16-byte key and a 14-byte salt.
  const std::string at = suite + " inline:";
  const size_t from = text.find(at);
  if (from == std::string::npos) return {};
  const size_t start = from + at.size();
  const size_t end = text.find_first_of("|\r\n", start);
  return base64_decode(text.substr(start, end - start)).value_or(Bytes{});
}

ByteSpan recording_test_rtp_payload(const Bytes& packet) {
  // The fixed header is 12 bytes, plus 4 for each contributing source counted in the low four
  // bits. With the extension bit set come 4 more bytes and as many 32-bit words as the extension's
  // length says: no sources and one word give 12 + 4 + 4 = 20. Expects a packet already
  // unprotected, so that no authentication tag is left at its end.
  size_t header = 12 + 4 * size_t(packet[0] & 0x0f);
  if (packet[0] & 0x10) header += 4 + 4 * size_t(packet[header + 2] << 8 | packet[header + 3]);
  return ByteSpan(packet).subspan(header);
}

TEST(RecordingServerSipp, LibsrtpDecryptsTheCopiesOfAnSdesCallWithTheKeysOfferedForThemAndTheStartWarns) {
  if (!Sipp::available()) GTEST_SKIP() << "sipp is not installed";
  // Tag 2 has to name the suite at that place in the offer. For a call on AesCm80 the recording's
  // offer lists AEAD_AES_256_GCM first and this suite second. The same line serves as the far
  // end's and the server's own key; the checks below use the keys this end offered.
  const std::string far_key = "a=crypto:2 AES_CM_128_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz\n";
  RecordedCallRig rig(false, {"c=IN IP4 127.0.0.1\nt=0 0\nm=audio 6000 RTP/SAVP 0\na=rtpmap:0 PCMU/8000\n" + far_key},
                      {"c=IN IP4 127.0.0.1\nt=0 0\nm=audio 9000 RTP/SAVP 0\na=recvonly\na=label:1\n" + far_key +
                       "m=audio 0 RTP/SAVP 0\na=recvonly\na=label:2\n"});
  auto sink = std::make_shared<testing::KeepingSink>();
  // The log is set before the call is placed, so the warning given when the recording starts is
  // kept.
  rig.engine.set_log(testing::kept_log(sink, kLogWarn));
  const SocketAddress this_end(IpAddress::v4({127, 0, 0, 1}), 7300);
  auto started = start_recorded_call(rig, this_end, {this_end.ip(), 7302}, true);
  ASSERT_TRUE(started) << rig.srs.output() << rig.far.output();
  // The keys went over UDP: one warning naming the recording and the call.
  const std::string warning = "recording " + std::to_string(started->dialog) + " of call " +
                              std::to_string(started->call) + ": its SDES keys travel in signalling that is not encrypted";
  const auto lines = testing::drained(*rig.engine.log, *sink);
  // Exactly one is wanted: a warning for each stream or each key would fail here.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [&](const std::string& l) { return l.find(warning) != std::string::npos; }),
            1);
  const auto calls = rig.host.sent_with("INVITE sip:service@");
  const auto recordings = rig.host.sent_with("INVITE sip:srs@");
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(recordings.size(), 1u);
  const std::string recording(rig.host.sent_text(recordings[0]));
  ASSERT_NE(recording.find("m=audio 7300 RTP/SAVP 0\r\n"), std::string::npos) << recording;
  // The keys are read from the INVITEs as they went out, so decrypting below shows that the
  // packets match what the other side was told and not just the engine's own state.
  const Bytes call_key = recording_test_offered_key(std::string(rig.host.sent_text(calls[0])), "AES_CM_128_HMAC_SHA1_80");
  // Label 1's section comes first.
  const Bytes copy_key = recording_test_offered_key(recording, "AES_CM_128_HMAC_SHA1_80");
  ASSERT_EQ(copy_key.size(), 30u) << recording;
  ASSERT_EQ(call_key.size(), 30u);
  // The same audio goes to two receivers, and the server must not be given the key that opens the
  // call itself.
  EXPECT_NE(copy_key, call_key);

  const auto copies = rig.capture_and_drain(started->call, 4);
  // drained and call_packets are still empty before this first capture, so index i in each is the
  // same audio frame.
  ASSERT_EQ(copies.size(), 4u);
  ASSERT_EQ(rig.call_packets.size(), 4u);
  testing::LibsrtpPeer call_srtp(SrtpSuite::AesCm80, call_key, false);
  testing::LibsrtpPeer copy_srtp(SrtpSuite::AesCm80, copy_key, false);
  std::optional<uint16_t> last;
  for (size_t i = 0; i < copies.size(); ++i) {
    auto sent = call_srtp.unprotect(rig.call_packets[i]);
    auto copy = copy_srtp.unprotect(rig.drained[i]);
    ASSERT_TRUE(sent && copy) << i;
    const ByteSpan want = recording_test_rtp_payload(*sent);
    const ByteSpan got = recording_test_rtp_payload(*copy);
    EXPECT_FALSE(want.empty());
    // The payloads must be equal byte for byte: the copy carries the audio as it was encoded for
    // the call, under a different key.
    EXPECT_TRUE(std::equal(want.begin(), want.end(), got.begin(), got.end())) << i;
    // The low seven bits of the second byte are the payload type, 0 for PCMU; the top bit is the
    // marker and is masked off.
    EXPECT_EQ((*copy)[1] & 0x7f, 0);
    const uint16_t sequence = static_cast<uint16_t>((*copy)[2] << 8 | (*copy)[3]);
    if (last) {
      EXPECT_EQ(sequence, static_cast<uint16_t>(*last + 1));
    }
    last = sequence;
  }

  // Stopped: a BYE ends the recording dialog and the copies stop at once.
  ASSERT_TRUE(tovrek::stack::send_recording_stop(rig.engine, rig.agent, started->call, rig.host.now()));
  // There is no wait between the stop and this capture, so it also shows that the copies end
  // without waiting for the server to answer the BYE.
  EXPECT_TRUE(rig.capture_and_drain(started->call, 1).empty());
  int status = -1;
  ASSERT_TRUE(rig.host.run_until([&] { return rig.step(), rig.srs.ended(status); }, std::chrono::seconds(15)))
      << rig.srs.output();
  EXPECT_EQ(status, 0) << rig.srs.output();

  // A call that takes SDES over TLS only sends no keys over UDP, and nothing is started.
  rig.engine.media.media_calls.at(started->call).sdes_over_tls_only = true;
  RecordConfig again = record_config_to(rig.srs.port(), this_end, {this_end.ip(), 7302});
  again.destination = SocketAddress(IpAddress::v4({127, 0, 0, 1}), rig.srs.port());
  again.transport = 1;
  auto refused =
      tovrek::stack::send_recording_offer(rig.engine, rig.agent, started->call, std::move(again), rig.host.now());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, K::KeysWouldTravelInClear);
  // Still just the first INVITE: the refusal comes before anything is sent, and no half-started
  // recording is left for the call.
  EXPECT_EQ(rig.server_invites().size(), 1u);
  EXPECT_EQ(find_recording_for_call(rig.engine, started->call), std::nullopt);
  ASSERT_TRUE(rig.agent.call_commands().hangup(started->call, rig.host.now()));
  ASSERT_TRUE(rig.host.run_until([&] { return rig.step(), rig.far.ended(status); }, std::chrono::seconds(15)))
      << rig.far.output();
  EXPECT_EQ(status, 0) << rig.far.output();
}
#endif

// The far end has three answers and the server two, so the scenarios themselves require that one
// of the two codec changes leads to no re-INVITE to the server.
TEST(RecordingServerSipp, ANewCodecOnTheCallReoffersTheCopiesAndOneKeepingThePayloadTypeSendsNothing) {
  if (!Sipp::available()) GTEST_SKIP() << "sipp is not installed";
  const std::string g722 = "c=IN IP4 127.0.0.1\nt=0 0\nm=audio 6000 RTP/AVP 9\na=rtpmap:9 G722/8000\n";
  RecordedCallRig rig(false, {kPlainPcmuAnswer, kPlainPcmuAnswer, g722},
                      {kServerTakesOne, "c=IN IP4 127.0.0.1\nt=0 0\nm=audio 9000 RTP/AVP 9\na=recvonly\na=label:1\n"
                                        "m=audio 0 RTP/AVP 9\na=recvonly\na=label:2\n"});
  const SocketAddress this_end(IpAddress::v4({127, 0, 0, 1}), 7400);
  auto started = start_recorded_call(rig, this_end, {this_end.ip(), 7402});
  ASSERT_TRUE(started) << rig.srs.output() << rig.far.output();

  // The far end keeps PCMU: the copies carry on as they were.
  ASSERT_TRUE(tovrek::stack::send_codec_change(rig.engine, rig.agent, started->call, "PCMU,G722", rig.host.now()));
  ASSERT_TRUE(rig.changes_reach(started->call, 1)) << rig.far.output();
  EXPECT_EQ(rig.server_invites().size(), 1u);

  ASSERT_TRUE(tovrek::stack::send_codec_change(rig.engine, rig.agent, started->call, "G722,PCMU", rig.host.now()));
  ASSERT_TRUE(rig.changes_reach(started->call, 2)) << rig.far.output();
  // The server's exchange begins only after the call's own has settled on the codec, so it is
  // waited for second. Without this wait the copies could be taken before the server has agreed to
  // the new payload type.
  ASSERT_TRUE(rig.changes_reach(started->dialog, 1)) << rig.srs.output();
  const auto invites = rig.server_invites();
  ASSERT_EQ(invites.size(), 2u);
  // The ports stay those of the first offer; only the codec changes. G722 is written with a clock
  // of 8000, as its static payload type 9 requires.
  for (const char* line : {"m=audio 7400 RTP/AVP 9\r\n", "m=audio 7402 RTP/AVP 9\r\n", "a=rtpmap:9 G722/8000\r\n"})
    EXPECT_NE(invites[1].find(line), std::string::npos) << line << "\n" << invites[1];
  const auto copies = rig.capture_and_drain(started->call, 2);
  ASSERT_EQ(copies.size(), 2u);
  for (const Bytes& copy : rig.drained) EXPECT_EQ(copy[1] & 0x7f, 9);
  rig.hang_up_and_finish(started->call);
}

// The metadata part of a re-INVITE: what follows its Content-Type.
std::string recording_test_metadata(const std::string& invite) {
  // Runs to the end of the message, closing boundary included, so comparing two results compares
  // that as well. Gives an empty string when there is no metadata part, which the tests rule out
  // first, since searching an empty text for something absent would pass for the wrong reason.
  const size_t at = invite.find("application/rs-metadata+xml\r\n");
  return at == std::string::npos ? std::string() : invite.substr(at);
}

TEST(RecordingServerSipp, HoldAndResumeEachSendAMetadataReinviteOnTheRecordingDialog) {
  if (!Sipp::available()) GTEST_SKIP() << "sipp is not installed";
  // The answer to a hold: this end offers to send only, the far end agrees to receive only.
  const std::string held = "c=IN IP4 127.0.0.1\nt=0 0\nm=audio 6000 RTP/AVP 0\na=rtpmap:0 PCMU/8000\na=recvonly\n";
  RecordedCallRig rig(false, {kPlainPcmuAnswer, held, kPlainPcmuAnswer},
                      {kServerTakesOne, kServerTakesOne, kServerTakesOne});
  const SocketAddress this_end(IpAddress::v4({127, 0, 0, 1}), 7500);
  auto started = start_recorded_call(rig, this_end, {this_end.ip(), 7502});
  ASSERT_TRUE(started) << rig.srs.output() << rig.far.output();
  // Index 0 is this end's stream and 1 the far end's. The id is taken from the engine and first
  // looked for in the opening document, so that its absence later means it was taken out.
  const std::string this_stream = rig.engine.recording_sessions.at(started->dialog).metadata.streams[0];
  ASSERT_NE(recording_test_metadata(rig.server_invites().at(0)).find(this_stream), std::string::npos);

  ASSERT_TRUE(rig.agent.call_commands().hold(started->call, rig.host.now()));
  ASSERT_TRUE(rig.changes_reach(started->call, 1)) << rig.far.output();
  // The recording's re-INVITE has to finish before the resume. Otherwise the next change would
  // come while this one is still open on the same dialog, and the three invites would not map one
  // to one to start, hold and resume.
  ASSERT_TRUE(rig.changes_reach(started->dialog, 1)) << rig.srs.output();
  ASSERT_TRUE(rig.agent.call_commands().resume(started->call, rig.host.now()));
  ASSERT_TRUE(rig.changes_reach(started->call, 2)) << rig.far.output();
  ASSERT_TRUE(rig.changes_reach(started->dialog, 2)) << rig.srs.output();

  const auto invites = rig.server_invites();
  ASSERT_EQ(invites.size(), 3u);
  // This end's stream leaves the document while it holds and comes back with the resume.
  const std::string on_hold = recording_test_metadata(invites[1]);
  const std::string resumed = recording_test_metadata(invites[2]);
  ASSERT_FALSE(on_hold.empty()) << invites[1];
  ASSERT_FALSE(resumed.empty()) << invites[2];
  EXPECT_EQ(on_hold.find(this_stream), std::string::npos) << on_hold;
  EXPECT_NE(resumed.find(this_stream), std::string::npos) << resumed;
  rig.hang_up_and_finish(started->call);
}

TEST(RecordingServerSipp, ARecordingOfAHeldCallNamesBothPartiesAndOnlyTheFarEndsStream) {
  if (!Sipp::available()) GTEST_SKIP() << "sipp is not installed";
  const std::string held = "c=IN IP4 127.0.0.1\nt=0 0\nm=audio 6000 RTP/AVP 0\na=rtpmap:0 PCMU/8000\na=recvonly\n";
  // The hold happens before the recording, so the far end needs a second answer while the server
  // sees one INVITE and no more.
  RecordedCallRig rig(false, {kPlainPcmuAnswer, held});
  const SocketAddress this_end(IpAddress::v4({127, 0, 0, 1}), 7700);
  auto started = start_recorded_call(rig, this_end, {this_end.ip(), 7702}, false, true);
  ASSERT_TRUE(started) << rig.srs.output() << rig.far.output();
  // A reference into the engine's table, so it is used only before the call is hung up.
  const RecordingSession& r = rig.engine.recording_sessions.at(started->dialog);
  EXPECT_EQ(r.hold, 1u);
  const std::string document = recording_test_metadata(rig.server_invites().at(0));
  ASSERT_FALSE(document.empty());
  // A held call still has two parties. This end's stream is left out because it sends nothing,
  // while both participants are named, as the two address checks show.
  EXPECT_EQ(document.find(r.metadata.streams[0]), std::string::npos) << document;
  EXPECT_NE(document.find(r.metadata.streams[1]), std::string::npos) << document;
  EXPECT_NE(document.find("sip:alice@example.com"), std::string::npos) << document;
  EXPECT_NE(document.find("sip:service@127.0.0.1"), std::string::npos) << document;
  rig.hang_up_and_finish(started->call);
}

TEST(RecordingServerSipp, TheSessionTimersRefreshOfTheRecordingDialogCarriesTheMetadata) {
  if (!Sipp::available()) GTEST_SKIP() << "sipp is not installed";
  // Neither SIPp asks for a session timer, so this end refreshes both calls
  // half its thirty minutes in; each scenario takes that one re-INVITE.
  RecordedCallRig rig(false, {kPlainPcmuAnswer, kPlainPcmuAnswer}, {kServerTakesOne, kServerTakesOne});
  const SocketAddress this_end(IpAddress::v4({127, 0, 0, 1}), 7600);
  auto started = start_recorded_call(rig, this_end, {this_end.ip(), 7602});
  ASSERT_TRUE(started) << rig.srs.output() << rig.far.output();
  const std::string document = recording_test_metadata(rig.server_invites().at(0));
  ASSERT_FALSE(document.empty());

  // Half of 1800 seconds is 900, so moving the clock by 901 makes the refresh due on both dialogs
  // without waiting for it.
  rig.host.skip(Duration::from_secs(901));
  // Both refreshes are over once each far end has its second ACK.
  const auto acks_to = [&](std::string_view who) { return rig.host.sent_with("ACK sip:" + std::string(who)).size(); };
  // The first ACK to each SIPp belongs to the call's set-up, so the second marks the end of the
  // refresh.
  ASSERT_TRUE(rig.host.run_until([&] { return rig.step(), acks_to("srs@") >= 2 && acks_to("sipp@") >= 2; },
                                 std::chrono::seconds(15)))
      << rig.srs.output() << rig.far.output();
  const auto invites = rig.server_invites();
  ASSERT_EQ(invites.size(), 2u);
  const std::string& refresh = invites[1];
  EXPECT_NE(refresh.find("Session-Expires: 1800"), std::string::npos) << refresh;
  EXPECT_NE(refresh.find("Content-Type: multipart/mixed;boundary="), std::string::npos) << refresh;
  EXPECT_NE(refresh.find("Content-Disposition: recording-session"), std::string::npos) << refresh;
  EXPECT_NE(refresh.find("m=audio 7600 RTP/AVP 0\r\n"), std::string::npos) << refresh;
  // Nothing recorded changed: the same document goes again.
  EXPECT_EQ(recording_test_metadata(refresh), document);
  rig.hang_up_and_finish(started->call);
}

}  // namespace
}  // namespace tovrek::engine
