#pragma once
// How an account treats the caller identity of the calls it receives.
#include <cstdint>

namespace tovrek::ua {

enum class StirPolicy : uint8_t { Off, Report, Refuse };

// The account setting as it is stored: 0 off, 1 report, 2 refuse; anything
// else reports.
inline StirPolicy stir_policy(uint8_t setting) {
  return setting == 0 ? StirPolicy::Off : setting == 2 ? StirPolicy::Refuse : StirPolicy::Report;
}

}  // namespace tovrek::ua
