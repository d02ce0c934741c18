#pragma once
// The probe usage's own records: each OPTIONS in flight and the
// transactions whose challenge the pump drops unanswered.
#include "tovrek-base/time.hpp"
#include "tovrek-core/transaction/id.hpp"
#include "tovrek-ua/ids.hpp"
#include "tovrek-ua/agent/table.hpp"
#include "tovrek-ua/probe/probe_usage.hpp"

namespace tovrek::ua {

struct ProbeRecord {
  AccountId account = 0;
  core::NonInviteClientHandle transaction;
  Instant sent_at;
};

struct ProbeUsage::State {
  Table<ProbeHandle, ProbeRecord> probes;
  Table<core::TransactionId, ProbeHandle> transactions;
  // Probe transactions whose challenge is dropped unanswered; emptied by
  // every pump.
  KeySet<core::TransactionId> declined;
};

}  // namespace tovrek::ua
