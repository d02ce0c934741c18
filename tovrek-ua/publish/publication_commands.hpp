#pragma once
// The host's commands on an account's publications: its presence
// published and withdrawn, and an ended call's quality report.
#include <optional>

#include "tovrek-base/result.hpp"
#include "tovrek-base/time.hpp"
#include "tovrek-ua/agent/command_view.hpp"
#include "tovrek-ua/error.hpp"
#include "tovrek-ua/ids.hpp"

namespace tovrek::ua {

class PublicationUsage;
struct VqReport;

class PublicationCommands : public CommandView<PublicationUsage> {
 public:
  using CommandView::CommandView;

  // The account's presence document, written and published (one
  // publication per account); its outcomes arrive as Publication events.
  Result<PublicationHandle, Error> publish_presence(AccountId account, const Presence& presence, Instant now);
  // Withdraws it: PUBLISH with Expires 0 when something is published,
  // else Removed at once.
  Result<void, Error> unpublish_presence(PublicationHandle publication, Instant now);
  std::optional<PublicationHandle> presence_publication(AccountId account);
  // One PUBLISH of the call's vq-rtcpxr report to its account's collector;
  // false when none was due. An ended call's kept record is used up.
  Result<bool, Error> publish_quality_report(CallHandle call, const VqReport& report, Instant now);
};

}  // namespace tovrek::ua
