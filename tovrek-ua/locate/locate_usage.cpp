// Server location through the host: the locator's questions leave as
// LookupWanted, the host's answers come back through looked_up, and the
// outcome picks the account's destination, re-registers when it moved, or
// backs off before the next try.
#include "tovrek-ua/locate/locate_usage.hpp"

#include <algorithm>
#include <memory>
#include <set>

#include "tovrek-ua/agent/usage_context.hpp"
#include "tovrek-ua/lifecycle/lifecycle_usage.hpp"
#include "tovrek-ua/locate/records.hpp"
#include "tovrek-ua/registration/registration_usage.hpp"

namespace tovrek::ua {
namespace {

constexpr Duration kShortestRelocate = Duration::from_secs(60);
constexpr Duration kLongestRelocate = Duration::from_secs(86400);
constexpr uint64_t kLocateRetryBase = 30;
constexpr uint64_t kLocateRetryLongest = 1800;

Query host_query(const core::Query& q) { return Query{q.name, static_cast<RecordType>(q.record)}; }

// Between half the back-off and the whole of it, in whole seconds.
Duration locate_retry_wait(uint32_t failures, uint32_t random) {
  // Bounds the shift: 30 << 16 is 1966080, which fits easily, and the longest delay cuts it to
  // 1800 anyway. For a count of 3 the delay is 240 and the wait 120 to 240 seconds.
  const uint32_t n = std::min<uint32_t>(failures, 16);
  const uint64_t delay = std::min(kLocateRetryBase << n, kLocateRetryLongest);
  const uint64_t half = delay / 2;
  return Duration::from_secs(half + random % (delay - half + 1));
}

// The account's protocol and local address for its locator.
std::optional<std::pair<core::Transport, SocketAddress>> locator_transport(UsageContext& ctx,
                                                                           const AccountConfig& account) {
  core::Endpoint& endpoint = ctx.endpoint();
  if (auto own = endpoint.transport(account.transport))
    return std::pair{account.stream_protocol.value_or(own->kind), own->local};
  // The borrowed address serves for its IP family, which start passes to the locator; the protocol
  // stays the account's own.
  if (account.stream_protocol)
    if (auto first = endpoint.first_transport_address()) return std::pair{*account.stream_protocol, *first};
  return std::nullopt;
}

}  // namespace

// The three are keyed by account and kept in step by hand: a re-locate time belongs to an account
// with a record, which set_relocate enforces, and forget_account clears all of them.
struct LocateUsage::State {
  Table<AccountId, LocateRecord> locations;
  TimerIndex<AccountId> relocations;
  // Accounts that never register and may still owe a location (a server
  // URI and no destination yet): the sweep reads these, not every account.
  std::set<AccountId> unlocated;
};

// Defined here because unique_ptr needs the complete State to destroy it. A moved-from object
// holds no State, and the methods read it unchecked, so it must not be used until assigned again.
LocateUsage::LocateUsage() : state_(std::make_unique<State>()) {}
LocateUsage::~LocateUsage() = default;
LocateUsage::LocateUsage(LocateUsage&&) noexcept = default;
LocateUsage& LocateUsage::operator=(LocateUsage&&) noexcept = default;

std::optional<Instant> LocateUsage::next_deadline() const { return state_->relocations.earliest(); }
std::optional<Instant> LocateUsage::relocate_at(AccountId id) const { return state_->relocations.at(id); }
// The new table starts from the hash alone and takes over no records, so this belongs before the
// first account is located.
void LocateUsage::rekey(const KeyedHash& locations) { state_->locations = decltype(state_->locations)(0, locations); }
Table<AccountId, LocateRecord>& LocateUsage::table() { return state_->locations; }
const Table<AccountId, LocateRecord>& LocateUsage::table() const { return state_->locations; }
const TimerIndex<AccountId>& LocateUsage::timers() const { return state_->relocations; }

// Called by the timer and the sweep here. A locator still running is replaced, while the record's
// targets, failure count and held REGISTER stay. Without an account, a server URI or a usable
// transport it returns before touching the record or its re-locate time.
void LocateUsage::start(UsageContext& ctx, AccountId id, Instant now) {
  const AccountConfig* account = ctx.account(id);
  if (!account || !account->server_uri) return;
  auto transport = locator_transport(ctx, *account);
  if (!transport) return;
  core::Endpoint& endpoint = ctx.endpoint();
  const uint64_t seed = uint64_t{endpoint.random_u32()} << 32 | endpoint.random_u32();
  core::Locator locator = core::Locator::create(account->server_uri->text(), transport->first,
                                                transport->second.ip().is_v6(), account->server_naptr, seed);
  state_->locations[id].locator = std::move(locator);
  // Every outcome sets the next re-locate time afresh; an old one left armed
  // would only wake the host while the answers are awaited.
  set_relocate(id, std::nullopt);
  step(ctx, id, now);
}

// Does nothing without a locator, and returns after passing on the questions while the locator is
// not done. The end of a location drops the locator, so looking_up turns false before anything
// else is told of the outcome.
void LocateUsage::step(UsageContext& ctx, AccountId id, Instant now) {
  auto record = state_->locations.find(id);
  if (record == state_->locations.end() || !record->second.locator) return;
  core::Locator& locator = *record->second.locator;
  while (auto q = locator.next_query()) ctx.push_event(event::LookupWanted{id, host_query(*q)});
  if (!locator.done()) return;

  std::optional<core::LocatedTargets> located;
  // A copy, as the locator behind the pointer is reset a few lines on; the failure is read before
  // the reset for the same reason.
  if (const core::LocatedTargets* t = locator.targets(); t && !t->addresses.empty()) located = *t;
  // A success that names no address would leave a waiting REGISTER stuck:
  // it counts as not found.
  const core::LocateFailure failure = locator.failure().value_or(core::LocateFailure::NotFound);
  record->second.locator.reset();
  ctx.recovery_notes().location_settled(id, located.has_value());

  LocateRecord& l = record->second;
  // Cleared as it is read, so that the REGISTER put on hold by hold_register is released once.
  const PendingRegister pending = std::exchange(l.pending_register, PendingRegister::None);
  const AccountConfig* account = ctx.account(id);

  if (!located) {
    // Saturates, since a wrap to 0 would restart the back-off from its shortest wait.
    if (l.failures != UINT32_MAX) ++l.failures;
    const Duration wait = locate_retry_wait(l.failures, ctx.endpoint().random_u32());
    // With a REGISTER held, the retry is left to the registration scheduled below and the
    // re-locate time is disarmed; otherwise this timer brings the next try.
    set_relocate(id, pending == PendingRegister::None ? std::optional<Instant>(now + wait) : std::nullopt);
    ctx.push_event(event::LocateFailed{id, static_cast<LocateFailure>(failure), wait});
    if (pending != PendingRegister::None)
      ctx.bindings().schedule_registration(ctx, id, std::nullopt, std::nullopt, std::nullopt, now);
    return;
  }

  l.failures = 0;
  // The TTL is held between a minute and a day, so a TTL of 0 does not make the account locate
  // again at once. No TTL disarms the timer.
  set_relocate(id, located->ttl ? std::optional<Instant>(now + std::clamp(*located->ttl, kShortestRelocate,
                                                                          kLongestRelocate))
                                : std::nullopt);
  std::optional<SocketAddress> in_use;
  if (account) in_use = account->destination;
  // Staying on the address in use avoids a needless re-registration when the answer merely
  // reorders the list. An account with no destination yet finds nothing and counts as moved.
  const auto kept = in_use ? std::find(located->addresses.begin(), located->addresses.end(), *in_use)
                           : located->addresses.end();
  const bool moved = kept == located->addresses.end();
  l.index = moved ? 0 : static_cast<size_t>(kept - located->addresses.begin());
  // The index had to be taken first, as kept is an iterator into the list moved from here.
  l.targets = std::move(located->addresses);
  // Set before the event and before any REGISTER below; targets(id) in turn relies on the new list
  // and index already being stored.
  ctx.set_account_destination(id, l.targets[l.index]);
  ctx.push_event(event::Located{id, targets(id)});

  // Either branch sends at most one REGISTER here: a held one, possibly a removal, takes the place
  // of the re-registration for the move.
  if (pending != PendingRegister::None) {
    BindingControl& registrations = ctx.bindings();
    if (auto sent = registrations.send_register(ctx, id, pending == PendingRegister::Remove, now); !sent)
      registrations.register_send_failed(ctx, id, sent.error(), now);
  } else if (moved) {
    ctx.bindings().reregister_on_new_target(ctx, id, now);
  }
}

Result<bool, Error> LocateUsage::looked_up(UsageContext& ctx, AccountId id, std::string_view name,
                                           const core::DnsAnswer& answer, Instant now) {
  if (!ctx.account(id)) return make_unexpected(Error(error::NoSuchAccount{}));
  auto record = state_->locations.find(id);
  // An answer nobody waits for is no error; false tells the caller that nothing changed.
  if (record == state_->locations.end() || !record->second.locator) return false;
  // The host names only what it looked up; the locator waits for one
  // question at a time, so at most one record type fits.
  bool taken = false;
  // The host's answer carries no record type, so the types are tried in turn and the first one the
  // locator accepts ends the search.
  for (core::RecordType type :
       {core::RecordType::Naptr, core::RecordType::Srv, core::RecordType::A, core::RecordType::Aaaa}) {
    if (core::locate_server(*record->second.locator, core::Query{std::string(name), type}, answer)) {
      taken = true;
      break;
    }
  }
  if (!taken) return false;
  step(ctx, id, now);
  return true;
}

std::vector<SocketAddress> LocateUsage::targets(AccountId id) const {
  auto record = state_->locations.find(id);
  if (record == state_->locations.end()) return {};
  std::vector<SocketAddress> out = record->second.targets;
  // Index 2 of A, B, C, D gives C, D, A, B: the targets still to try follow the one in use, those
  // already passed come last.
  if (!out.empty()) std::rotate(out.begin(), out.begin() + static_cast<ptrdiff_t>(record->second.index % out.size()),
                                out.end());
  return out;
}

// A time for an account without a record is dropped whatever was asked for, so no timer outlives
// its record.
void LocateUsage::set_relocate(AccountId id, std::optional<Instant> at) {
  if (!state_->locations.contains(id)) {
    state_->relocations.disarm(id);
    return;
  }
  state_->relocations.arm(id, at);
}

bool LocateUsage::looking_up(AccountId id) const {
  auto record = state_->locations.find(id);
  return record != state_->locations.end() && record->second.locator;
}

void LocateUsage::handle_timeout(UsageContext& ctx, Instant now) {
  for (AccountId id : state_->relocations.due(now)) {
    if (state_->locations.contains(id)) {
      // A handler of an earlier id may have moved this one's time.
      const std::optional<Instant> at = state_->relocations.at(id);
      // Starting an earlier account can run registration code as well, so the time is read afresh:
      // one that was disarmed or put off since the due list was made is skipped.
      if (!at || now < *at) continue;
      // Disarmed here as well as in start, because start can return early; a time left in the past
      // would keep next_deadline pointing at it.
      set_relocate(id, std::nullopt);
    } else {
      state_->relocations.disarm(id);
    }
    start(ctx, id, now);
  }
}

void LocateUsage::sweep(UsageContext& ctx, Instant now) {
  std::vector<AccountId> due;
  for (auto it = state_->unlocated.begin(); it != state_->unlocated.end();) {
    const AccountConfig* account = ctx.account(*it);
    // Located once, an account keeps a destination: it leaves the list.
    if (!account || account->destination) {
      it = state_->unlocated.erase(it);
      continue;
    }
    auto record = state_->locations.find(*it);
    // An account with a lookup running or a retry time armed is already taken care of. Starting it
    // here would cut short the lookup or the back-off.
    if (record == state_->locations.end() || (!record->second.locator && !state_->relocations.at(*it)))
      due.push_back(*it);
    ++it;
  }
  // Kept apart from the loop above, which erases from the set while walking it.
  for (AccountId id : due) start(ctx, id, now);
}

// An empty list, or one that advance has emptied, has no target at the index, so the REGISTER is
// held until step ends a location. One request is kept: a later call overwrites it, so a removal
// replaces a waiting registration.
std::optional<bool> LocateUsage::hold_register(AccountId id, bool remove) {
  LocateRecord& locate = state_->locations[id];
  if (locate.index < locate.targets.size()) return std::nullopt;
  locate.pending_register = remove ? PendingRegister::Remove : PendingRegister::Register;
  return locate.locator.has_value();
}

bool LocateUsage::advance(UsageContext& ctx, AccountId id) {
  const AccountConfig* account = ctx.account(id);
  auto locate = state_->locations.find(id);
  if (!account || !account->server_uri || locate == state_->locations.end()) return false;
  LocateRecord& l = locate->second;
  // With two targets the first call moves from index 0 to 1, and the second finds 2 >= 2 and
  // empties the list. The account's destination is then left as it was, but the next hold_register
  // finds no target and holds.
  if (l.index + 1 >= l.targets.size()) {
    l.targets.clear();
    l.index = 0;
    return false;
  }
  ++l.index;
  ctx.set_account_destination(id, l.targets[l.index]);
  ctx.push_event(event::Located{id, targets(id)});
  return true;
}

// Only looks: the index and the destination change when failed_over is called with the pair
// returned here. If several accounts fit, the first in the order of the accounts is taken.
std::optional<std::pair<AccountId, SocketAddress>> LocateUsage::failover_target(UsageContext& ctx,
                                                                                const SocketAddress& destination,
                                                                                core::TransportId transport) const {
  for (const auto& [id, account] : ctx.accounts()) {
    if (!account.server_uri || account.destination != destination || account.transport != transport) continue;
    auto locate = state_->locations.find(id);
    if (locate == state_->locations.end()) continue;
    const LocateRecord& l = locate->second;
    // The size check comes first and keeps both indexes in range. The comparison skips an account
    // whose destination did not come from its current target.
    if (l.index + 1 < l.targets.size() && l.targets[l.index] == destination)
      return std::pair{id, l.targets[l.index + 1]};
  }
  return std::nullopt;
}

// Needs an existing record and expects the pair from failover_target, with no change to the list
// in between: the index goes up by one unchecked, and next must be the address it then names.
void LocateUsage::failed_over(UsageContext& ctx, AccountId id, SocketAddress next) {
  ++state_->locations.find(id)->second.index;
  ctx.set_account_destination(id, next);
  ctx.push_event(event::Located{id, targets(id)});
}

void LocateUsage::account_added(AccountId id, const AccountConfig& config) {
  // An account with a registrar is left out, as its REGISTER asks for the location through
  // hold_register.
  if (config.server_uri && !config.registrar && !config.destination) state_->unlocated.insert(id);
}

// Dropping the record also drops a running locator and a held REGISTER, so a late answer finds
// nothing to continue.
void LocateUsage::forget_account(AccountId id) {
  state_->locations.erase(id);
  state_->relocations.disarm(id);
  state_->unlocated.erase(id);
}

static_assert(Usage<LocateUsage>);

}  // namespace tovrek::ua
