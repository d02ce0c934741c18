#pragma once
// Server probes: one OPTIONS without credentials to an account's server,
// its outcome reported as ServerProbed. A probe never answers a challenge:
// its 401 or 407 is the answer, and the retry the endpoint held for it is
// dropped before the pump ends.
#include <memory>
#include <optional>

#include "tovrek-base/time.hpp"
#include "tovrek-core/endpoint/endpoint.hpp"
#include "tovrek-ua/ids.hpp"
#include "tovrek-ua/agent/table.hpp"
#include "tovrek-ua/agent/usage.hpp"

namespace tovrek::ua {

struct ProbeRecord;

class ProbeUsage {
 public:
  struct State;

  ProbeUsage();
  ProbeUsage(ProbeUsage&&) noexcept;
  ProbeUsage& operator=(ProbeUsage&&) noexcept;
  ~ProbeUsage();

  // Rebuilds the tables under the keys the agent drew at their places.
  void rekey(const KeyedHash& probes, const KeyedHash& transactions, const KeyedHash& declined);

  // The pump's stage: a probe's final answer or failure, and the challenge
  // of a probe already reported.
  Passed on_event(UsageContext& ctx, core::EndpointEvent event, Instant now);
  void handle_timeout(UsageContext&, Instant) {}
  std::optional<Instant> next_deadline() const { return std::nullopt; }
  void retry_deferred_requests(UsageContext&, Instant) {}
  // Forgets the challenges dropped in this pump.
  void sweep(UsageContext& ctx, Instant now);

  bool owns(core::TransactionId transaction) const;
  bool contains(ProbeHandle probe) const;
  bool has_requests_in_flight() const;

  // For tests: the probes in flight, their transactions, and the
  // challenges still to drop.
  const Table<ProbeHandle, ProbeRecord>& table() const;
  const Table<core::TransactionId, ProbeHandle>& transactions() const;
  const KeySet<core::TransactionId>& declined() const;

 private:
  // The host's probe files its OPTIONS in the tables.
  friend class ProbeCommands;

  std::unique_ptr<State> state_;
};

}  // namespace tovrek::ua
