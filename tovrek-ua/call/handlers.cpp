// The call usage's handlers for received calls and in-dialog requests not
// kept in a file of their own.
#include "tovrek-ua/agent/usage_context.hpp"
#include "tovrek-ua/call/call_records.hpp"
#include "tovrek-ua/call/call_usage.hpp"
#include "tovrek-ua/call/descriptions.hpp"

namespace tovrek::ua {

bool CallUsage::match_in_dialog(std::optional<core::DialogHandle> dialog) const {
  return dialog && state_->dialogs.contains(dialog->slot());
}

// A description that does not read leaves the call's as it was.
bool CallUsage::apply_remote_sdp(UsageContext& ctx, CallHandle call, core::SharedBytes sdp, Instant /*now*/) {
  auto found = state_->calls.find(call);
  if (found == state_->calls.end() || !sdp) return false;
  auto parsed = core::sdp::SessionDescription::parse(ByteSpan(*sdp), ctx.sdp_limits());
  if (!parsed) return false;
  apply_remote_description(found->second, std::move(*parsed));
  return true;
}
}  // namespace tovrek::ua
