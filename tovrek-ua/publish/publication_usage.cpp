/*
 * Keeps the publications with the indexes around them: transactions lead from a PUBLISH to its
 * publication, timers hold the next time each one needs attention, and the challenged set notes
 * those that may hold a resend. Answers and moves enter by transaction, timeouts by handle, and
 * both end at the record. Whoever changes a record's refresh, expiry or in-flight request must
 * call publication_timers_changed afterwards, or the timer index goes stale. A record may be gone
 * while its handle is still in use, so lookups here tolerate a missing one.
 */
#include "tovrek-ua/publish/publication_usage.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "tovrek-ua/agent/held_retry.hpp"
#include "tovrek-ua/agent/pending_failures.hpp"
#include "tovrek-ua/agent/usage_context.hpp"
#include "tovrek-ua/publish/records.hpp"

namespace tovrek::ua {

PublicationUsage::PublicationUsage() : state_(std::make_unique<State>()) {}
// Defaulted here and not in the header, because destroying or moving the unique_ptr needs the
// complete State, which the header only declares.
PublicationUsage::~PublicationUsage() = default;
PublicationUsage::PublicationUsage(PublicationUsage&&) noexcept = default;
PublicationUsage& PublicationUsage::operator=(PublicationUsage&&) noexcept = default;

// Each table is replaced by a new one under its key and no entries are carried over, so this
// belongs before the first publication, transaction or kept report. The timers, the challenged set
// and the quality queue are not touched.
void PublicationUsage::rekey(const KeyedHash& publications, const KeyedHash& transactions,
                             const KeyedHash& quality_reports) {
  state_->publications = decltype(state_->publications)(0, publications);
  state_->transactions = decltype(state_->transactions)(0, transactions);
  state_->quality_reports = decltype(state_->quality_reports)(0, quality_reports);
}

bool PublicationUsage::owns(core::TransactionId transaction) const {
  return state_->transactions.contains(transaction);
}
bool PublicationUsage::contains(PublicationHandle publication) const {
  return state_->publications.contains(publication);
}

const Table<PublicationHandle, PublicationRecord>& PublicationUsage::table() const { return state_->publications; }
Table<PublicationHandle, PublicationRecord>& PublicationUsage::table() { return state_->publications; }
const Table<core::TransactionId, PublicationHandle>& PublicationUsage::transactions() const {
  return state_->transactions;
}
const TimerIndex<PublicationHandle>& PublicationUsage::timers() const { return state_->timers; }
const Table<CallHandle, QualityReport>& PublicationUsage::kept_reports() const { return state_->quality_reports; }

Result<PublicationHandle, Error> PublicationUsage::new_publication(UsageContext& ctx, AccountId account,
                                                                   std::optional<core::Uri> target, Duration expires,
                                                                   std::string event, bool presence) {
  // The account must exist even when a target is given, because the record is tied to it. Nothing
  // is sent here, and the caller queues the first document.
  const AccountConfig* found = ctx.account(account);
  if (!found) return make_unexpected(Error(error::NoSuchAccount{}));
  // The interval has to fit 32 bits, and zero stands for no preference, giving 3600 seconds.
  const uint64_t secs = expires.secs() == 0 ? 3600 : std::min<uint64_t>(expires.secs(), UINT32_MAX);
  PublicationRecord record(target ? std::move(*target) : found->aor);
  record.account = account;
  record.presence = presence;
  record.event = std::move(event);
  record.expires = Duration::from_secs(secs);
  const PublicationHandle handle = ctx.next_publication_handle();
  state_->publications.insert_or_assign(handle, std::move(record));
  return handle;
}

// The publication is due at its expiry, or at its refresh while no PUBLISH
// of it is in flight, whichever comes first.
std::optional<Instant> publication_due(const PublicationRecord& p) {
  // With expiry at 100 and refresh at 90 this gives 90; once a PUBLISH is in flight it gives 100,
  // because a second refresh must not overlap the first. With neither time set there is nothing
  // due.
  std::optional<Instant> due = p.expires_at;
  if (p.refresh_at && !p.in_flight && (!due || *p.refresh_at < *due)) due = p.refresh_at;
  return due;
}

// The due time is worked out afresh from the record, so calling this more often than needed does
// no harm. A removed publication has no due time.
void PublicationUsage::publication_timers_changed(PublicationHandle publication) {
  auto found = state_->publications.find(publication);
  state_->timers.arm(publication,
                     found == state_->publications.end() ? std::nullopt : publication_due(found->second));
}

std::optional<Instant> PublicationUsage::next_deadline() const { return state_->timers.earliest(); }

void PublicationUsage::handle_timeout(UsageContext& ctx, Instant now) {
  for (PublicationHandle id : state_->timers.due(now)) {
    auto pub = state_->publications.find(id);
    if (pub != state_->publications.end()) {
      // The index holds the earlier of the record's expiry and refresh; an
      // entry the record no longer agrees with is armed again from it.
      const std::optional<Instant> due = publication_due(pub->second);
      // Covers a record with nothing due and one whose time moved later, for example an entry that
      // fired at 90 while the record now says 150. Neither is refreshed or sent.
      if (!due || now < *due) {
        state_->timers.arm(id, due);
        continue;
      }
      // Disarmed before the refresh, so that a new time armed while refreshing is not wiped out by
      // this step.
      state_->timers.disarm(id);
      publication_refresh(id, now);
    } else {
      state_->timers.disarm(id);
    }
    send_publish(ctx, id, now);
  }
}

// The resend is stored on the record and the handle is noted in the challenged set. Both are
// needed: has_held_retries looks only at noted handles, so a resend without its note would go
// unseen.
void PublicationUsage::hold_publication_retry(PublicationHandle publication, core::TransactionId transaction) {
  auto found = state_->publications.find(publication);
  if (found == state_->publications.end()) return;
  found->second.held_retry = transaction;
  state_->challenged.insert(publication);
}

// The handle is taken by value on purpose: request_moved passes it from the very entry that the
// first erase destroys. The held resend and pending failure belonged to the old transaction, and
// clearing them keeps the request now under way from being sent again or failed for its
// predecessor.
void PublicationUsage::move_request(PublicationHandle publication, core::TransactionId old_key,
                                    core::TransactionId new_key) {
  state_->transactions.erase(old_key);
  state_->transactions.insert_or_assign(new_key, publication);
  if (auto p = state_->publications.find(publication); p != state_->publications.end()) {
    p->second.held_retry.reset();
    p->second.pending_failure.reset();
  }
}

// A PUBLISH's challenge answer and its failover move the same way.
void PublicationUsage::request_moved(UsageContext& /*ctx*/, core::TransactionId old_key, core::TransactionId new_key,
                                     Moved /*how*/) {
  // A transaction that is not a PUBLISH of ours is ignored.
  if (auto owner = state_->transactions.find(old_key); owner != state_->transactions.end())
    move_request(owner->second, old_key, new_key);
}

// The callback re-keys each publication whose resend went out, the same step request_moved takes,
// so its answer is matched to the new transaction.
void PublicationUsage::retry_deferred_requests(UsageContext& ctx, Instant now) {
  retry_held(ctx, state_->publications, now,
             [this](PublicationHandle id, core::TransactionId old_key, core::TransactionId new_key) {
               move_request(id, old_key, new_key);
             });
}

// Only a publication noted as challenged can hold a resend: its note stays
// while the resend is held.
bool PublicationUsage::has_held_retries() const {
  return any_held(state_->challenged, state_->publications,
                  [](const PublicationRecord& p) { return p.held_retry.has_value(); });
}

// Looks at the records themselves, stopping at the first with a request out.
bool PublicationUsage::has_requests_in_flight() const {
  for (const auto& [id, record] : state_->publications)
    if (record.in_flight) return true;
  return false;
}

void PublicationUsage::forget_account(AccountId account) {
  // Handles are collected first, because remove_publication erases from the table being walked and
  // would upset the iteration.
  std::vector<PublicationHandle> publications;
  for (const auto& [handle, p] : state_->publications)
    if (p.account == account) publications.push_back(handle);
  for (PublicationHandle handle : publications) remove_publication(handle);
}

// Fails the build here if the class stops meeting what the agent requires of a usage that resends
// requests.
static_assert(ResendingUsage<PublicationUsage>);

}  // namespace tovrek::ua
