/*
 * Carries out the host's publication commands on the state owned by PublicationUsage, reached
 * through the view's usage() and a fresh context for each command. Presence goes into a record
 * that outlives the command: the document is written, stored as the record's body and handed to
 * send_publish, and later answers act on that record. A quality report instead goes straight to
 * the endpoint and leaves no record. A command that sends or withdraws something ends with
 * after_command, while refusals return before it.
 */
#include "tovrek-ua/publish/publication_commands.hpp"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include "tovrek-ua/agent/usage_context.hpp"
#include "tovrek-ua/call/call_usage.hpp"
#include "tovrek-ua/publish/publication_usage.hpp"
#include "tovrek-ua/publish/records.hpp"
#include "tovrek-ua/registration/register_request.hpp"

namespace tovrek::ua {

Result<PublicationHandle, Error> PublicationCommands::publish_presence(AccountId account, const Presence& presence,
                                                                       Instant now) {
  UsageContext ctx = context();
  // Checked before the document is written, so an unknown account is reported even when the
  // document is unwritable too.
  if (!ctx.account(account)) return make_unexpected(Error(error::NoSuchAccount{}));
  auto written = PidfWriter::write(presence);
  if (!written) {
    PublishError refused{PublishError::Kind::Unwritable, {}, written.error()};
    return make_unexpected(Error(error::Publish{refused}));
  }
  // An existing publication is reused, so publishing twice changes the document under the same
  // handle; only the first publish makes a record.
  std::optional<PublicationHandle> handle = presence_publication(account);
  if (!handle) {
    auto made = usage().new_publication(ctx, account, std::nullopt, Duration::from_secs(3600), "presence", true);
    if (!made) return make_unexpected(made.error());
    handle = *made;
  }
  PublicationRecord& p = usage().state_->publications.at(*handle);
  p.set_body("application/pidf+xml", Bytes(written->begin(), written->end()));
  usage().send_publish(ctx, *handle, now);
  after_command(now);
  return *handle;
}

// An unknown handle is refused before a context is made. Otherwise the record's state decides
// between a PUBLISH that removes and deletion on the spot.
Result<void, Error> PublicationCommands::unpublish_presence(PublicationHandle publication, Instant now) {
  auto& records = usage().state_->publications;
  auto found = records.find(publication);
  if (found == records.end()) return make_unexpected(Error(error::NoSuchPublication{}));
  UsageContext ctx = context();
  PublicationRecord& p = found->second;
  // With neither an entity tag nor a request out, the server holds nothing to withdraw, and the
  // other branch deletes the record without sending.
  if (p.etag || p.in_flight) {
    p.change(std::nullopt);
    usage().send_publish(ctx, publication, now);
  } else {
    // Read before the removal, which destroys the record p refers to.
    const AccountId account = p.account;
    usage().remove_publication(publication);
    ctx.push_event(event::Publication{publication, account, publication_event::Removed{}});
  }
  after_command(now);
  return {};
}

// The lowest handle, should the account have several.
std::optional<PublicationHandle> PublicationCommands::presence_publication(AccountId account) {
  std::optional<PublicationHandle> first;
  for (const auto& [id, p] : usage().state_->publications)
    if (p.account == account && p.presence && (!first || id < *first)) first = id;
  return first;
}

// One PUBLISH to the account's collector, no state kept, its answer
// unread. A live call is reported as it stands; an ended one from what was
// kept when it ended, which the report uses up.
Result<bool, Error> PublicationCommands::publish_quality_report(CallHandle call, const VqReport& report, Instant now) {
  UsageContext ctx = context();
  PublicationUsage::State& state = *usage().state_;
  const CallUsage& calls = ctx.calls();
  AccountId account_id = 0;
  CallIdentity identity;
  bool placed = false;
  if (std::optional<CallUsage::CallOrigin> live = calls.call_origin(call)) {
    std::optional<CallIdentity> read = calls.call_identity(call);
    // A live call whose identity cannot be read ends here; the kept reports are not consulted for
    // it.
    if (!read) return false;
    account_id = live->account;
    placed = live->placed;
    identity = std::move(*read);
  } else {
    auto kept = state.quality_reports.find(call);
    if (kept == state.quality_reports.end()) return false;
    // Moved out before the erase invalidates the iterator. Table and queue are cleared together,
    // so a later eviction does not meet a handle already used. The record is gone from here on,
    // even if the account check or the send below fails.
    QualityReport taken = std::move(kept->second);
    state.quality_reports.erase(kept);
    std::erase(state.quality_queue, call);
    account_id = taken.account;
    placed = !taken.incoming;
    identity = std::move(taken.identity);
  }
  const AccountConfig* account = ctx.account(account_id);
  // False means no report was due or possible, as when the account has since gone or lacks a
  // collector or destination; an error is returned only when the send itself fails.
  if (!account || !account->quality_report_uri || !account->destination) return false;

  const core::Uri& collector = *account->quality_report_uri;
  core::RequestTemplate t(core::Method(core::Method::Tag::Publish), collector, account->transport,
                          *account->destination);
  // The collector is both the request target and the To address, while From is the account's own
  // value.
  t.to("<" + std::string(collector.text()) + ">");
  t.from(from_value(*account));
  t.header(core::KnownName::Event, "vq-rtcpxr");
  t.header(core::KnownName::Expires, "0");
  // The placed flag tells the body which party is local: the caller for a placed call, the callee
  // for an incoming one.
  const std::string body = VqReport::body(identity, placed, report);
  t.body("application/vq-rtcpxr", std::make_shared<const Bytes>(body.begin(), body.end()));
  auto sent = ctx.endpoint().send_request(t, now);
  if (!sent) return make_unexpected(Error(error::Send{sent.error()}));
  after_command(now);
  return true;
}

}  // namespace tovrek::ua
