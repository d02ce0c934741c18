// Server location through the host: the locator's questions leave as
// LookupWanted, the host's answers come back through looked_up, and the
// outcome picks the account's destination, re-registers when it moved, or
// backs off before the next try.
#include <algorithm>

#include "tovrek-ua/agent/agent.hpp"

namespace tovrek::ua {
namespace {

constexpr Duration kShortestRelocate = Duration::from_secs(60);
constexpr Duration kLongestRelocate = Duration::from_secs(86400);
constexpr uint64_t kLocateRetryBase = 30;
constexpr uint64_t kLocateRetryLongest = 1800;

Query host_query(const core::Query& q) { return Query{q.name, static_cast<RecordType>(q.record)}; }

// Between half the back-off and the whole of it, in whole seconds.
Duration locate_retry_wait(uint32_t failures, uint32_t random) {
  // The cap keeps 30 << n far inside 64 bits however high the failure count climbs. locate_step
  // counts the failure first, so the first one gives 60; from the sixth on, 30 << 6 = 1920 is cut
  // to 1800 and the wait lies between 900 and 1800 seconds.
  const uint32_t n = std::min<uint32_t>(failures, 16);
  const uint64_t delay = std::min(kLocateRetryBase << n, kLocateRetryLongest);
  const uint64_t half = delay / 2;
  // The + 1 lets the whole delay be picked: for 60, half is 30 and random % 31 adds 0 to 30.
  return Duration::from_secs(half + random % (delay - half + 1));
}

}  // namespace

std::optional<std::pair<core::Transport, SocketAddress>> Agent::account_transport(AccountId id) const {
  auto found = tables_.accounts.find(id);
  if (found == tables_.accounts.end()) return std::nullopt;
  const AccountConfig& account = found->second;
  if (auto own = endpoint_.transport(account.transport))
    return std::pair{account.stream_protocol.value_or(own->kind), own->local};
  // Without a transport of its own, an account that names a stream protocol borrows the first
  // transport's address; start_locate reads just the IP family from it.
  if (account.stream_protocol)
    if (auto first = endpoint_.first_transport_address()) return std::pair{*account.stream_protocol, *first};
  return std::nullopt;
}

// Replaces a locator that is still running. The targets, index, failure count and held REGISTER
// stay in the record, so the address in use survives until the new outcome. An account without a
// server URI or a transport is left untouched.
void Agent::start_locate(AccountId id, Instant now) {
  auto found = tables_.accounts.find(id);
  if (found == tables_.accounts.end() || !found->second.server_uri) return;
  auto transport = account_transport(id);
  if (!transport) return;
  const uint64_t seed = uint64_t{endpoint_.random_u32()} << 32 | endpoint_.random_u32();
  core::Locator locator = core::Locator::create(found->second.server_uri->text(), transport->first,
                                                transport->second.ip().is_v6(), found->second.server_naptr, seed);
  tables_.locations[id].locator = std::move(locator);
  // Every outcome sets the next re-locate time afresh; an old one left armed
  // would only wake the host while the answers are awaited.
  set_relocate(id, std::nullopt);
  locate_step(id, now);
}

// Runs when a location starts and again after each answer the locator took. It returns while
// answers are still awaited; once the locator is done it is dropped here, so one location is acted
// on once.
void Agent::locate_step(AccountId id, Instant now) {
  auto record = tables_.locations.find(id);
  if (record == tables_.locations.end() || !record->second.locator) return;
  core::Locator& locator = *record->second.locator;
  while (auto q = locator.next_query()) push_event(event::LookupWanted{id, host_query(*q)});
  if (!locator.done()) return;

  std::optional<core::LocatedTargets> located;
  // Copied out, because the pointer comes from the locator, which is reset below.
  if (const core::LocatedTargets* t = locator.targets(); t && !t->addresses.empty()) located = *t;
  // A success that names no address would leave a waiting REGISTER stuck:
  // it counts as not found.
  const core::LocateFailure failure = locator.failure().value_or(core::LocateFailure::NotFound);
  record->second.locator.reset();
  location_settled(id, located.has_value());

  LocateRecord& l = record->second;
  // Read and cleared together, so a held REGISTER is acted on once, whichever way the location
  // ended.
  const PendingRegister pending = std::exchange(l.pending_register, PendingRegister::None);
  auto account = tables_.accounts.find(id);

  if (!located) {
    // The count stops at its maximum: wrapping to 0 would throw the back-off down to its shortest
    // wait.
    if (l.failures != UINT32_MAX) ++l.failures;
    const Duration wait = locate_retry_wait(l.failures, endpoint_.random_u32());
    // A held REGISTER goes to schedule_registration below, so the re-locate time is armed just
    // when none was held and the two retries don't run side by side.
    set_relocate(id, pending == PendingRegister::None ? std::optional<Instant>(now + wait) : std::nullopt);
    push_event(event::LocateFailed{id, static_cast<LocateFailure>(failure), wait});
    if (pending != PendingRegister::None) schedule_registration(id, std::nullopt, std::nullopt, std::nullopt, now);
    return;
  }

  l.failures = 0;
  // A TTL of 5 seconds is raised to 60 and one of a week cut to a day. Without a TTL nothing is
  // armed.
  set_relocate(id, located->ttl ? std::optional<Instant>(now + std::clamp(*located->ttl, kShortestRelocate,
                                                                          kLongestRelocate))
                                : std::nullopt);
  std::optional<SocketAddress> in_use;
  if (account != tables_.accounts.end()) in_use = account->second.destination;
  // An address in use that is still listed is kept, even when it is no longer first: with B in use
  // and A, B, C located, the index becomes 1 and nothing moved. With no destination yet, or one
  // that is gone from the list, the index is 0 and the account counts as moved.
  const auto kept = in_use ? std::find(located->addresses.begin(), located->addresses.end(), *in_use)
                           : located->addresses.end();
  const bool moved = kept == located->addresses.end();
  l.index = moved ? 0 : static_cast<size_t>(kept - located->addresses.begin());
  // Moved only after the index is worked out, since kept points into this list. The list is not
  // empty here, so the index below is in range.
  l.targets = std::move(located->addresses);
  if (account != tables_.accounts.end()) account->second.destination = l.targets[l.index];
  keepalive_changed(id);
  push_event(event::Located{id, located_targets(id)});

  // The held REGISTER already goes to the new destination, so a move needs no second one.
  if (pending != PendingRegister::None) {
    if (auto sent = send_register(id, pending == PendingRegister::Remove, now); !sent)
      register_send_failed(id, sent.error(), now);
  } else if (moved) {
    reregister_on_new_target(id, now);
  }
}

Result<void, Error> Agent::looked_up(AccountId id, std::string_view name, const core::DnsAnswer& answer,
                                     Instant now) {
  if (!tables_.accounts.contains(id)) return make_unexpected(Error(error::NoSuchAccount{}));
  auto record = tables_.locations.find(id);
  // No lookup is awaited, so a late answer is dropped and still counts as success.
  if (record == tables_.locations.end() || !record->second.locator) return {};
  // The host names only what it looked up; the locator waits for one
  // question at a time, so at most one record type fits.
  bool taken = false;
  // The answer comes with a name but no record type, so each type is offered until the locator
  // takes one.
  for (core::RecordType type :
       {core::RecordType::Naptr, core::RecordType::Srv, core::RecordType::A, core::RecordType::Aaaa}) {
    if (core::locate_server(*record->second.locator, core::Query{std::string(name), type}, answer)) {
      taken = true;
      break;
    }
  }
  if (!taken) return {};
  // The step comes first: if this answer ends the location, location_settled has been told before
  // the recovery hears that addresses arrived.
  locate_step(id, now);
  addresses_arrived(now);
  drive(now);
  return {};
}

std::vector<SocketAddress> Agent::located_targets(AccountId id) const {
  auto record = tables_.locations.find(id);
  if (record == tables_.locations.end()) return {};
  std::vector<SocketAddress> out = record->second.targets;
  // With A, B, C and index 1 the result is B, C, A. The remainder keeps the rotation inside the
  // list, and the empty check keeps it from dividing by zero.
  if (!out.empty()) std::rotate(out.begin(), out.begin() + static_cast<ptrdiff_t>(record->second.index % out.size()),
                                out.end());
  return out;
}

void Agent::reregister_on_new_target(AccountId id, Instant now) {
  auto reg = tables_.registrations.find(id);
  if (reg == tables_.registrations.end() || reg->second.removing) return;
  const auto state = static_cast<RegistrationState>(reg->second.state);
  // A registration outside these states with nothing in flight is left alone, so a new address
  // alone does not start one.
  const bool active = reg->second.in_flight || state == RegistrationState::Registering ||
                      state == RegistrationState::Registered || state == RegistrationState::Refreshing ||
                      state == RegistrationState::Retrying || state == RegistrationState::Restored;
  if (!active) return;
  if (auto sent = send_register(id, false, now); !sent) register_send_failed(id, sent.error(), now);
}

void Agent::sweep_locations(Instant now) {
  std::vector<AccountId> due;
  for (auto it = flows_.unlocated.begin(); it != flows_.unlocated.end();) {
    auto account = tables_.accounts.find(*it);
    // Located once, an account keeps a destination: it leaves the list.
    if (account == tables_.accounts.end() || account->second.destination) {
      it = flows_.unlocated.erase(it);
      continue;
    }
    auto record = tables_.locations.find(*it);
    // Due means neither a lookup running nor a retry time set; after a failure the armed time
    // decides, not the sweep.
    if (record == tables_.locations.end() || (!record->second.locator && !record->second.relocate_at))
      due.push_back(*it);
    ++it;
  }
  // Started after the loop, so the walk over the set is finished before locations begin.
  for (AccountId id : due) start_locate(id, now);
}

}  // namespace tovrek::ua
