#pragma once
// Where the peers the runners start are on this machine, as the build found
// them ("sipp", "turnserver", "tshark", "openssl", "kamailio", "baresip").
#include <optional>
#include <string>
#include <string_view>

namespace tovrek::testing {

std::optional<std::string> peer_program(std::string_view name);

}  // namespace tovrek::testing
