#pragma once
// The text a call ends with when its request never found a stream
// transport: with the sizes of the latest TransportWanted when known.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace tovrek::ua {

std::string stream_failure_text(const std::optional<std::pair<uint64_t, uint32_t>>& sizes);

}  // namespace tovrek::ua
