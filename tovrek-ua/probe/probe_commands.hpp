#pragma once
// The host's probe of an account's server.
#include "tovrek-base/result.hpp"
#include "tovrek-base/time.hpp"
#include "tovrek-ua/agent/command_view.hpp"
#include "tovrek-ua/error.hpp"
#include "tovrek-ua/ids.hpp"

namespace tovrek::ua {

class ProbeUsage;

class ProbeCommands : public CommandView<ProbeUsage> {
 public:
  using CommandView::CommandView;

  // One OPTIONS without credentials to the account's server; the pump
  // reports its outcome as ServerProbed. Refused with NoSuchAccount,
  // NotLocated, or the send's refusal.
  Result<ProbeHandle, Error> probe_server(AccountId account, Instant now);
};

}  // namespace tovrek::ua
