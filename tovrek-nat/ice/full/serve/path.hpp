#pragma once
// The path the send path picks for a stream and component (shared by the send
// path and the timer step's keepalives).
#include <cstddef>
#include <cstdint>
#include <optional>

#include "tovrek-base/net.hpp"
#include "tovrek-base/result.hpp"
#include "tovrek-nat/ice/full/serve/send.hpp"

namespace tovrek::nat {

struct IceAgentRecord;

struct PathChoice {
  size_t local = 0;  // the local candidate the datagrams leave from
  SocketAddress remote{};
  std::optional<size_t> previous{};  // a previous path's index, when it is one
};

// The selected pair; else a previous path kept across a restart; else the
// best usable valid pair.
Result<PathChoice, SendError> find_path(const IceAgentRecord& agent, size_t stream, uint16_t component);

}  // namespace tovrek::nat
