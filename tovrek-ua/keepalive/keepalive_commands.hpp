#pragma once
// The host's keep-alive command: the interval of the UDP keep-alives to
// the accounts' registrars.
#include <optional>

#include "tovrek-base/result.hpp"
#include "tovrek-base/time.hpp"
#include "tovrek-ua/agent/command_view.hpp"
#include "tovrek-ua/error.hpp"

namespace tovrek::ua {

class KeepaliveUsage;

class KeepaliveCommands : public CommandView<KeepaliveUsage> {
 public:
  using CommandView::CommandView;

  // 1 s to 120 s, or none for off; re-jitters every UDP keep-alive.
  Result<void, Error> set_registrar_keepalive(std::optional<Duration> interval, Instant now);
};

}  // namespace tovrek::ua
