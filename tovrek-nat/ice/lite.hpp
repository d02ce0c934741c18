#pragma once
// The ICE lite responder (RFC 8445 section 2.5): it sends no checks of its own,
// answers the peer's on the call's media socket, and remembers per component
// the pair the controlling peer nominated. No clock, no timers.
#include <cstdint>
#include <optional>
#include <vector>

#include "tovrek-base/bytes.hpp"
#include "tovrek-base/net.hpp"
#include "tovrek-nat/ice/credentials.hpp"
#include "tovrek-nat/ice/role.hpp"

namespace tovrek::nat {

struct LiteNomination {
  uint16_t component = 0;
  SocketAddress local;
  SocketAddress remote;
  bool operator==(const LiteNomination&) const = default;
};

// The result of one served datagram.
struct LiteReply {
  enum class Kind : uint8_t { Answered, Rejected, Ignored };
  Kind kind = Kind::Ignored;
  Bytes bytes;  // Answered, Rejected: send back to the source
};

class IceLite {
 public:
  IceLite(IceCredentials credentials, uint64_t tie_breaker, IceRole role)
      : credentials_(std::move(credentials)), tie_breaker_(tie_breaker), role_(role) {}

  LiteReply serve_check(uint16_t component, const SocketAddress& local, const SocketAddress& source,
                        ByteSpan datagram);
  // The nominated pair of a component, or none.
  std::optional<LiteNomination> component(uint16_t component) const;
  // An ICE restart of the lite end: the old pair is still answered until the
  // first nomination under the new one.
  void set_credentials(IceCredentials credentials);

  const IceCredentials& credentials() const { return credentials_; }
  const std::optional<IceCredentials>& previous_credentials() const { return previous_credentials_; }
  const std::vector<LiteNomination>& nominated() const { return nominated_; }
  uint64_t tie_breaker() const { return tie_breaker_; }
  IceRole role() const { return role_; }

 private:
  IceCredentials credentials_;
  std::optional<IceCredentials> previous_credentials_;
  std::vector<LiteNomination> nominated_;
  uint64_t tie_breaker_;
  IceRole role_;
};

}  // namespace tovrek::nat
