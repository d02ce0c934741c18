#include "tovrek-ua/message/message_commands.hpp"

#include "tovrek-ua/agent/usage_context.hpp"
#include "tovrek-ua/message/message_usage.hpp"

namespace tovrek::ua {

Result<MessageHandle, Error> MessageCommands::send_message(AccountId account, const core::Uri& target,
                                                           std::string_view content_type, ByteSpan body, Instant now) {
  UsageContext ctx = context();
  return usage().send(ctx, account, target, content_type, body, now);
}

}  // namespace tovrek::ua
