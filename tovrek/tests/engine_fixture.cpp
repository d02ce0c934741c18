#include "tovrek/tests/engine_fixture.hpp"

#include <utility>

#include "tovrek-ua/agent/agent.hpp"

namespace tovrek::engine::testing {

ua::Agent test_agent() {
  std::array<uint8_t, 32> entropy{};
  entropy[0] = 5;
  return std::move(*ua::Agent::create(core::EndpointConfig{}, ByteSpan(entropy.data(), entropy.size())));
}

EngineTest::EngineTest()
    : engine(session::default_codec_catalogue(), ByteSpan(kSeed)),
      held_agent_(std::make_unique<ua::Agent>(test_agent())),
      agent(*held_agent_) {}

EngineTest::~EngineTest() = default;

void EngineTest::push_agent_event(ua::Event event) { agent.push_event(std::move(event)); }

core::Endpoint& EngineTest::agent_endpoint() { return agent.endpoint(); }

EngineStepItem EngineTest::step() {
  for (;;) {
    rtp_port_pool_sweep(engine);
    if (std::optional<session::CallMediaEvent> media = next_media_event(engine, now))
      return EngineStepItem{EngineStepItem::Media{media->call_id, std::move(media->event)}};
    std::optional<ua::Event> event = agent.pop_event();
    if (!event) {
      write_decision_lines(engine, agent.endpoint().decisions(), now);
      return EngineStepItem{};
    }
    if (stack::take_agent_event(engine, *event, agent, now)) return EngineStepItem{EngineStepItem::Agent{std::move(*event)}};
  }
}

}  // namespace tovrek::engine::testing
