#pragma once
// The host's announced-call commands: a caller named before its call
// arrives, and an announcement taken back. Borrowed from the agent for one
// command (`agent.announce_commands().announce(...)`).
#include "tovrek-base/result.hpp"
#include "tovrek-base/time.hpp"
#include "tovrek-core/uri.hpp"
#include "tovrek-ua/agent/command_view.hpp"
#include "tovrek-ua/error.hpp"
#include "tovrek-ua/ids.hpp"

namespace tovrek::ua {

class AnnounceUsage;
struct Announced;

class AnnounceCommands : public CommandView<AnnounceUsage> {
 public:
  using CommandView::CommandView;

  // The new announcement's id, and the call when one from that caller had
  // already come to the account; the binding is refreshed either way.
  Result<Announced, Error> announce(AccountId account, const core::Uri& caller, Instant now);
  // Whether it was still waiting.
  bool forget_announcement(AnnouncementId id);
};

}  // namespace tovrek::ua
