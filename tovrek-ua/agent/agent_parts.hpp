#pragma once
// The agent's endpoint, account lookup and recordings as its holder keeps
// them. Only the agent's own sources and the usage context include this:
// everything else reaches them through the agent's entry points.
#include <optional>
#include <utility>

#include "tovrek-base/result.hpp"
#include "tovrek-core/diag/recording.hpp"
#include "tovrek-core/endpoint/endpoint.hpp"
#include "tovrek-ua/agent/account_lookup.hpp"
#include "tovrek-ua/agent/agent.hpp"
#include "tovrek-ua/agent/usage_context.hpp"

namespace tovrek::ua {

// In the order the agent held them as members.
struct HeldParts::Set {
  explicit Set(core::Endpoint e) : endpoint(std::move(e)) {}

  core::Endpoint endpoint;
  AccountLookup account_lookup;
  std::optional<core::StackRecording> recorder;
  std::optional<Result<core::FinishedRecording, core::RecordError>> finished;
};

}  // namespace tovrek::ua
