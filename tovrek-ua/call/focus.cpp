// How a call meets conferences (RFC 4579): the focus the far end named
// and this end's own isfocus mark.
#include <algorithm>
#include <vector>

#include "tovrek-ua/agent/agent.hpp"
#include "tovrek-ua/agent/usage_context.hpp"
#include "tovrek-ua/call/call_records.hpp"
#include "tovrek-ua/call/call_usage.hpp"
#include "tovrek-ua/subscription/subscription_usage.hpp"

namespace tovrek::ua {
namespace {

std::vector<std::string_view> contact_param_pieces(std::string_view text) {
  std::vector<std::string_view> pieces;
  while (true) {
    size_t cut = text.find(';');
    pieces.push_back(text.substr(0, cut));
    if (cut == std::string_view::npos) return pieces;
    text.remove_prefix(cut + 1);
  }
}

}  // namespace

std::optional<core::Uri> CallUsage::call_conference_uri(CallHandle call) const {
  auto found = state_->calls.find(call);
  if (found == state_->calls.end()) return std::nullopt;
  return found->second.links.focus_uri;
}

// The conference of the focus the call's far end named.
Result<SubscriptionHandle, Error> CallUsage::subscribe_conference(UsageContext& ctx, CallHandle call, Instant now) {
  auto found = state_->calls.find(call);
  if (found == state_->calls.end()) return make_unexpected(Error(error::NoSuchCall{}));
  if (!ctx.accounts().contains(found->second.account)) return make_unexpected(Error(error::NoSuchAccount{}));
  if (!found->second.links.focus_uri) return make_unexpected(Error(error::NotAFocus{}));
  const AccountId account = found->second.account;
  const core::Uri focus = *found->second.links.focus_uri;
  return ctx.call_subscriptions().subscribe_conference_of(ctx, account, focus, now);
}

Result<void, Error> CallUsage::set_focus(CallHandle call, bool on) {
  auto found = state_->calls.find(call);
  if (found == state_->calls.end()) return make_unexpected(Error(error::NoSuchCall{}));
  std::string& params = found->second.addressing.contact_params;
  std::vector<std::string_view> pieces = contact_param_pieces(params);
  auto mark = std::find(pieces.begin(), pieces.end(), std::string_view("isfocus"));
  if ((mark != pieces.end()) == on) return {};
  if (on) {
    params += ";isfocus";
    return {};
  }
  // Only the piece that is the mark goes: ";isfocused" is another parameter.
  pieces.erase(mark);
  std::string rebuilt;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i) rebuilt += ';';
    rebuilt.append(pieces[i]);
  }
  params = std::move(rebuilt);
  return {};
}

}  // namespace tovrek::ua
