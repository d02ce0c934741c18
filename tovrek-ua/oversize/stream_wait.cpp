// The text a request that never found a stream transport fails with.
#include "tovrek-ua/oversize/stream_wait.hpp"

#include "fmt/format.h"

namespace tovrek::ua {

std::string stream_failure_text(const std::optional<std::pair<uint64_t, uint32_t>>& sizes) {
  if (!sizes)
    return "request is over the datagram limit of RFC 3261 section 18.1.1, and no stream transport carried it";
  return fmt::format(
      "request of {} bytes is over the {}-byte datagram limit of RFC 3261 section 18.1.1, and no stream transport "
      "carried it",
      sizes->first, sizes->second);
}

}  // namespace tovrek::ua
