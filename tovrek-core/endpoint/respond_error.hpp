#pragma once
// Why a response was not sent. Every operation that answers a received
// request through its server transaction gives this; a refused response
// sends nothing.
#include <cstdint>
#include <string>

#include "tovrek-core/message/build_error.hpp"

namespace tovrek::core {

struct RespondError {
  enum class Kind : uint8_t {
    NoSuchTransaction,     // the handle names no live server transaction of its kind
    Build,                 // the response could not be written
    TooLate,               // a final response has already been sent
    MustBeReliable,        // a 101-199 to an INVITE that requires 100rel
    NotProvisional,        // only 101-199 go out reliably
    NotOffered,            // the far end did not offer 100rel
    StillUnacknowledged,   // the previous reliable response awaits its PRACK
  };

  Kind kind = Kind::NoSuchTransaction;
  BuildError build;  // Build only

  static RespondError of(Kind kind) { return {kind, {}}; }
  static RespondError build_failed(BuildError e) { return {Kind::Build, std::move(e)}; }

  bool operator==(const RespondError&) const = default;
};

// "no such transaction", "cannot build the response: {}", "the transaction
// has already answered", ...
std::string to_string(const RespondError& error);

}  // namespace tovrek::core
