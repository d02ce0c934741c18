/*
 * Carries out the host's registration commands by passing them to the registration usage and
 * reading or writing its records. Commands that send stop at a failed send and otherwise finish
 * with after_command. Queries answer from the record and tell a missing one apart by 255, nullopt
 * or an error. freeze and thaw move a live binding between agents: the first writes down its
 * sequence and remaining lifetime, the second checks them against the account, fills the record
 * and arms its refresh.
 */
#include "tovrek-ua/registration/registration_commands.hpp"

#include <algorithm>

#include "tovrek-ua/agent/usage_context.hpp"
#include "tovrek-ua/registration/registration_usage.hpp"
#include "tovrek-ua/registration/records.hpp"
#include "tovrek-ua/registration/snapshot.hpp"

namespace tovrek::ua {
namespace {

// Saturates where a plain cast would wrap: 4294967296 becomes 4294967295, not 0.
uint32_t clamp_secs(uint64_t secs) { return static_cast<uint32_t>(std::min<uint64_t>(secs, UINT32_MAX)); }

bool binding_stands(uint8_t state) {
  const auto s = static_cast<RegistrationState>(state);
  return s == RegistrationState::Registered || s == RegistrationState::Refreshing || s == RegistrationState::Restored;
}

// The restored binding's refresh: the granted-lifetime rule over what is
// left, due at once when nothing is.
Duration restored_refresh(Duration remaining) {
  // The refresh falls at 85% of what is left or 30 s before its end, whichever is earlier, but not
  // before half of it, nor under 1 s. 3600 s gives 3060, 100 s gives 70 and 40 s gives 20, where
  // the margin alone would give 10.
  const uint64_t r = remaining.secs();
  if (r == 0) return Duration::zero();
  // Above UINT64_MAX / 85 the product would overflow, so a fixed large value stands in.
  const uint64_t late = r > UINT64_MAX / 85 ? UINT64_MAX / 100 : r * 85 / 100;
  const uint64_t margin = r < 30 ? 0 : r - 30;
  return Duration::from_secs(std::max<uint64_t>(1, std::max(r / 2, std::min(late, margin))));
}

}  // namespace

Result<void, Error> RegistrationCommands::register_account(AccountId id, Instant now) {
  UsageContext ctx = context();
  if (auto sent = usage().send_register(ctx, id, false, now); !sent) return sent;
  after_command(now);
  return {};
}

Result<void, Error> RegistrationCommands::unregister(AccountId id, Instant now) {
  UsageContext ctx = context();
  if (auto sent = usage().send_register(ctx, id, true, now); !sent) return sent;
  after_command(now);
  return {};
}

Result<void, Error> RegistrationCommands::retarget(AccountId id, SocketAddress address, Instant now) {
  UsageContext c = context();
  const AccountConfig* account = c.account(id);
  if (!account) return make_unexpected(Error(error::NoSuchAccount{}));
  if (!account->registrar) return make_unexpected(Error(error::NoRegistrar{}));
  if (account->destination == address) return {};
  // The new destination must be in place before send_register runs, since the REGISTER is built
  // from the account. It stays in place if a later step returns an error.
  c.set_account_destination(id, address);
  RegistrationUsage::State& state = *usage().state_;
  auto reg = state.records.find(id);
  if (reg == state.records.end()) return make_unexpected(Error(error::NoSuchAccount{}));
  // Nothing pending could move: the next REGISTER of any kind goes there.
  if (!reg->second.in_flight && !state.timers.at(id)) return {};
  // Passing removing on keeps a pending unregistration an unregistration; a plain false would
  // register the account again.
  if (auto sent = usage().send_register(c, id, reg->second.removing, now); !sent) return sent;
  after_command(now);
  return {};
}

Result<void, Error> RegistrationCommands::refresh_binding(AccountId id, Instant now) {
  UsageContext ctx = context();
  // No after_command here: the usage's refresh_binding pumps by itself when it sends.
  return usage().refresh_binding(ctx, id, now);
}

uint8_t RegistrationCommands::registration_state(AccountId id) const {
  const auto& records = usage().state_->records;
  auto reg = records.find(id);
  // 255 means the account has no record.
  return reg == records.end() ? 255 : reg->second.state;
}

std::optional<Duration> RegistrationCommands::time_to_ready(AccountId id) {
  if (!context().accounts().contains(id)) return std::nullopt;
  const auto& records = usage().state_->records;
  auto reg = records.find(id);
  // Empty also when the record exists but no time has been measured yet.
  return reg == records.end() ? std::nullopt : reg->second.time_to_ready;
}

std::optional<PushEcho> RegistrationCommands::push_echo(AccountId id) {
  if (!context().accounts().contains(id)) return std::nullopt;
  const auto& records = usage().state_->records;
  auto reg = records.find(id);
  return reg == records.end() ? std::nullopt : reg->second.push_echo;
}

void RegistrationCommands::cold_start(Instant now) {
  RegistrationUsage::State& state = *usage().state_;
  state.cold_start = now;
  // Times measured from the earlier mark are dropped for every account, so none is reported
  // against the new one.
  for (auto& [id, r] : state.records) r.time_to_ready.reset();
}

const RegistrarInfo* RegistrationCommands::is_account_server(AccountId id,
                                                             std::optional<RequestDestination> destination,
                                                             Instant now) {
  return usage().is_account_server(context().accounts(), id, destination, now);
}

// A live binding written down, and taken back in a later agent: a thawed
// binding stands as restored and is refreshed when its refresh falls due,
// in the Call-ID and CSeq sequence the registrar already knows.
std::optional<Bytes> RegistrationCommands::freeze(AccountId id, Instant now) {
  const auto& accounts = context().accounts();
  const auto& records = usage().state_->records;
  auto account = accounts.find(id);
  auto reg = records.find(id);
  if (account == accounts.end() || reg == records.end()) return std::nullopt;
  const RegistrationRecord& r = reg->second;
  // Only a standing binding is written; one that is registering, retrying, failed or unverified
  // gives nullopt, as does a record without a Call-ID to dereference below.
  if (!binding_stands(r.state) || !r.call_id) return std::nullopt;
  // A lapsed or unknown expiry counts as zero left, which makes thaw refresh at once.
  const Duration left = r.expires_at && *r.expires_at > now ? *r.expires_at - now : Duration::zero();
  return write_snapshot(RegistrationSnapshot{
      .cseq = r.cseq,
      .expiry_secs = clamp_secs(r.requested_expiry.secs()),
      .seconds_left = clamp_secs(left.secs()),
      .call_id = *r.call_id,
      .aor = account->second.aor.text(),
  });
}

Result<void, SnapshotError> RegistrationCommands::thaw(AccountId id, ByteSpan bytes, Duration elapsed, Instant now) {
  using K = SnapshotError::Kind;
  auto snapshot = read_snapshot(bytes);
  // Every check comes before the first write to the record, so a refused snapshot leaves the
  // account's registration as it was.
  if (!snapshot) return make_unexpected(snapshot.error());
  auto aor = core::Uri::parse(snapshot->aor);
  if (!aor) return make_unexpected(SnapshotError{K::Truncated});

  UsageContext ctx = context();
  const AccountConfig* account = ctx.account(id);
  if (!account) return make_unexpected(SnapshotError{K::ForeignAddressOfRecord});
  if (!account->registrar) return make_unexpected(SnapshotError{K::NeverRegisters});
  // Compared as URIs, not as text, so a different spelling of the same address is still accepted.
  if (!core::Uri::equivalent(*aor, account->aor)) return make_unexpected(SnapshotError{K::ForeignAddressOfRecord});
  auto& records = usage().state_->records;
  auto reg = records.find(id);
  if (reg == records.end()) return make_unexpected(SnapshotError{K::ForeignAddressOfRecord});

  const Duration left = Duration::from_secs(snapshot->seconds_left);
  // The time spent frozen is taken off, stopping at zero: 600 s left and 100 s elapsed leave 500,
  // refreshed after 425. Elapsed 700 leaves nothing and the refresh is due now.
  const Duration remaining = elapsed >= left ? Duration::zero() : left - elapsed;
  RegistrationRecord& r = reg->second;
  r.call_id = std::make_shared<const std::string>(snapshot->call_id);
  // build_register adds one to this, so the next REGISTER continues the sequence under the
  // restored Call-ID.
  r.cseq = snapshot->cseq;
  r.requested_expiry = Duration::from_secs(snapshot->expiry_secs);
  r.state = static_cast<uint8_t>(RegistrationState::Restored);
  r.failures = 0;
  r.min_expires_retried = false;
  r.expires_at = now + remaining;
  // Neither value is in the snapshot, so whatever the record held before does not describe the
  // restored binding.
  r.time_to_ready.reset();
  r.registrar_info.reset();
  usage().set_timer(ctx, id, now + restored_refresh(remaining));
  return {};
}

}  // namespace tovrek::ua
