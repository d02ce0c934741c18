#pragma once
// Why the ACK of a 2xx was not sent.
#include <cstdint>
#include <string>

#include "tovrek-core/endpoint/send_error.hpp"

namespace tovrek::core {

struct AckError {
  enum class Kind : uint8_t { NoSuchDialog, NotOurCall, NotAnswered, AlreadyAcknowledged, Build };
  Kind kind = Kind::NoSuchDialog;
  SendError build;  // Build only

  static AckError of(Kind k) { return {k, {}}; }
  static AckError build_failed(SendError e) { return {Kind::Build, std::move(e)}; }
};

// "no such dialog", "this end did not place the call", "nothing to
// acknowledge yet", "already acknowledged", "cannot build the ACK: {}".
std::string to_string(const AckError& error);

}  // namespace tovrek::core
