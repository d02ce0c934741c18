#pragma once
// Why the ICE agent refused an operation. A refusal leaves the agent as it was.
#include <cstdint>
#include <string>

namespace tovrek::nat {

enum class IceError : uint8_t {
  InvalidCredentials,
  SameCredentials,
  RestartRequired,
  UnknownStream,
  AlreadyStarted,
  TooMany,
  NoUsableHost,
  UnknownBase,
  AlreadyPaired,
  NotAllocated,
};

std::string to_string(IceError e);

}  // namespace tovrek::nat
