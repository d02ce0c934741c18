// Sending an ended call's quality report: one PUBLISH to the account's
// collector, no state kept, its answer unread. The parties of each ended
// call wait here until its report is handled.
#include <algorithm>

#include "tovrek-ua/agent/agent.hpp"
#include "tovrek-ua/registration/register_request.hpp"

namespace tovrek::ua {

// Runs while the call is still in the call table, since its account, direction and identity are
// read from there; afterwards this copy is what is left to report from. Only the collector is
// required at this point, and the destination is looked at when the report is sent.
void Agent::keep_for_quality_report(CallHandle call) {
  auto found = calls_.state().calls.find(call);
  if (found == calls_.state().calls.end()) return;
  const AccountConfig* config = account(found->second.account);
  if (!config || !config->quality_report_uri) return;
  std::optional<CallIdentity> identity = call_identity(call);
  if (!identity) return;
  // Removing an earlier entry before counting also means that keeping a call again does not push
  // out another one when the queue is full.
  std::erase(tables_.quality_queue, call);
  // The front is the oldest call. Its report is erased before its queue entry, because the queue
  // supplies the key.
  while (tables_.quality_queue.size() >= kKeptQualityReports) {
    tables_.quality_reports.erase(tables_.quality_queue.front());
    tables_.quality_queue.erase(tables_.quality_queue.begin());
  }
  tables_.quality_reports.insert_or_assign(call,
                                           QualityReport{std::move(*identity), found->second.account, !found->second.placed});
  tables_.quality_queue.push_back(call);
}

Result<bool, Error> Agent::publish_quality_report(CallHandle call, const VqReport& report, Instant now) {
  AccountId account_id = 0;
  CallIdentity identity;
  bool placed = false;
  // The call table is asked first, so a live call is reported from its current state and a kept
  // record is not spent on it.
  if (auto live = calls_.state().calls.find(call); live != calls_.state().calls.end()) {
    std::optional<CallIdentity> read = call_identity(call);
    if (!read) return false;
    account_id = live->second.account;
    placed = live->second.placed;
    identity = std::move(*read);
  } else {
    auto kept = tables_.quality_reports.find(call);
    if (kept == tables_.quality_reports.end()) return false;
    // Taken by move, then erased from table and queue alike, so a second report for the same ended
    // call returns false. This happens before the account is checked, so a failure further down
    // does not bring the record back.
    QualityReport taken = std::move(kept->second);
    tables_.quality_reports.erase(kept);
    std::erase(tables_.quality_queue, call);
    account_id = taken.account;
    // The record stores the direction as incoming, the body wants it as placed.
    placed = !taken.incoming;
    identity = std::move(taken.identity);
  }
  const AccountConfig* account = this->account(account_id);
  // The account is looked up again by its id, since it may have changed or gone since the call
  // ended.
  if (!account || !account->quality_report_uri || !account->destination) return false;

  const core::Uri& collector = *account->quality_report_uri;
  core::RequestTemplate t(core::Method(core::Method::Tag::Publish), collector, account->transport,
                          *account->destination);
  t.to("<" + std::string(collector.text()) + ">");
  t.from(from_value(*account));
  t.header(core::KnownName::Event, "vq-rtcpxr");
  // Expires 0 fits a one-off report: no record or timer exists here to refresh it.
  t.header(core::KnownName::Expires, "0");
  const std::string body = VqReport::body(identity, placed, report);
  t.body("application/vq-rtcpxr", std::make_shared<const Bytes>(body.begin(), body.end()));
  // An error covers only a send that could not start; true means the request was handed over, not
  // that the collector accepted it.
  auto sent = endpoint_.send_request(t, now);
  if (!sent) return make_unexpected(Error(error::Send{sent.error()}));
  drive(now);
  return true;
}

}  // namespace tovrek::ua
