#pragma once
// Which formats of a real-time text stream a description keeps: T.140, and
// its redundancy when that is usable.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tovrek::session {

// Copies of the entries, in their order, whose payload type is `t140` or
// `usable_red`; an entry that is no payload type number (0 to 255, an
// optional "+") is skipped. Kept entries stay as they were written.
std::vector<std::string> text_stream_formats(std::span<const std::string> formats, uint8_t t140,
                                             std::optional<uint8_t> usable_red);

}  // namespace tovrek::session
