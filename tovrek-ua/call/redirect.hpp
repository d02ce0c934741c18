#pragma once
// The 3xx this end sends for a received call it turns away: the status, the
// targets its Contact lists and the reason its Diversion gives.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tovrek-base/bytes.hpp"
#include "tovrek-base/result.hpp"
#include "tovrek-core/uri.hpp"
#include "tovrek-ua/error.hpp"

namespace tovrek::ua {

struct RedirectTargets {
  std::vector<core::Uri> targets;
  std::optional<Bytes> reason;  // present: the 3xx carries a Diversion
  uint16_t status = 302;

  RedirectTargets& push(core::Uri target) {
    targets.push_back(std::move(target));
    return *this;
  }
  // An empty text is a present, empty reason.
  RedirectTargets& set_text(ByteSpan text) {
    reason = Bytes(text.begin(), text.end());
    return *this;
  }
};

// A RedirectTargets of that status with nothing in it; 300 to 399 only.
Result<RedirectTargets, Error> redirect_status(uint16_t status);

// The Diversion reason parameter's value: bare when it is a token, else a
// quoted string with control bytes dropped and quote and backslash escaped.
std::string diversion_reason_value(ByteSpan reason);

}  // namespace tovrek::ua
