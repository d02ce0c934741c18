// The host's MESSAGE, sent outside any dialog and always through the
// account's own server; how it ends is the usage's (send.cpp).
#include "tovrek-ua/message/message_commands.hpp"

#include <memory>
#include <optional>
#include <string>

#include "tovrek-ua/agent/usage_context.hpp"
#include "tovrek-ua/message/message_usage.hpp"
#include "tovrek-ua/message/records.hpp"
#include "tovrek-ua/registration/register_request.hpp"

namespace tovrek::ua {
namespace {

bool is_stream_protocol(std::optional<core::Transport> protocol) {
  return protocol && *protocol != core::Transport::Udp;
}

}  // namespace

Result<MessageHandle, Error> MessageCommands::send_message(AccountId id, const core::Uri& target,
                                                           std::string_view content_type, ByteSpan body, Instant now) {
  UsageContext ctx = context();
  const AccountConfig* found = ctx.account(id);
  if (!found) return make_unexpected(Error(error::NoSuchAccount{}));
  const AccountConfig& account = *found;
  // Without a connection of its own nothing proves the path has no
  // congestion-unsafe hop (RFC 3428 section 6).
  if (!is_stream_protocol(account.stream_protocol) && body.size() > kDatagramMessageBody)
    return make_unexpected(Error(error::MessageTooLarge{body.size(), kDatagramMessageBody}));
  MessageUsage::State& state = *usage().state_;
  std::string to = "<" + std::string(target.text()) + ">";
  for (const auto& [handle, m] : state.sends)
    if (m.target == to) return make_unexpected(Error(error::MessagePending{}));
  if (!account.destination) return make_unexpected(Error(error::NotLocated{}));

  core::Endpoint& endpoint = ctx.endpoint();
  core::RequestTemplate request(core::Method(core::Method::Tag::Message), target, account.transport,
                                *account.destination);
  request.to(to);
  request.from(from_value(account));
  request.call_id(std::make_shared<const std::string>(endpoint.random_token()));
  request.body(content_type, std::make_shared<const Bytes>(body.begin(), body.end()));
  auto sent = account.credentials ? endpoint.send_request_with(request, *account.credentials, now)
                                  : endpoint.send_request(request, now);
  if (!sent) return make_unexpected(Error(error::Send{sent.error()}));

  const MessageHandle handle = ctx.next_message_handle();
  state.sends.insert_or_assign(handle, MessageSend{.account = id,
                                                   .target = std::move(to),
                                                   .held_retry = std::nullopt,
                                                   .pending_failure = std::nullopt});
  state.transactions.insert_or_assign(core::TransactionId(*sent), handle);
  ctx.pump(now);
  return handle;
}

}  // namespace tovrek::ua
