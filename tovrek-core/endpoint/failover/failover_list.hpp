#pragma once
// Requests that failed on the address they went to (a time-out, a lost
// transport, a 503), held so the user agent can send them on to the next
// address that server location gave it.
#include <cstddef>
#include <optional>
#include <vector>

#include "tovrek-base/net.hpp"
#include "tovrek-core/transaction/hop.hpp"
#include "tovrek-core/message/raw_message.hpp"
#include "tovrek-core/transaction/id.hpp"

namespace tovrek::core {

struct FailoverRecord {
  RawMessage request;          // as it was sent (shared bytes)
  TransactionId transaction;   // the client transaction that failed
  Hop hop;                     // where it went
};

// What the user agent reads before it picks the next destination.
struct FailoverSummary {
  SocketAddress destination;
  TransportId transport = 0;
  bool invite = false;
  bool register_request = false;
  bool operator==(const FailoverSummary&) const = default;
};

// At most 32 records, oldest first, one per transaction; a new one beyond
// that pushes out the oldest. Which failures are held is the endpoint's
// decision (hold_for_failover).
class FailoverList {
 public:
  static constexpr size_t kCapacity = 32;

  void hold(TransactionId id, RawMessage request, const Hop& hop);
  std::optional<FailoverSummary> summary(TransactionId id) const;
  std::optional<FailoverRecord> take(TransactionId id);
  bool forget(TransactionId id);
  size_t size() const { return records_.size(); }
  const std::vector<FailoverRecord>& records() const { return records_; }

 private:
  std::vector<FailoverRecord> records_;
};

}  // namespace tovrek::core
