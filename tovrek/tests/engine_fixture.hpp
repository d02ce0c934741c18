#pragma once
// An engine and an agent as a stack holds them, with PCMU media sessions
// made for calls on demand and a log that keeps its records. The agent is
// held apart (engine_fixture.cpp), so a test that only drives the engine
// need not see the agent's header; one that calls the agent includes it.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tovrek/engine/decision_lines.hpp"
#include "tovrek/engine/engine.hpp"
#include "tovrek/session/create.hpp"
#include "tovrek/stack/call_reactions.hpp"
#include "tovrek/tests/engine_log_fixture.hpp"
#include "tovrek/tests/session_fixture.hpp"

namespace tovrek::engine::testing {

// A message for events that carry one.
inline core::RawMessage any_message() {
  const std::string_view text =
      "OPTIONS sip:a@192.0.2.1 SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.1;branch=z9hG4bK1\r\nFrom: <sip:b@192.0.2.1>;tag=1\r\n"
      "To: <sip:a@192.0.2.1>\r\nCall-ID: m1\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n";
  return *core::RawMessage::from_bytes(Bytes(text.begin(), text.end()));
}

// An agent of the default endpoint settings and a fixed seed.
ua::Agent test_agent();

// One item of the stack's round.
struct EngineStepItem {
  struct Media {
    uint32_t call = 0;
    session::MediaEvent event;
  };
  struct Agent {
    ua::Event event;
  };
  struct Nothing {};
  std::variant<Nothing, Media, Agent> value;
};

class EngineTest : public ::testing::Test {
 protected:
  EngineTest();
  ~EngineTest() override;

  // A running PCMU session for the call; its Started stays on the engine's queue.
  session::SharedMediaSession& add_session(uint32_t call) {
    const std::string media = "RTP/AVP 0\r\n";
    auto local = core::sdp::SdpLimits::default_parse(description("192.0.2.10", 4000, media));
    auto remote = core::sdp::SdpLimits::default_parse(description("198.51.100.7", 5000, media));
    auto negotiated = core::sdp::MediaDescription::negotiated(*local, *remote, 0);
    session::CallEntry entry;
    entry.media_address = kLocal;
    entry.local_description = *local;
    entry.remote_description = *remote;
    engine.media.media_calls.insert_or_assign(call, std::move(entry));
    session::media_session_create(engine.media, call, **negotiated, {}, {}, now, std::nullopt);
    return *engine.media.media_sessions.at(call);
  }

  // Queues an event on the session the way its media side does.
  static void raise(session::SharedMediaSession& session, session::MediaEvent event) {
    session::MediaSession::Guard s = session::MediaSession::lock(session);
    s->events.push(std::move(event));
  }

  // One item as the stack's round hands it out: the RTP port pool swept
  // first, the media's events before the agent's; with none left, the
  // endpoint's decision lines.
  EngineStepItem step();

  // Every item up to Nothing, each as text: "call 2: Stalled" or the agent kind's name.
  std::vector<std::string> poll() {
    std::vector<std::string> out;
    for (;;) {
      EngineStepItem item = step();
      if (auto* m = std::get_if<EngineStepItem::Media>(&item.value)) {
        out.push_back("call " + std::to_string(m->call) + ": " + std::string(session::media_event_name(m->event)));
        media_items.push_back(std::move(*m));
      } else if (auto* a = std::get_if<EngineStepItem::Agent>(&item.value)) {
        out.emplace_back(ua::kind_name(a->event));
      } else {
        return out;
      }
    }
  }

  // The agent's event queue and endpoint, for a test that fills or reads
  // them without calling the agent otherwise.
  void push_agent_event(ua::Event event);
  core::Endpoint& agent_endpoint();

  void attach_log(uint8_t level) {
    log = kept_log(sink, level);
    log->set_diagnostic_trace(true);
    engine.set_log(log);
  }

  static inline const std::array<uint8_t, 32> kSeed{4, 5, 6};
  Engine engine;

 private:
  std::unique_ptr<ua::Agent> held_agent_;

 protected:
  ua::Agent& agent;
  Instant now = Instant::from_millis(20'000);
  std::vector<EngineStepItem::Media> media_items;
  std::shared_ptr<KeepingSink> sink = std::make_shared<KeepingSink>();
  std::shared_ptr<LogState> log;
};

}  // namespace tovrek::engine::testing
