// How a call meets conferences (RFC 4579): the focus the far end's Contact
// names, read with whether it takes UPDATE. This end's own isfocus mark and
// the subscription to the named focus's conference are host commands.
#include <string_view>

#include "tovrek-base/text.hpp"
#include "tovrek-core/header/text.hpp"
#include "tovrek-ua/agent/usage_context.hpp"
#include "tovrek-ua/call/call_focus.hpp"
#include "tovrek-ua/call/call_records.hpp"
#include "tovrek-ua/call/call_usage.hpp"
#include "tovrek-ua/call/field_presence.hpp"

namespace tovrek::ua {
namespace {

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
