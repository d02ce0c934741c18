#include "tovrek-nat/ice/full/error.hpp"

namespace tovrek::nat {

std::string to_string(IceError e) {
  switch (e) {
    case IceError::InvalidCredentials: return "credentials outside the shape RFC 8839 gives them";
    case IceError::SameCredentials: return "a restart has to change the fragment and the password";
    case IceError::RestartRequired: return "the peer's credentials changed without a restart";
    case IceError::UnknownStream: return "no such stream";
    case IceError::AlreadyStarted: return "gathering has already started";
    case IceError::TooMany: return "more streams, addresses or servers than the agent handles";
    case IceError::NoUsableHost: return "no host address the agent may use";
    case IceError::UnknownBase: return "not a host candidate of that stream and component";
    case IceError::AlreadyPaired: return "the stream's candidates have already been paired";
    case IceError::NotAllocated: return "the TURN client holds no allocation for that base";
  }
  return "unknown ice error";
}

}  // namespace tovrek::nat
