#pragma once
// The body of a DTMF INFO (application/dtmf-relay: "Signal=" and an
// optional "Duration=" line; application/dtmf: the digit alone).
#include <cstdint>
#include <optional>
#include <string_view>

namespace tovrek::ua {

struct DtmfInfo {
  char digit = 0;  // 0-9, *, #, A-D
  std::optional<uint32_t> held_ms;
};

// None when the body does not name one digit (or a duration does not read).
std::optional<DtmfInfo> read_dtmf_relay(std::string_view body);
std::optional<DtmfInfo> read_dtmf(std::string_view body);

}  // namespace tovrek::ua
