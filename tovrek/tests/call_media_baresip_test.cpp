// Calls' media against baresip: a call placed to it carries a 1 kHz tone
// each way, heard here through the decoded frames and there through the
// audio its sndfile module dumps, plain and under SRTP keyed by SDES or by
// DTLS-SRTP, and with ICE choosing the path. ICE agents use no loopback
// host address, so an ICE call runs in a network namespace of its own where
// both ends take their media on a private address (SIP stays on loopback).
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>

#include "testing/loopback/agent_host.hpp"
#include "testing/peers/baresip.hpp"
#include "testing/private_network.hpp"
#include "testing/scratch.hpp"
#include "testing/sockets.hpp"
#include "tovrek-media/inband/analysis.hpp"
#include "tovrek-ua/call/call_commands.hpp"
#include "tovrek/engine/call_media.hpp"
#include "tovrek/stack/media_offers.hpp"
#include "tovrek/engine/engine.hpp"
#include "tovrek/session/capture_pipeline.hpp"
#include "tovrek/session/media_flow.hpp"
#include "tovrek/session/playout_pipeline.hpp"
#include "tovrek/stack/call_reactions.hpp"
#include "tovrek/tests/call_peer_fixture.hpp"

namespace tovrek::engine {

using session::Codec;
using session::MediaEvent;
using session::MediaSession;
using session::SrtpPolicy;

namespace {

using namespace tovrek::testing;
using tovrek::engine::testing::CallPeerRig;

// Whether 1 kHz stands out of `samples` (at 8 or 16 kHz): ten times the
// magnitude of 700 Hz in the last whole block.
bool baresip_tone_heard(std::span<const int16_t> samples, bool wideband) {
  const std::array<double, 1> frequencies{1000.0};
  media::GoertzelBank bank(wideband, 100, 100, frequencies);
  bool analysed = false;
  for (int16_t x : samples)
    if (bank.push_sample(x)) {
      bank.analyse();
      analysed = true;
    }
  if (!analysed) return false;
  return std::abs(bank.dft_at(1000.0)) > 10 * std::abs(bank.dft_at(700.0)) && bank.block_power() > 0;
}

// The samples of a 16-bit WAV file libsndfile wrote, the first channel only.
std::vector<int16_t> baresip_wav_samples(const std::filesystem::path& path, uint32_t& rate) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<int16_t> out;
  const auto le = [&](size_t at, size_t n) {
    uint32_t v = 0;
    for (size_t i = 0; i < n; ++i) v |= uint32_t(uint8_t(bytes[at + i])) << (8 * i);
    return v;
  };
  if (bytes.size() < 12) return out;
  uint16_t channels = 1;
  for (size_t at = 12; at + 8 <= bytes.size();) {
    const std::string id = bytes.substr(at, 4);
    const uint32_t size = le(at + 4, 4);
    if (id == "fmt " && at + 16 <= bytes.size()) {
      channels = static_cast<uint16_t>(le(at + 10, 2));
      rate = le(at + 12, 4);
    }
    if (id == "data") {
      const size_t end = std::min(bytes.size(), at + 8 + size);
      for (size_t p = at + 8; p + 2 * channels <= end; p += 2 * channels)
        out.push_back(static_cast<int16_t>(le(p, 2)));
      break;
    }
    at += 8 + size + (size & 1);
  }
  return out;
}

struct BaresipCase {
  const char* name;
  std::string codec;  // baresip's audio_codecs
  Codec expected;
  SrtpPolicy policy;
  std::string mediaenc;  // empty: plain RTP
  std::optional<core::SrtpSuite> suite;
  bool ice;  // both ends full ICE agents on a private address
};

class CallMediaBaresip : public ::testing::TestWithParam<BaresipCase> {};

TEST_P(CallMediaBaresip, AToneIsHeardEachWay) {
  if (!Baresip::available()) GTEST_SKIP() << "baresip is not installed";
  const BaresipCase& c = GetParam();
  // First made, last gone: every socket and baresip itself live inside it.
  std::optional<PrivateNetwork> network;
  std::string bind_ip = "127.0.0.1";
  if (c.ice) {
    network.emplace("10.99.0.1/24");
    if (!network->ok()) GTEST_SKIP() << "no private network: " << network->error();
    bind_ip = "10.99.0.1";
  }
  ScratchDir dumps;
  BaresipConfig config{.aor = "sip:bob@127.0.0.1", .tone_hz = 1000, .modules = {"g722", "opus", "srtp", "dtls_srtp"},
                       .account_params = ";audio_codecs=" + c.codec + (c.mediaenc.empty() ? "" : ";mediaenc=" + c.mediaenc),
                       .dump_dir = dumps.dir().string(), .config_lines = "rtcp_mux yes\n", .media_ip = bind_ip};
  if (c.ice) {
    config.modules.push_back("ice");
    config.account_params += ";medianat=ice";
  }
  std::optional<Baresip> peer(std::in_place, std::move(config));
  Baresip& bob = *peer;
  ASSERT_TRUE(bob.wait_ready()) << bob.output();

  CallPeerRig rig(31);
  ua::Agent& agent = rig.agent;
  AgentHost& host = rig.host;
  Engine& engine = rig.engine;
  engine.call_defaults.srtp = c.policy;
  engine.call_defaults.ice = c.ice ? session::IcePolicy::Offered : session::IcePolicy::Off;
  if (c.suite) engine.media_defaults.srtp_suites = std::vector<core::SrtpSuite>{*c.suite};
  const ua::AccountId account = rig.dialling_account(*SocketAddress::parse(bob.address()));
  UdpSocket media(*IpAddress::parse(bind_ip));
  auto call = tovrek::stack::send_media_offer(engine, agent, account,
                                              ua::CallRequest(*core::Uri::parse("sip:bob@" + bob.address())),
                                              media.local(), std::nullopt, host.now());
  ASSERT_TRUE(call) << to_string(call.error());

  size_t seen = 0;
  std::vector<MediaEvent> events;
  const auto step = [&] {
    for (; seen < host.events().size(); ++seen) stack::handle_call_event(engine, host.events()[seen], agent, host.now());
    for (auto& e : engine.media.media_events) events.push_back(std::move(e.event));
    engine.media.media_events.clear();
    if (auto s = engine.media.media_sessions.find(*call); s != engine.media.media_sessions.end()) {
      MediaSession::Guard session = MediaSession::lock(*s->second);
      while (auto e = session->events.pop()) events.push_back(std::move(*e));
    }
  };
  const auto started = [&] {
    return std::any_of(events.begin(), events.end(),
                       [](const MediaEvent& e) { return std::holds_alternative<MediaEvent::Started>(e.value); });
  };
  const auto failures = [&] {
    std::string out;
    for (const auto& e : events)
      if (const auto* f = std::get_if<MediaEvent::Failed>(&e.value)) out += to_string(f->error) + "\n";
    return out;
  };
  ASSERT_TRUE(host.run_until([&] { return step(), started(); }, std::chrono::seconds(15)))
      << failures() << bob.output();
  std::shared_ptr<session::SharedMediaSession> shared = engine.media.media_sessions.at(*call);

  // Real time, one frame a 20 ms wait on the media socket: our tone out,
  // what arrives in, one frame played.
  uint64_t rate = 8000;
  size_t frame_samples = 160;
  {
    MediaSession::Guard s = MediaSession::lock(*shared);
    EXPECT_EQ(s->codec.codec(), c.expected);
    frame_samples = s->codec.frame_samples();
    rate = frame_samples * 50;
  }
  std::vector<int16_t> heard;
  uint64_t phase = 0;
  const auto secured = [&] {
    return std::any_of(events.begin(), events.end(),
                       [](const MediaEvent& e) { return std::holds_alternative<MediaEvent::Secured>(e.value); });
  };
  const auto path_chosen = [&]() -> const MediaEvent::PathChosen* {
    for (const auto& e : events)
      if (const auto* p = std::get_if<MediaEvent::PathChosen>(&e.value)) return p;
    return nullptr;
  };
  // Under ICE nothing goes until a path is chosen: 250 frames count from
  // then, with a generous bound on the checks before.
  int frames = 0;
  for (int i = 0; frames < 250 && i < 250 + 1500; ++i) {
    if (!c.ice || path_chosen()) ++frames;
    host.run_until([] { return true; }, std::chrono::milliseconds(0));
    step();
    std::vector<int16_t> frame(frame_samples);
    for (auto& x : frame) x = static_cast<int16_t>(8000 * std::sin(2 * std::numbers::pi * 1000.0 * double(phase++) / double(rate)));
    {
      MediaSession::Guard s = MediaSession::lock(*shared);
      s->poll_step(host.now());
      while (auto packet = session::media_poll_transmit(*s, host.now()))
        media.send_to(packet->destination, packet->payload);
      if (auto packet = session::capture_entry(*s, frame, host.now()); packet && *packet)
        media.send_to((*packet)->destination, (*packet)->payload);
    }
    for (auto in = media.receive(std::chrono::milliseconds(20)); in; in = media.receive(std::chrono::milliseconds(0))) {
      MediaSession::Guard s = MediaSession::lock(*shared);
      session::media_receive(*s, in->data, in->from, host.now());
      while (auto packet = session::media_poll_transmit(*s, host.now()))
        media.send_to(packet->destination, packet->payload);
    }
    MediaSession::Guard s = MediaSession::lock(*shared);
    std::vector<int16_t> out(frame_samples);
    if (session::playout_pipeline(*s, out, frame_samples) == session::PlayedFrame::Decoded)
      for (size_t k = 0; k < out.size(); k += rate / 8000) heard.push_back(out[k]);
  }
  step();
  EXPECT_TRUE(baresip_tone_heard(heard, false)) << heard.size() << " samples\n" << failures() << bob.output();
  if (c.ice) {
    const MediaEvent::PathChosen* path = path_chosen();
    ASSERT_NE(path, nullptr) << failures() << bob.output();
    EXPECT_EQ(path->local, media.local());
    EXPECT_EQ(path->remote.ip(), *IpAddress::parse(bind_ip)) << to_string(path->remote);
  }
  if (c.suite && c.mediaenc == "srtp") {
    MediaSession::Guard s = MediaSession::lock(*shared);
    const auto* sdes = std::get_if<core::sdp::StreamKeys::Sdes>(&s->negotiated.keys.value);
    ASSERT_NE(sdes, nullptr);
    EXPECT_EQ(sdes->theirs.suite, *c.suite);
  } else if (c.suite) {
    EXPECT_TRUE(secured());
    for (const auto& e : events)
      if (const auto* s = std::get_if<MediaEvent::Secured>(&e.value)) {
        EXPECT_EQ(s->suite, *c.suite);
      }
  }

  ASSERT_TRUE(agent.call_commands().hangup(*call, host.now()));
  ASSERT_TRUE(host.run_until([&] { return step(), bob.saw("terminated"); }, std::chrono::seconds(10)))
      << bob.output();
  // Its dumps are whole once it has quit.
  peer.reset();
  // What baresip decoded from us.
  bool found = false;
  for (const auto& f : std::filesystem::directory_iterator(dumps.dir())) {
    if (f.path().filename().string().find("-dec") == std::string::npos) continue;
    uint32_t wav_rate = 8000;
    std::vector<int16_t> samples = baresip_wav_samples(f.path(), wav_rate);
    std::vector<int16_t> narrow;
    for (size_t k = 0; k < samples.size(); k += std::max<uint32_t>(1, wav_rate / 8000)) narrow.push_back(samples[k]);
    found = found || baresip_tone_heard(narrow, false);
  }
  EXPECT_TRUE(found);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, CallMediaBaresip,
    ::testing::Values(BaresipCase{"Pcmu", "PCMU/8000", Codec::Pcmu, SrtpPolicy::NotOffered, "", std::nullopt, false},
                      BaresipCase{"G722", "G722/16000", Codec::G722, SrtpPolicy::NotOffered, "", std::nullopt, false},
                      BaresipCase{"Opus", "opus/48000/2", Codec::Opus, SrtpPolicy::NotOffered, "", std::nullopt, false},
                      BaresipCase{"Sdes", "PCMU/8000", Codec::Pcmu, SrtpPolicy::Offered, "srtp",
                                  core::SrtpSuite::AesCm80, false},
                      BaresipCase{"Dtls", "PCMU/8000", Codec::Pcmu, SrtpPolicy::Dtls, "dtls_srtp",
                                  core::SrtpSuite::AesCm80, false},
                      BaresipCase{"Ice", "PCMU/8000", Codec::Pcmu, SrtpPolicy::NotOffered, "", std::nullopt, true}),
    [](const ::testing::TestParamInfo<BaresipCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tovrek::engine
