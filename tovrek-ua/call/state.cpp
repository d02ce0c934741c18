/*
 * Turns a call state into lower-case words, for example EarlyMedia into "early media".
 */
#include "tovrek-ua/call/state.hpp"

namespace tovrek::ua {

std::string to_string(CallState state) {
  switch (state) {
    case CallState::Calling: return "calling";
    case CallState::Incoming: return "incoming";
    case CallState::Ringing: return "ringing";
    case CallState::EarlyMedia: return "early media";
    case CallState::Confirmed: return "confirmed";
    case CallState::Consulting: return "consulting";
    case CallState::Terminating: return "terminating";
    case CallState::Terminated: return "terminated";
  }
  // Reached only by a value outside the enumerators; without a default, compilers can flag a
  // missing case.
  return "unknown";
}

}  // namespace tovrek::ua
