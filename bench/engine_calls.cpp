// The engine's part of a call's first offer and answer: a call placed with
// the offer the engine builds (SDES keys, PCMU and PCMA), and a received
// offer answered by the engine, from the INVITE's arrival to the 200 that
// carries the answer. Records pile up within a batch; a fresh engine and
// agent follow, outside the timing.
#include <benchmark/benchmark.h>

#include <array>
#include <optional>
#include <string>

#include "tovrek-ua/agent/agent.hpp"
#include "tovrek/engine/call_media.hpp"
#include "tovrek/stack/media_answers.hpp"
#include "tovrek/stack/media_offers.hpp"
#include "tovrek/engine/engine.hpp"
#include "tovrek/session/media_settings.hpp"
#include "tovrek/stack/call_reactions.hpp"

namespace {

using namespace tovrek;
using namespace tovrek::engine;
using namespace tovrek::session;

const SocketAddress kLocal = *SocketAddress::parse("192.0.2.1:5060");
const SocketAddress kFar = *SocketAddress::parse("192.0.2.9:5080");
const SocketAddress kMedia = *SocketAddress::parse("192.0.2.1:4000");
constexpr Instant kStart = Instant::from_millis(1000);
constexpr int kBatch = 500;
const std::array<uint8_t, 32> kMediaSeed{7, 8, 9};

const std::string kOffer =
    "v=0\r\no=- 1 1 IN IP4 192.0.2.9\r\ns=-\r\nc=IN IP4 192.0.2.9\r\nt=0 0\r\nm=audio 5000 RTP/AVP 0 8 101\r\n"
    "a=rtpmap:0 PCMU/8000\r\na=rtpmap:8 PCMA/8000\r\na=rtpmap:101 telephone-event/8000\r\na=sendrecv\r\n";

struct Side {
  Side() : agent(make_agent()), engine(default_codec_catalogue(), ByteSpan(kMediaSeed)) {
    ua::AccountConfig acc(*core::Uri::parse("sip:alice@example.com"), *core::Uri::parse("sip:alice@192.0.2.1:5060"));
    acc.destination = kFar;
    acc.transport = 1;
    account = agent.add_account(std::move(acc));
    engine.call_defaults.srtp = SrtpPolicy::Offered;
  }
  static ua::Agent make_agent() {
    std::array<uint8_t, 32> entropy{};
    entropy[0] = 17;
    core::EndpointConfig config;
    config.max_dialogs = kBatch + 1;
    config.max_server_transactions = kBatch + 1;
    ua::Agent a = std::move(*ua::Agent::create(config, ByteSpan(entropy.data(), entropy.size())));
    (void)a.receive(core::transport_input::Bound{kLocal, std::nullopt, 1, core::Transport::Udp}, kStart);
    return a;
  }
  void drain() {
    while (agent.poll_transmit()) {
    }
  }

  ua::Agent agent;
  Engine engine;
  ua::AccountId account = 0;
};

void BM_EnginePlacesCall(benchmark::State& state) {
  std::optional<Side> side;
  int placed = kBatch;
  for (auto _ : state) {
    if (placed == kBatch) {
      state.PauseTiming();
      side.emplace();
      placed = 0;
      state.ResumeTiming();
    }
    auto call = tovrek::stack::send_media_offer(side->engine, side->agent, side->account,
                                                ua::CallRequest(*core::Uri::parse("sip:bob@example.com")), kMedia,
                                                std::nullopt, kStart);
    if (!call) state.SkipWithError("the call was refused");
    benchmark::DoNotOptimize(call);
    side->drain();
    ++placed;
  }
}

std::string invite(int n) {
  const std::string id = std::to_string(n);
  return "INVITE sip:alice@192.0.2.1:5060 SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.9:5080;branch=z9hG4bK-e" + id +
         "\r\nMax-Forwards: 70\r\nFrom: <sip:carol@example.com>;tag=c" + id + "\r\nTo: <sip:alice@example.com>\r\n"
         "Call-ID: engine-" + id + "\r\nCSeq: 1 INVITE\r\nContact: <sip:carol@192.0.2.9:5080>\r\n"
         "Content-Type: application/sdp\r\nContent-Length: " + std::to_string(kOffer.size()) + "\r\n\r\n" + kOffer;
}

// One INVITE from the source every 2 s stays within its admission rate.
Instant admitted_at(int n) { return kStart + Duration::from_secs(uint64_t(n) * 2); }

void BM_EngineAnswersOffer(benchmark::State& state) {
  std::optional<Side> side;
  int answered = kBatch;
  int n = 0;
  for (auto _ : state) {
    if (answered == kBatch) {
      state.PauseTiming();
      side.emplace();
      answered = 0;
      n = 0;
      state.ResumeTiming();
    }
    state.PauseTiming();
    const std::string text = invite(n);
    state.ResumeTiming();
    const Instant at = admitted_at(n);
    (void)side->agent.receive(core::transport_input::Datagram{kFar, kLocal, as_bytes(text), 1}, at);
    std::optional<uint32_t> call;
    while (auto e = side->agent.pop_event()) {
      if (const auto* in = e->get<ua::event::IncomingCall>()) call = in->call;
      stack::handle_call_event(side->engine, *e, side->agent, at);
    }
    if (!call || !tovrek::stack::send_media_answer(side->engine, side->agent, *call, kMedia, std::nullopt, at))
      state.SkipWithError("the offer was not answered");
    side->drain();
    ++answered;
    ++n;
  }
}

}  // namespace

BENCHMARK(BM_EnginePlacesCall);
BENCHMARK(BM_EngineAnswersOffer);
