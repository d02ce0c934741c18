// What the conversion of the stack's events into the host's reads back
// from the stack beside each event.
#include "tovrek-ua/call/call_commands.hpp"
#include "tovrek/engine/engine.hpp"
#include "tovrek/stack/stack.hpp"

namespace tovrek::stack {

uint8_t Stack::call_state(ua::CallHandle call) { return call_commands().call_state(call); }

std::optional<core::DialogHandle> Stack::call_dialog(ua::CallHandle call) { return call_commands().call_dialog(call); }

std::optional<std::vector<session::StreamEncryption>> Stack::encryption_report(ua::CallHandle call) {
  return session::encryption_report_for_call(engine_.media, call);
}

}  // namespace tovrek::stack
