#pragma once
// A Via element: sent-protocol, sent-by and parameters, and where a response
// to a received request goes.
#include <cstdint>
#include <optional>
#include <string_view>

#include "tovrek-base/net.hpp"
#include "tovrek-base/result.hpp"
#include "tovrek-core/header/text.hpp"
#include "tovrek-core/message/header_error.hpp"
#include "tovrek-core/transport.hpp"
#include "tovrek-core/uri_host.hpp"

namespace tovrek::core {

class RawMessage;
class RawMessageView;

struct Rport {
  enum class Kind : uint8_t { Absent, Requested, Port };
  Kind kind = Kind::Absent;
  uint16_t port = 0;
  bool operator==(const Rport&) const = default;
};

// Where a response goes, and on which transport.
struct ReplyDestination {
  SocketAddress address;
  Transport transport = Transport::Udp;
  bool operator==(const ReplyDestination&) const = default;
};

struct Via {
  std::string_view protocol;   // SIP
  std::string_view version;    // 2.0
  std::string_view transport;  // UDP
  HostPort sent_by;            // the host borrows the value
  std::string_view params;     // after the first ";"

  static Result<Via, HeaderError> parse(std::string_view element);

  std::optional<CowText> branch() const { return Params::find(params, "branch"); }
  std::optional<CowText> maddr() const { return Params::find(params, "maddr"); }
  std::optional<CowText> received() const { return Params::find(params, "received"); }
  // The last rport parameter counts.
  Result<Rport, HeaderError> rport() const;

  // The destination of a response to `request`, received from `source` on
  // `transport` (`stream` when it came on a connection).
  static ReplyDestination parse_top(const RawMessageView& request, const SocketAddress& source, Transport transport,
                                    bool stream);
  static ReplyDestination parse_top(const RawMessage& request, const SocketAddress& source, Transport transport,
                                    bool stream);
};

}  // namespace tovrek::core
