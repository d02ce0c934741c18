/*
 * Keeps the REGISTER bookkeeping that the sending and answering code works on: a record per
 * account, a map from client transaction to account, a timer index, a set of challenged accounts
 * and a list of accounts owed a new REGISTER. All of it hangs off state_. account_added has to run
 * before an account's other calls have a record to act on; lookups of an unknown account give an
 * empty answer. Responses find their account through the transaction map, so a request sent again
 * under a new key must be moved there, which request_moved and move_request do.
 */
#include "tovrek-ua/registration/registration_usage.hpp"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include "tovrek-ua/agent/usage_context.hpp"
#include "tovrek-ua/registration/records.hpp"
#include "tovrek-ua/registration/register_request.hpp"

namespace tovrek::ua {

RegistrationUsage::RegistrationUsage() : state_(std::make_unique<State>()) {}
RegistrationUsage::~RegistrationUsage() = default;
// A moved-from usage is left with a null state_, which methods such as contains dereference
// without a check; it may only be destroyed or assigned to.
RegistrationUsage::RegistrationUsage(RegistrationUsage&&) noexcept = default;
RegistrationUsage& RegistrationUsage::operator=(RegistrationUsage&&) noexcept = default;

// Both tables are replaced by empty ones, so entries made under the old hash are lost; call it
// before the first account_added. Timers, challenged accounts and owed registrations are not
// touched.
void RegistrationUsage::rekey(const KeyedHash& records, const KeyedHash& transactions) {
  state_->records = decltype(state_->records)(0, records);
  state_->transactions = decltype(state_->transactions)(0, transactions);
}

void RegistrationUsage::account_added(UsageContext& ctx, AccountId id, const AccountConfig& config) {
  RegistrationRecord record;
  record.call_id = std::make_shared<const std::string>(ctx.endpoint().random_token());
  record.requested_expiry = config.expires;
  // Without a registrar the account still gets a record, so lookups by id succeed.
  record.state = static_cast<uint8_t>(config.registrar ? RegistrationState::Idle : RegistrationState::NotRegistering);
  state_->records.insert_or_assign(id, std::move(record));
}

// The map is keyed by transaction, so the account's entries are found by a full scan. The id may
// stay in the challenged set or the owed list, whose sweeps skip ids without a record.
void RegistrationUsage::forget_account(AccountId id) {
  state_->records.erase(id);
  state_->timers.disarm(id);
  auto& transactions = state_->transactions;
  for (auto it = transactions.begin(); it != transactions.end();)
    it = it->second == id ? transactions.erase(it) : std::next(it);
}

bool RegistrationUsage::contains(AccountId id) const { return state_->records.contains(id); }

// The pointer leads into the record and must not be kept past a call that may change or erase it.
const RegistrarInfo* RegistrationUsage::registrar_info(AccountId id) const {
  auto found = state_->records.find(id);
  if (found == state_->records.end() || !found->second.registrar_info) return nullptr;
  return &*found->second.registrar_info;
}

std::optional<Instant> RegistrationUsage::next_at(AccountId id) const {
  if (!state_->records.contains(id)) return std::nullopt;
  return state_->timers.at(id);
}

std::optional<core::TransactionId> RegistrationUsage::in_flight(AccountId id) const {
  auto found = state_->records.find(id);
  if (found == state_->records.end()) return std::nullopt;
  return found->second.in_flight;
}

bool RegistrationUsage::keeps_alive(AccountId id) const {
  auto found = state_->records.find(id);
  if (found == state_->records.end()) return false;
  const RegistrationRecord& r = found->second;
  if (r.removing) return false;
  switch (static_cast<RegistrationState>(r.state)) {
    case RegistrationState::Registering:
    case RegistrationState::Registered:
    case RegistrationState::Refreshing:
    case RegistrationState::Retrying:
    case RegistrationState::Restored: return true;
    // Idle, Unregistered and the other states end here, so a state added later holds no keep-alive
    // until it is listed above.
    default: return false;
  }
}

const RegistrarInfo* RegistrationUsage::is_account_server(const Table<AccountId, AccountConfig>& accounts,
                                                          AccountId id, std::optional<RequestDestination> destination,
                                                          Instant now) const {
  auto account = accounts.find(id);
  if (account == accounts.end()) return nullptr;
  if (destination && (destination->transport != account->second.transport ||
                      !account->second.destination || destination->address != *account->second.destination))
    return nullptr;
  auto reg = state_->records.find(id);
  if (reg == state_->records.end()) return nullptr;
  const RegistrationRecord& r = reg->second;
  // The end is exclusive: at exactly expires_at the binding no longer counts as live, even if the
  // record still holds the registrar's info.
  if (!r.registrar_info || !r.expires_at || !(now < *r.expires_at)) return nullptr;
  return &*r.registrar_info;
}

// A temporary GRUU that is asked for but was not granted falls back to the plain contact, not to
// the public GRUU; without that preference the order is public, temporary, plain.
std::string RegistrationUsage::contact_value(const AccountConfig& account, const RegistrarInfo* info,
                                             bool prefer_temporary) {
  auto bracketed = [](const core::Uri& gruu) { return "<" + std::string(gruu.text()) + ">"; };
  if (info) {
    if (prefer_temporary) {
      if (info->temporary_gruu) return bracketed(*info->temporary_gruu);
    } else {
      if (info->public_gruu) return bracketed(*info->public_gruu);
      if (info->temporary_gruu) return bracketed(*info->temporary_gruu);
    }
  }
  return ua::contact_value(account, nullptr, false);
}

const Table<AccountId, RegistrationRecord>& RegistrationUsage::table() const { return state_->records; }
Table<AccountId, RegistrationRecord>& RegistrationUsage::table() { return state_->records; }
const Table<core::TransactionId, AccountId>& RegistrationUsage::transactions() const { return state_->transactions; }
const TimerIndex<AccountId>& RegistrationUsage::timers() const { return state_->timers; }

// A registration's state moves with its timer, so its account's keep-alive
// is looked at again.
void RegistrationUsage::set_timer(UsageContext& ctx, AccountId id, std::optional<Instant> at) {
  ctx.keepalive_changed(id);
  // A late call for a forgotten account must not arm a timer that next_deadline would then report.
  if (!state_->records.contains(id)) return state_->timers.disarm(id);
  state_->timers.arm(id, at);
}

std::optional<Instant> RegistrationUsage::next_deadline() const { return state_->timers.earliest(); }

bool RegistrationUsage::owns(core::TransactionId transaction) const {
  return state_->transactions.contains(transaction);
}

// Only a binding noted as challenged can hold a resend: its note stays
// while the resend is held, so the notes are read, not every record.
bool RegistrationUsage::has_held_retries() const {
  return any_held(state_->challenged, state_->records,
                  [](const RegistrationRecord& r) { return r.held_challenge.has_value(); });
}

bool RegistrationUsage::has_requests_in_flight() const {
  for (const auto& [id, record] : state_->records) {
    if (record.in_flight) return true;
  }
  return false;
}

void RegistrationUsage::hold_retry(AccountId id, core::TransactionId transaction) {
  auto reg = state_->records.find(id);
  if (reg == state_->records.end()) return;
  reg->second.held_challenge = transaction;
  state_->challenged.insert(id);
}

void RegistrationUsage::reregister_later(AccountId id) {
  // An account already owed keeps its earlier place, so the list stays oldest first and holds no
  // id twice.
  if (std::find(state_->reregistrations.begin(), state_->reregistrations.end(), id) == state_->reregistrations.end())
    state_->reregistrations.push_back(id);
}
const std::vector<AccountId>& RegistrationUsage::reregistrations() const { return state_->reregistrations; }

void RegistrationUsage::move_request(AccountId id, core::TransactionId old_key, core::TransactionId new_key) {
  auto reg = state_->records.find(id);
  if (reg == state_->records.end()) return;
  RegistrationRecord& r = reg->second;
  state_->transactions.erase(old_key);
  state_->transactions.insert_or_assign(new_key, id);
  r.in_flight = new_key;
  // The answered challenge is spent; left here, sweep would take it for an unanswered one and fail
  // the registration.
  r.challenge.reset();
  r.held_challenge.reset();
  r.cseq = next_cseq(r.cseq);
}

void RegistrationUsage::request_moved(UsageContext& /*ctx*/, core::TransactionId old_key, core::TransactionId new_key,
                                      Moved how) {
  auto owner = state_->transactions.find(old_key);
  if (owner == state_->transactions.end()) return;
  // Copied out because erasing old_key invalidates owner.
  const AccountId id = owner->second;
  if (how == Moved::Challenge) return move_request(id, old_key, new_key);
  state_->transactions.erase(old_key);
  state_->transactions.insert_or_assign(new_key, id);
}

static_assert(ResendingUsage<RegistrationUsage>);

}  // namespace tovrek::ua
