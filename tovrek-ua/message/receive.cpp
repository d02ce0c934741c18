// A MESSAGE that arrives, in a call's dialog or outside any: answered at
// once, before the host hears of it, and the host cannot choose the answer.
#include "tovrek-ua/agent/usage_context.hpp"
#include "tovrek-ua/message/records.hpp"

namespace tovrek::ua {
namespace {

// type/subtype of an account's extra content type, ASCII case-insensitive.
bool names_media_type(std::string_view declared, const core::MediaType& type) {
  const size_t slash = declared.find('/');
  if (slash == std::string_view::npos) return false;
  return type.is(declared.substr(0, slash), declared.substr(slash + 1));
}

}  // namespace

void MessageUsage::on_message(UsageContext& ctx, std::optional<CallHandle> call,
                              core::NonInviteServerHandle transaction, const core::RawMessage& request, Instant now) {
  if (request.body_bytes().size() > kReceivedMessageBody) {
    ctx.respond_status(transaction, core::StatusCode(413), now);
    return;
  }
  const std::optional<AccountId> account = ctx.account_for_request(request);
  const AccountConfig* config = account ? ctx.account(*account) : nullptr;

  bool accepted = true;
  if (auto type = request.content_type()) {
    accepted = type->is("text", "plain");
    if (!accepted && config)
      for (const std::string& declared : config->message_types) accepted = accepted || names_media_type(declared, *type);
  }
  if (!accepted) {
    std::string accept = "text/plain";
    if (config)
      for (const std::string& declared : config->message_types) accept += ", " + declared;
    core::ResponseTemplate answer{core::StatusCode(415)};
    answer.header(core::KnownName::Accept, accept);
    (void)ctx.endpoint().respond(transaction, answer, now);
    return;
  }
  ctx.respond_status(transaction, core::StatusCode(200), now);
  ctx.push_event(event::MessageReceived{account, call, request});
}

}  // namespace tovrek::ua
