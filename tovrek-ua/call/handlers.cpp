// The call usage's handlers for received calls and in-dialog requests not
// kept in a file of their own.
#include "tovrek-ua/agent/agent.hpp"
#include "tovrek-ua/call/descriptions.hpp"

namespace tovrek::ua {

bool Agent::match_in_dialog(const core::RawMessage& /*request*/, std::optional<core::DialogHandle> dialog) const {
  return dialog && calls_.state().dialogs.contains(dialog->slot());
}

// A description that does not read leaves the call's as it was.
bool Agent::apply_remote_sdp(CallHandle call, core::SharedBytes sdp, Instant /*now*/) {
  auto found = calls_.state().calls.find(call);
  if (found == calls_.state().calls.end() || !sdp) return false;
  auto parsed = core::sdp::SessionDescription::parse(ByteSpan(*sdp), sdp_limits());
  if (!parsed) return false;
  apply_remote_description(found->second, std::move(*parsed));
  return true;
}



}  // namespace tovrek::ua
