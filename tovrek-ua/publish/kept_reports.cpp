// The parties of each ended call, kept until its quality report is
// handled; only the latest are kept.
#include <algorithm>

#include <utility>

#include "tovrek-ua/agent/usage_context.hpp"
#include "tovrek-ua/call/call_usage.hpp"
#include "tovrek-ua/publish/publication_usage.hpp"
#include "tovrek-ua/publish/records.hpp"

namespace tovrek::ua {

// A call with no known origin, no identity, or an account without a collector keeps nothing. The
// queue holds the same calls as the table, oldest first, so each step changes both.
void PublicationUsage::keep_for_quality_report(UsageContext& ctx, CallHandle call) {
  const CallUsage& calls = ctx.calls();
  std::optional<CallUsage::CallOrigin> origin = calls.call_origin(call);
  if (!origin) return;
  const AccountConfig* config = ctx.account(origin->account);
  if (!config || !config->quality_report_uri) return;
  std::optional<CallIdentity> identity = calls.call_identity(call);
  if (!identity) return;
  // A call kept again loses its old place first, so it is not queued twice and becomes the newest.
  std::erase(state_->quality_queue, call);
  // Room is made before the insert, so the table never exceeds kKeptQualityReports.
  while (state_->quality_queue.size() >= kKeptQualityReports) {
    state_->quality_reports.erase(state_->quality_queue.front());
    state_->quality_queue.erase(state_->quality_queue.begin());
  }
  state_->quality_reports.insert_or_assign(call,
                                           QualityReport{std::move(*identity), origin->account, !origin->placed});
  state_->quality_queue.push_back(call);
}

}  // namespace tovrek::ua
