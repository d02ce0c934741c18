// Sending an ended call's quality report: one PUBLISH to the account's
// collector, no state kept, its answer unread. The parties of each ended
// call wait here until its report is handled.
#include <algorithm>

#include <utility>

#include "tovrek-ua/agent/usage_context.hpp"
#include "tovrek-ua/call/call_usage.hpp"
#include "tovrek-ua/publish/publication_usage.hpp"
#include "tovrek-ua/publish/records.hpp"
#include "tovrek-ua/registration/register_request.hpp"

namespace tovrek::ua {

void PublicationUsage::keep_for_quality_report(UsageContext& ctx, CallHandle call) {
  const CallUsage& calls = ctx.calls();
  std::optional<CallUsage::CallOrigin> origin = calls.call_origin(call);
  if (!origin) return;
  const AccountConfig* config = ctx.account(origin->account);
  if (!config || !config->quality_report_uri) return;
  std::optional<CallIdentity> identity = calls.call_identity(call);
  if (!identity) return;
  std::erase(state_->quality_queue, call);
  while (state_->quality_queue.size() >= kKeptQualityReports) {
    state_->quality_reports.erase(state_->quality_queue.front());
    state_->quality_queue.erase(state_->quality_queue.begin());
  }
  state_->quality_reports.insert_or_assign(call,
                                           QualityReport{std::move(*identity), origin->account, !origin->placed});
  state_->quality_queue.push_back(call);
}

Result<bool, Error> PublicationUsage::publish_quality_report(UsageContext& ctx, CallHandle call,
                                                            const VqReport& report, Instant now) {
  const CallUsage& calls = ctx.calls();
  AccountId account_id = 0;
  CallIdentity identity;
  bool placed = false;
  if (std::optional<CallUsage::CallOrigin> live = calls.call_origin(call)) {
    std::optional<CallIdentity> read = calls.call_identity(call);
    if (!read) return false;
    account_id = live->account;
    placed = live->placed;
    identity = std::move(*read);
  } else {
    auto kept = state_->quality_reports.find(call);
    if (kept == state_->quality_reports.end()) return false;
    QualityReport taken = std::move(kept->second);
    state_->quality_reports.erase(kept);
    std::erase(state_->quality_queue, call);
    account_id = taken.account;
    placed = !taken.incoming;
    identity = std::move(taken.identity);
  }
  const AccountConfig* account = ctx.account(account_id);
  if (!account || !account->quality_report_uri || !account->destination) return false;

  const core::Uri& collector = *account->quality_report_uri;
  core::RequestTemplate t(core::Method(core::Method::Tag::Publish), collector, account->transport,
                          *account->destination);
  t.to("<" + std::string(collector.text()) + ">");
  t.from(from_value(*account));
  t.header(core::KnownName::Event, "vq-rtcpxr");
  t.header(core::KnownName::Expires, "0");
  const std::string body = VqReport::body(identity, placed, report);
  t.body("application/vq-rtcpxr", std::make_shared<const Bytes>(body.begin(), body.end()));
  auto sent = ctx.endpoint().send_request(t, now);
  if (!sent) return make_unexpected(Error(error::Send{sent.error()}));
  ctx.pump(now);
  return true;
}

}  // namespace tovrek::ua
