#include "tovrek-rtp/srtp/error.hpp"

#include <fmt/format.h>

namespace tovrek::rtp {

std::string to_string(const SrtpError& error) {
  using K = SrtpError::Kind;
  switch (error.kind) {
    case K::BadLength:
      return fmt::format("a packet of {} bytes is shorter than its layout needs or longer than its buffer",
                         error.length);
    case K::Malformed:
      return "not an rtp version 2 packet, or its csrcs or header extension run past its end";
    case K::BufferTooSmall:
      return fmt::format("the protected packet needs {} bytes and the buffer holds {}", error.length,
                         error.capacity);
    case K::Replayed:
      return "the packet's index was already accepted or lies 128 or more behind the highest";
    case K::AuthenticationFailed:
      return "the packet's authentication tag does not match";
    case K::MkiMismatch:
      return "the packet's master key identifier is not the key's";
    case K::KeyLifetimeReached:
      return "the master key's allowance of packets is used up";
    case K::CipherRefused:
      return "the cipher refused the packet's length";
    case K::IndexNotAdvancing:
      return "the sequence number does not advance past the last one sent, or the rollover counter would pass "
             "4294967295";
    case K::NoKeys:
      return "no usable keys: the master key or salt does not fit the suite";
  }
  return "unknown srtp error";
}

}  // namespace tovrek::rtp
