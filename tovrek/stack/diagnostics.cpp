// The stack's diagnostics: its health counters, the signalling decisions as
// JSON (all of them, or one call's record) and the recording of everything
// it receives and sends.
#include "tovrek-core/diag/record_json.hpp"
#include "tovrek-ua/agent/agent.hpp"
#include "tovrek-ua/call/call_commands.hpp"
#include "tovrek/engine/engine.hpp"
#include "tovrek/stack/stack.hpp"

namespace tovrek::stack {

Stack::Counters Stack::counters() const {
  const ua::RequestAdmission& a = agent_.admission();
  Counters c;
  c.health = engine_.counters;
  // Filled by position: policy, rate, crowding, replaces. Reordering the fields of `screened`
  // would mix up the counts without a compile error.
  c.screened = {a.screened_refused_by_policy, a.screened_refused_by_rate, a.screened_refused_by_crowding,
                a.screened_refused_by_replaces};
  c.signalling = agent_.endpoint().counters();
  return c;
}

std::optional<std::string> Stack::record_json(ua::CallHandle call) const {
  const auto dialog = agent_.call_commands().call_dialog(call);
  // Two kinds of nothing are kept apart: a call with no dialog or identity gives no value, while a
  // known call with no decisions recorded gives an empty JSON object.
  const auto found = dialog ? agent_.endpoint().dialog_identity(*dialog) : std::nullopt;
  if (!found) return std::nullopt;
  const core::DiagnosticRecord* record = agent_.endpoint().decisions().find(found->call_id);
  return record ? core::record_json(*record) : std::string("{}");
}

std::string Stack::diagnostics_json() const { return core::diagnostics_json(agent_.endpoint().decisions()); }

void Stack::start_recording(std::optional<std::string_view> note) { agent_.start_recording(note); }

std::optional<Stack::StoppedRecording> Stack::stop_recording() {
  const ua::Agent::Finished* finished = agent_.stop_recording();
  if (finished == nullptr) return std::nullopt;
  if (!*finished) {
    // The error is copied out before clear_recording, because `finished` points at a result the
    // agent holds.
    core::RecordError why = finished->error();
    agent_.clear_recording();
    return StoppedRecording(make_unexpected(std::move(why)));
  }
  // Success hands out a pointer, not a copy, and leaves the recording in place; the host calls
  // clear_recording when done reading.
  return StoppedRecording(&**finished);
}

void Stack::clear_recording() { agent_.clear_recording(); }

}  // namespace tovrek::stack
