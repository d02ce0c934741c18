// How a call meets conferences (RFC 4579): the focus the far end's Contact
// names (read with whether it takes UPDATE), this end's own isfocus mark,
// and the subscription to the named focus's conference.
#include <algorithm>
#include <vector>

#include "tovrek-base/text.hpp"
#include "tovrek-core/header/text.hpp"
#include "tovrek-ua/agent/usage_context.hpp"
#include "tovrek-ua/call/call_focus.hpp"
#include "tovrek-ua/call/call_records.hpp"
#include "tovrek-ua/call/call_usage.hpp"
#include "tovrek-ua/call/field_presence.hpp"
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

// Whether any Contact field holds the text "isfocus" in any case: without
// it no element carries the parameter.
bool contact_may_name_focus(const core::RawMessage& message) {
  constexpr std::string_view kWord = "isfocus";
  core::FieldCursor fields = message.find(core::KnownName::Contact);
  while (auto field = fields.next())
    for (size_t at = 0; at + kWord.size() <= field->value.size(); ++at)
      if (ascii_iequals(field->value.substr(at, kWord.size()), kWord)) return true;
  return false;
}

}  // namespace

std::optional<core::Uri> CallUsage::call_conference_uri(CallHandle call) const {
  auto found = state_->calls.find(call);
  if (found == state_->calls.end()) return std::nullopt;
  return found->second.links.focus_uri;
}

// The conference of the focus the call's far end named.
Result<SubscriptionHandle, Error> CallFocus::subscribe_conference(UsageContext& ctx, CallHandle call, Instant now) {
  auto found = state_.calls.find(call);
  if (found == state_.calls.end()) return make_unexpected(Error(error::NoSuchCall{}));
  if (!ctx.accounts().contains(found->second.account)) return make_unexpected(Error(error::NoSuchAccount{}));
  if (!found->second.links.focus_uri) return make_unexpected(Error(error::NotAFocus{}));
  const AccountId account = found->second.account;
  const core::Uri focus = *found->second.links.focus_uri;
  return ctx.call_subscriptions().subscribe_conference_of(ctx, account, focus, now);
}

Result<void, Error> CallFocus::set_focus(CallHandle call, bool on) {
  auto found = state_.calls.find(call);
  if (found == state_.calls.end()) return make_unexpected(Error(error::NoSuchCall{}));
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

void CallFocus::contact_isfocus(CallHandle call, const core::RawMessage& message) {
  contact_isfocus(call, message, FieldPresence(message));
}

void CallFocus::contact_isfocus(CallHandle call, const core::RawMessage& message, const FieldPresence& present) {
  auto found = state_.calls.find(call);
  if (found == state_.calls.end()) return;
  CallRecord& record = found->second;
  if (present.has(core::KnownName::Allow)) {
    core::HeaderValues allow = message.header_values(core::KnownName::Allow);
    while (auto method = allow.next_trimmed())
      if (core::trim_blank(*method) == "UPDATE") record.signalling.allows_update = true;
  }
  if (!present.has(core::KnownName::Contact)) return;
  // A call that names no focus keeps none unless a Contact carries the
  // parameter; the element need not be read to know that.
  if (!record.links.focus_uri && !contact_may_name_focus(message)) return;
  auto contacts = message.contacts();
  if (!contacts || contacts->wildcard) return;
  auto first = contacts->next();
  if (!first || !*first) return;
  if (core::Params::has((*first)->params_text(), "isfocus"))
    record.links.focus_uri = (*first)->uri();
  else
    record.links.focus_uri.reset();
}

}  // namespace tovrek::ua
