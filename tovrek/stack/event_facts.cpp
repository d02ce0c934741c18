// What the conversion of the stack's events into the host's reads back
// from the stack beside each event.
#include "tovrek-ua/agent/agent.hpp"
#include "tovrek-ua/call/call_commands.hpp"
#include "tovrek-ua/websocket/link.hpp"
#include "tovrek/engine/engine.hpp"
#include "tovrek/stack/stack.hpp"

namespace tovrek::stack {

uint8_t Stack::call_state(ua::CallHandle call) const { return agent_.call_commands().call_state(call); }

std::optional<core::DialogHandle> Stack::call_dialog(ua::CallHandle call) const { return agent_.call_commands().call_dialog(call); }

const ua::LinkFailure* Stack::link_failure(uint32_t transport) const {
  const auto& failures = agent_.link_failures();
  auto recorded = failures.find(transport);
  return recorded == failures.end() ? nullptr : &recorded->second;
}

std::optional<std::vector<session::StreamEncryption>> Stack::encryption_report(ua::CallHandle call) {
  return session::encryption_report_for_call(engine_.media, call);
}

}  // namespace tovrek::stack
