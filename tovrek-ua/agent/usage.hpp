#pragma once
// What the router asks of every usage: the pump's stage, the timeout step,
// the next deadline, the resend of requests parked for a stream transport,
// and the end-of-pump sweep. Checked at compile time, not virtual: the
// router calls each usage by its type, in a fixed order.
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "tovrek-base/time.hpp"
#include "tovrek-core/endpoint/event.hpp"

namespace tovrek::ua {

class UsageContext;

// What a pump stage hands on: the event when it was not the stage's own,
// none when the stage took it.
using Passed = std::optional<core::EndpointEvent>;

// How a usage's request came to have a new transaction: resent with
// credentials (the CSeq moves on, the pending failure goes), or the same
// request failed over to the next server (only the key moves).
enum class Moved : uint8_t { Challenge, Failover };

// A usage without one of these steps has it inline as a no-op (`return e;`,
// `return std::nullopt;`, `{}`), so the router's call compiles away. A usage
// keeps no UsageContext and no reference into its state across a call that
// may pump: handlers pump again, and the agent may move between calls.
template <class U>
concept Usage = requires(U& u, const U& c, UsageContext& ctx, core::EndpointEvent e, Instant now) {
  { u.on_event(ctx, std::move(e), now) } -> std::same_as<Passed>;
  { u.handle_timeout(ctx, now) } -> std::same_as<void>;
  { c.next_deadline() } -> std::same_as<std::optional<Instant>>;
  { u.retry_deferred_requests(ctx, now) } -> std::same_as<void>;
  { u.sweep(ctx, now) } -> std::same_as<void>;
};

// Usages whose requests may be challenged, held for a stream transport,
// or failed over.
template <class U>
concept ResendingUsage = Usage<U> && requires(U& u, const U& c, UsageContext& ctx, core::TransactionId t,
                                              const std::string& failure, Instant now) {
  { c.owns(t) } -> std::same_as<bool>;
  { u.request_moved(ctx, t, t, Moved::Challenge) } -> std::same_as<void>;
  { c.has_held_retries() } -> std::same_as<bool>;
  { u.give_up_held(ctx, failure, now) } -> std::same_as<void>;
  { c.has_requests_in_flight() } -> std::same_as<bool>;
};

}  // namespace tovrek::ua
