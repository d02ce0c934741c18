#pragma once
// What applying a conference-info notification did to the held state.
#include <cstdint>

namespace tovrek::ua {

enum class ConferenceUpdate : uint8_t { Applied, Stale, Resubscribe, AwaitingFullState, Ended };

}  // namespace tovrek::ua
