#pragma once
// A subscription as the host sees it: what it asks to watch, the states it
// is reported in and why one ended.
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "tovrek-base/bytes.hpp"
#include "tovrek-base/net.hpp"
#include "tovrek-base/time.hpp"
#include "tovrek-core/uri.hpp"
#include "tovrek-ua/agent/account.hpp"

namespace tovrek::ua {

enum class SubscriptionState : uint8_t { Requesting, Pending, Active, Retrying };

enum class SubscriptionEndReason : uint8_t {
  Deactivated, Probation, Rejected, Timeout, GaveUp, NoResource, Invariant, Unstated, Unsubscribed, BadEvent,
  Refused, Redirected, Unreachable, NoNotify, Expired,
};

// What the subscription's one timer does when it fires.
enum class NextAction : uint8_t { AwaitNotify, Refresh, Retry };

// What the host asks to watch. Every record keeps its own copy.
struct SubscribeRequest {
  HeaderList headers;  // added to every SUBSCRIBE, in order
  core::Uri target;
  Duration expires = Duration::from_secs(3600);
  Bytes package;  // the Event value, byte for byte
  std::optional<Bytes> accept;
  core::TransportId transport = 0;  // read only with a destination
  std::optional<SocketAddress> destination;

  SubscribeRequest(core::Uri target, Bytes package) : target(std::move(target)), package(std::move(package)) {}
  static SubscribeRequest make(core::Uri target, std::string_view package) {
    return SubscribeRequest(std::move(target), Bytes(package.begin(), package.end()));
  }
  SubscribeRequest& set_accept(Bytes value) { return accept = std::move(value), *this; }
};

}  // namespace tovrek::ua
