#pragma once
// The host's MESSAGE command.
#include <string_view>

#include "tovrek-base/bytes.hpp"
#include "tovrek-base/result.hpp"
#include "tovrek-base/time.hpp"
#include "tovrek-core/uri.hpp"
#include "tovrek-ua/agent/command_view.hpp"
#include "tovrek-ua/error.hpp"
#include "tovrek-ua/ids.hpp"

namespace tovrek::ua {

class MessageUsage;

class MessageCommands : public CommandView<MessageUsage> {
 public:
  using CommandView::CommandView;

  // Sends one MESSAGE outside any dialog through the account's server; its
  // outcome arrives as MessageSent. One at a time per target text.
  Result<MessageHandle, Error> send_message(AccountId account, const core::Uri& target, std::string_view content_type,
                                            ByteSpan body, Instant now);
};

}  // namespace tovrek::ua
