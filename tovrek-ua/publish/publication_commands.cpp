#include "tovrek-ua/publish/publication_commands.hpp"

#include "tovrek-ua/agent/usage_context.hpp"
#include "tovrek-ua/publish/publication_usage.hpp"

namespace tovrek::ua {

Result<PublicationHandle, Error> PublicationCommands::publish_presence(AccountId account, const Presence& presence,
                                                                       Instant now) {
  UsageContext ctx = context();
  return usage().publish_presence(ctx, account, presence, now);
}

Result<void, Error> PublicationCommands::unpublish_presence(PublicationHandle publication, Instant now) {
  UsageContext ctx = context();
  return usage().unpublish_presence(ctx, publication, now);
}

std::optional<PublicationHandle> PublicationCommands::presence_publication(AccountId account) {
  return usage().presence_publication(account);
}

Result<bool, Error> PublicationCommands::publish_quality_report(CallHandle call, const VqReport& report, Instant now) {
  UsageContext ctx = context();
  return usage().publish_quality_report(ctx, call, report, now);
}

}  // namespace tovrek::ua
