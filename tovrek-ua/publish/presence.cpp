// The host's presence publication: one per account, created by its first
// publish and withdrawn by unpublishing.
#include <algorithm>
#include <limits>

#include "tovrek-ua/agent/usage_context.hpp"
#include "tovrek-ua/publish/publication_usage.hpp"
#include "tovrek-ua/publish/records.hpp"

namespace tovrek::ua {

// Walks the whole table, since records are keyed by handle and not by account. Taking the lowest
// handle makes the result independent of the table's iteration order.
std::optional<PublicationHandle> PublicationUsage::presence_publication(AccountId account) const {
  std::optional<PublicationHandle> first;
  for (const auto& [id, p] : state_->publications)
    if (p.account == account && p.presence && (!first || id < *first)) first = id;
  return first;
}

Result<PublicationHandle, Error> PublicationUsage::new_publication(UsageContext& ctx, AccountId account,
                                                                   std::optional<core::Uri> target, Duration expires,
                                                                   std::string event, bool presence) {
  const AccountConfig* found = ctx.account(account);
  if (!found) return make_unexpected(Error(error::NoSuchAccount{}));
  // Zero seconds means the default of an hour; longer intervals are capped at the largest 32-bit
  // value, so 0 gives 3600 and 5000000000 gives 4294967295.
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

// The account and the document are checked before a record is looked up or made, so a refused call
// leaves no empty publication behind.
Result<PublicationHandle, Error> PublicationUsage::publish_presence(UsageContext& ctx, AccountId account,
                                                                    const Presence& presence, Instant now) {
  if (!ctx.account(account)) return make_unexpected(Error(error::NoSuchAccount{}));
  auto written = PidfWriter::write(presence);
  if (!written) {
    PublishError refused{PublishError::Kind::Unwritable, {}, written.error()};
    return make_unexpected(Error(error::Publish{refused}));
  }
  std::optional<PublicationHandle> handle = presence_publication(account);
  if (!handle) {
    auto made = new_publication(ctx, account, std::nullopt, Duration::from_secs(3600), "presence", true);
    if (!made) return make_unexpected(made.error());
    handle = *made;
  }
  // The handle was either found in the table or just inserted, so at() finds its record. The body
  // must be set before send_publish, which sends what the record has queued.
  PublicationRecord& p = state_->publications.at(*handle);
  p.set_body("application/pidf+xml", Bytes(written->begin(), written->end()));
  send_publish(ctx, *handle, now);
  ctx.pump(now);
  return *handle;
}

Result<void, Error> PublicationUsage::unpublish_presence(UsageContext& ctx, PublicationHandle publication,
                                                         Instant now) {
  auto found = state_->publications.find(publication);
  if (found == state_->publications.end()) return make_unexpected(Error(error::NoSuchPublication{}));
  PublicationRecord& p = found->second;
  // A PUBLISH still in flight counts as well as an entity tag: its answer may yet establish state
  // at the server, so the removal goes through the record's change instead of dropping the record.
  if (p.etag || p.in_flight) {
    p.change(std::nullopt);
    send_publish(ctx, publication, now);
  } else {
    // Copied out because p refers into the record that remove_publication deletes, and the event
    // still needs the account.
    const AccountId account = p.account;
    remove_publication(publication);
    ctx.push_event(event::Publication{publication, account, publication_event::Removed{}});
  }
  ctx.pump(now);
  return {};
}

}  // namespace tovrek::ua
