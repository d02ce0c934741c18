// What the host and the media side read of a call: each a lookup in the
// call usage's records that changes nothing and answers the fixed value its
// declaration names for a missing call.
#include "tovrek-ua/call/call_commands.hpp"

#include "tovrek-ua/call/answer_fields.hpp"
#include "tovrek-ua/call/call_records.hpp"
#include "tovrek-ua/call/call_usage.hpp"

namespace tovrek::ua {
namespace {

const CallRecord* record_of(const CallUsage& calls, CallHandle call) {
  const CallUsage::State& state = calls.tables();
  auto found = state.calls.find(call);
  return found == state.calls.end() ? nullptr : &found->second;
}

}  // namespace

uint8_t CallCommands::call_state(CallHandle call) const {
  const CallRecord* record = record_of(usage(), call);
  return record ? static_cast<uint8_t>(record->state) : 255;
}

// Other usages read the same list, in the same order, through the usage.
std::vector<CallHandle> CallCommands::call_ids() const { return usage().call_ids(); }

std::optional<core::DialogHandle> CallCommands::call_dialog(CallHandle call) const {
  const CallRecord* record = record_of(usage(), call);
  if (!record) return std::nullopt;
  return record->signalling.dialog;
}

uint8_t CallCommands::call_is_incoming(CallHandle call) const {
  const CallRecord* record = record_of(usage(), call);
  if (!record) return 2;
  return record->placed ? 0 : 1;
}

// The verification and the quality reports read the same identity through
// the usage.
std::optional<CallIdentity> CallCommands::call_identity(CallHandle call) const { return usage().call_identity(call); }

bool CallCommands::call_has_both_sdp(CallHandle call) const {
  const CallRecord* record = record_of(usage(), call);
  return record && record->offer_answer.local_sdp.has_value() && record->offer_answer.remote_sdp.has_value();
}

std::optional<Hold> CallCommands::call_hold_state(CallHandle call) const {
  const CallRecord* record = record_of(usage(), call);
  if (!record) return std::nullopt;
  return Hold{record->offer_answer.held, record->offer_answer.remote_held};
}

std::optional<core::Uri> CallCommands::call_conference_uri(CallHandle call) const {
  const CallRecord* record = record_of(usage(), call);
  if (!record) return std::nullopt;
  return record->links.focus_uri;
}

Result<void, Error> CallCommands::check_session_change(CallHandle call) const {
  auto route = usage().check_session_change(call);
  if (!route) return make_unexpected(std::move(route.error()));
  return {};
}

bool CallCommands::call_has_remote_offer(CallHandle call) const {
  const CallRecord* record = record_of(usage(), call);
  return record && record->signalling.pending_prack.has_value();
}

bool CallCommands::call_requires_header(CallHandle call) const {
  const CallRecord* record = record_of(usage(), call);
  return record && record->signalling.invite && lists_100rel(*record->signalling.invite);
}

}  // namespace tovrek::ua
