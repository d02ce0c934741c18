#pragma once
// Keep-alives as a usage: a double CRLF over UDP on each account's
// jittered schedule, the endpoint's own keep-alive on TCP and TLS
// connections at the shortest interval of the accounts on them. WebSocket
// links ping by themselves.
#include <map>
#include <optional>
#include <set>

#include "tovrek-base/time.hpp"
#include "tovrek-core/endpoint/endpoint.hpp"
#include "tovrek-core/endpoint/ring.hpp"
#include "tovrek-ua/ids.hpp"
#include "tovrek-ua/agent/table.hpp"
#include "tovrek-ua/agent/timer_index.hpp"
#include "tovrek-ua/agent/usage.hpp"
#include "tovrek-ua/keepalive/keepalive_sweep.hpp"

namespace tovrek::ua {

class KeepaliveUsage final : public KeepaliveSweep {
 public:
  // The tick sends the datagrams that are due; the sweep reschedules the
  // accounts noted as changed. No pump stage, nothing parked.
  Passed on_event(UsageContext&, core::EndpointEvent event, Instant) { return event; }
  void handle_timeout(UsageContext& ctx, Instant now);
  std::optional<Instant> next_deadline() const { return due_.earliest(); }
  void retry_deferred_requests(UsageContext&, Instant) {}
  void sweep(UsageContext& ctx, Instant now) { update(ctx, now); }

  // Every account's keep-alive from its interval and transport.
  void reschedule(UsageContext& ctx, Instant now) {
    rescan_ = true;
    update(ctx, now);
  }
  // UDP keep-alives to the account's server every `interval`, the first
  // at `first`; none stops them.
  void schedule(AccountId account, std::optional<Instant> first, Duration interval);
  // The account's interval or transport may have moved: the next
  // reschedule looks at it again; a transport change has it look at all.
  void changed(AccountId account) { changed_.insert(account); }
  void transports_changed() { rescan_ = true; }
  // A signalling mapping moved the account's contact: whether it is now
  // seen behind a NAT.
  void mapping_changed(AccountId account, bool behind_nat);
  // The next datagram due to leave, oldest first.
  std::optional<core::OutboundMessage> pop_datagram() { return queue_.pop(); }

  std::optional<Duration> registrar_interval() const { return registrar_interval_; }
  const std::map<AccountId, Duration>& intervals() const { return intervals_; }
  const KeySet<AccountId>& behind_nat() const { return behind_nat_; }
  const std::map<core::TransportId, Duration>& streams() const { return streams_; }

 private:
  // The host's registrar interval replaces the one in force and drops
  // every schedule it jittered.
  friend class KeepaliveCommands;

  // The keep-alives of the accounts noted as changed, or of all of them.
  void update(UsageContext& ctx, Instant now);

  std::optional<Duration> registrar_interval_ = Duration::from_secs(25);  // none: off
  TimerIndex<AccountId> due_;
  std::map<AccountId, Duration> intervals_;  // of each scheduled account
  core::FifoRing<core::OutboundMessage> queue_;
  KeySet<AccountId> behind_nat_;                  // as the last signalling mapping found them
  std::map<core::TransportId, Duration> streams_;  // the interval each connection was given
  // The TCP and TLS accounts keeping each connection alive, with their
  // intervals (`streams_` holds the shortest), and the connection of each.
  std::map<core::TransportId, std::map<AccountId, Duration>> stream_accounts_;
  std::map<AccountId, core::TransportId> stream_of_;
  // What the next reschedule looks at: the accounts whose interval or
  // transport may have moved, or every account when `rescan_` is set.
  std::set<AccountId> changed_;
  bool rescan_ = true;
  bool alive_ = true;  // whether the lifecycle kept paths alive at the last reschedule
};

}  // namespace tovrek::ua
