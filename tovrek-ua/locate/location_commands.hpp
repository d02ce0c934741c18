#pragma once
// The host's answer to a name lookup an account's server location asked
// for.
#include <string_view>

#include "tovrek-base/result.hpp"
#include "tovrek-base/time.hpp"
#include "tovrek-ua/agent/command_view.hpp"
#include "tovrek-ua/error.hpp"
#include "tovrek-ua/ids.hpp"

namespace tovrek::core {
struct DnsAnswer;
}  // namespace tovrek::core

namespace tovrek::ua {

class LocateUsage;

class LocationCommands : public CommandView<LocateUsage> {
 public:
  using CommandView::CommandView;

  // An answer the locator took moves the location on, tells a recovery
  // that waited for addresses, and runs the pump.
  Result<void, Error> looked_up(AccountId account, std::string_view name, const core::DnsAnswer& answer, Instant now);
};

}  // namespace tovrek::ua
