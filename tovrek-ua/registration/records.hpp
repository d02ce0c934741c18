#pragma once
// An account's REGISTER binding as the registration usage holds it.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tovrek-base/bytes.hpp"
#include "tovrek-base/net.hpp"
#include "tovrek-base/result.hpp"
#include "tovrek-base/time.hpp"
#include "tovrek-core/auth/digest.hpp"
#include "tovrek-core/message/raw_message.hpp"
#include "tovrek-core/message/status_code.hpp"
#include "tovrek-core/transaction/hop.hpp"
#include "tovrek-core/transaction/id.hpp"
#include "tovrek-core/transport.hpp"
#include "tovrek-core/uri.hpp"
#include "tovrek-ua/agent/account.hpp"
#include "tovrek-ua/agent/pending_failures.hpp"
#include "tovrek-ua/agent/table.hpp"
#include "tovrek-ua/agent/timer_index.hpp"
#include "tovrek-ua/registration/registration_usage.hpp"
#include "tovrek-ua/registration/state.hpp"

namespace tovrek::ua {

struct RegistrationRecord {
  SharedText call_id;  // every REGISTER of the account
  uint32_t cseq = 0;   // of the last REGISTER sent
  Duration requested_expiry = Duration::from_secs(3600);
  std::optional<Instant> expires_at;
  std::optional<Duration> time_to_ready;
  std::optional<RegistrarInfo> registrar_info;
  std::optional<PushEcho> push_echo;
  std::optional<core::RawMessage> challenge;          // the 401 or 407 to the REGISTER in flight
  std::optional<core::TransactionId> held_challenge;  // held by the endpoint for a token
  std::optional<core::TransactionId> in_flight;
  uint32_t failures = 0;
  bool min_expires_retried = false;
  bool removing = false;
  bool refresh_pending = false;  // a binding refresh that could not be sent yet
  uint8_t state = static_cast<uint8_t>(RegistrationState::Idle);
  std::vector<std::string> stale_contacts;  // at most 4, removed by the next REGISTER
};

struct RegistrationUsage::State {
  Table<AccountId, RegistrationRecord> records;
  // The account of each REGISTER in flight, by its transaction.
  Table<core::TransactionId, AccountId> transactions;
  // Accounts given a 401 or 407 to fail or a resend held for a stream
  // transport: the end-of-pump sweep reads these, not every record. An
  // entry goes once a sweep finds its record clear of both. Default hash
  // key: the ids are the stack's own, and drawing a key for them would move
  // every random value the stack draws after creation.
  KeySet<AccountId> challenged;
  // Refresh, retry or the end of a wait, by account.
  TimerIndex<AccountId> timers;
  // Accounts owed a REGISTER on their new connection: sent by the pump's
  // sweep when the binding is live and nothing is in flight.
  std::vector<AccountId> reregistrations;
  // The mark time-to-ready is measured from.
  std::optional<Instant> cold_start;
};

}  // namespace tovrek::ua
