#pragma once
// Numbers in attribute values and element texts of the event bodies.
#include <cstdint>
#include <optional>
#include <string_view>

namespace tovrek::ua {

// An unsigned decimal with an optional leading plus sign and nothing else, no
// larger than `max`; none otherwise.
std::optional<uint64_t> parse_unsigned(std::string_view text, uint64_t max);

}  // namespace tovrek::ua
