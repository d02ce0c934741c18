#pragma once
// Why a placed INVITE could not be cancelled.
#include <cstdint>
#include <string>

#include "tovrek-core/message/build_error.hpp"

namespace tovrek::core {

struct CancelError {
  enum class Kind : uint8_t { NoSuchTransaction, TooLate, Build };
  Kind kind = Kind::NoSuchTransaction;
  BuildError build;  // Build

  static CancelError no_such_transaction() { return {Kind::NoSuchTransaction, {}}; }
  static CancelError too_late() { return {Kind::TooLate, {}}; }
  static CancelError of_build(BuildError error) { return {Kind::Build, std::move(error)}; }
  bool operator==(const CancelError&) const = default;
};

// "no such transaction", "the INVITE has already had a final response",
// "cannot build the CANCEL: {}".
std::string to_string(const CancelError& error);

}  // namespace tovrek::core
