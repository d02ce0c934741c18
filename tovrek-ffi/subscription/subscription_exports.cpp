// Subscriptions to any event package: starting one from the host's
// TovrekSubscribeConfig, its state by number, and its end. The subscription
// itself (refreshes, NOTIFY handling, retries, forks) is the agent's.
#include <optional>
#include <string_view>

#include "tovrek-base/text.hpp"
#include "tovrek-ffi/account/account_frame.hpp"
#include "tovrek-ffi/runtime/arguments.hpp"
#include "tovrek-ffi/runtime/error_maps.hpp"
#include "tovrek-ffi/runtime/versioned.hpp"
#include "tovrek-ffi/signalling/signalling_io.hpp"
#include "tovrek-ffi/subscription/subscription_frame.hpp"
#include "tovrek-ua/subscription/subscription_commands.hpp"

namespace tovrek::ffi {
namespace {

bool is_package_token(std::string_view package) {
  for (char c : package) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x21 || byte > 0x7E) return false;
  }
  return true;
}

Result<ua::SubscribeRequest, ApiError> read_subscribe_request(const StackInner& inner,
                                                              const TovrekSubscribeConfig& config) {
  auto target = read_uri_argument(config.target, config.target_len, "target");
  if (!target) return make_unexpected(std::move(target.error()));
  auto package = read_required_text(config.package, config.package_len, "package");
  if (!package) return make_unexpected(std::move(package.error()));
  if (!is_package_token(*package)) {
    return make_unexpected(api_error(TovrekStatus::InvalidArgument, "package is {}, and an event package is one token",
                                     quoted(*package)));
  }
  ua::SubscribeRequest request = ua::SubscribeRequest::make(std::move(*target), *package);
  if (config.expires_seconds != 0) request.expires = Duration::from_secs(config.expires_seconds);

  auto accept = read_text_argument(config.accept, config.accept_len, "accept");
  if (!accept) return make_unexpected(std::move(accept.error()));
  if (*accept) request.set_accept(Bytes((*accept)->begin(), (*accept)->end()));

  auto destination = read_text_argument(config.destination, config.destination_len, "destination");
  if (!destination) return make_unexpected(std::move(destination.error()));
  if (!*destination) {
    if (config.transport != 0) {
      return make_unexpected(ApiError(TovrekStatus::InvalidArgument,
                                      "transport is read together with destination; a subscription with no "
                                      "destination override already goes out on its account's own transport"));
    }
    return request;
  }
  auto address = SocketAddress::parse(**destination);
  if (!address) {
    return make_unexpected(api_error(TovrekStatus::InvalidArgument,
                                     "destination is {}, which is not an address and a port", quoted(**destination)));
  }
  if (auto known = lookup_transport(inner, config.transport); !known) return make_unexpected(std::move(known.error()));
  request.destination = *address;
  request.transport = config.transport;
  return request;
}

Result<void, ApiError> account_subscribe(TovrekHandle stack, TovrekHandle account, const TovrekSubscribeConfig* config,
                                         TovrekHandle* out_subscription, uint64_t now_ms) {
  if (out_subscription == nullptr) return make_unexpected(null_account_output("out_subscription"));
  auto given = read_versioned(versioned::kSubscribeConfig, config);
  if (!given) return make_unexpected(std::move(given.error()));
  TovrekHandle minted = TOVREK_HANDLE_NONE;
  auto done = enter_account(
      stack, account, StackCall{.now_ms = now_ms},
      [&](ApiStack& s, ua::AccountId id, const StackFrameContext& frame) -> Result<void, ApiError> {
        auto request = read_subscribe_request(s.inner(), *given);
        if (!request) return make_unexpected(std::move(request.error()));
        auto handle = mint_reserved(
            s.inner().subscriptions, "this stack has handed out every subscription handle it has room for",
            [&]() -> Result<uint32_t, ApiError> {
              auto made = s.inner().stack.subscription_commands().subscribe(id, std::move(*request), *frame.now);
              if (!made) return make_unexpected(agent_error_to_status(made.error()));
              return *made;
            });
        if (!handle) return make_unexpected(std::move(handle.error()));
        minted = *handle;
        return {};
      });
  if (!done) return done;
  *out_subscription = minted;
  return {};
}

Result<void, ApiError> subscription_state(TovrekHandle stack, TovrekHandle subscription, uint32_t* out_state) {
  if (out_state == nullptr) return make_unexpected(ApiError(TovrekStatus::InvalidArgument, "out_state is null"));
  uint32_t state = 0;
  auto done = enter_stack(api_stacks(), stack, StackCall{},
                          [&](ApiStack& s, const StackFrameContext&) -> Result<void, ApiError> {
                            // A handle that names no live subscription here is answered, not refused.
                            auto id = s.inner().subscriptions.lookup(subscription);
                            if (id)
                              state = static_cast<uint8_t>(
                                  s.inner().stack.subscription_commands().subscription_state(*id) + 1);
                            return {};
                          });
  if (!done) return done;
  *out_state = state;
  return {};
}

Result<void, ApiError> subscription_end(TovrekHandle stack, TovrekHandle subscription, uint64_t now_ms) {
  return enter_subscription(
      stack, subscription, StackCall{.now_ms = now_ms},
      [&](ApiStack& s, ua::SubscriptionHandle id, const StackFrameContext& frame) -> Result<void, ApiError> {
        auto ended = s.inner().stack.subscription_commands().end_subscription(id, *frame.now);
        if (!ended) return make_unexpected(agent_error_to_status(ended.error()));
        return {};
      });
}

}  // namespace
}  // namespace tovrek::ffi

extern "C" TOVREK_API TovrekStatus tovrek_account_subscribe(TovrekHandle stack, TovrekHandle account,
                                                            const TovrekSubscribeConfig* config,
                                                            TovrekHandle* out_subscription, uint64_t now_ms) {
  return tovrek::ffi::run_export(
      [&] { return tovrek::ffi::account_subscribe(stack, account, config, out_subscription, now_ms); });
}

extern "C" TOVREK_API TovrekStatus tovrek_subscription_state(TovrekHandle stack, TovrekHandle subscription,
                                                             uint32_t* out_state) {
  return tovrek::ffi::run_export([&] { return tovrek::ffi::subscription_state(stack, subscription, out_state); });
}

extern "C" TOVREK_API TovrekStatus tovrek_subscription_end(TovrekHandle stack, TovrekHandle subscription,
                                                           uint64_t now_ms) {
  return tovrek::ffi::run_export([&] { return tovrek::ffi::subscription_end(stack, subscription, now_ms); });
}
